// The base of the commands that run sync services (the agent, and inside it
// the master's and the worker's settings): the frame of baseCommand, the
// services' common flags and the master JWT secret that the embedded
// master and worker share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli/command.h"
#include "app/commands/base_command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/runtime/context.h"

namespace corvanesync::cmd {

// The values of the services' common flags. A plain record: the master's
// and the worker's settings each take a copy.
struct runServiceFlags {
  std::string dbServerEndpoint = {};
  bool debugProfile = false;
  bool metricsEnabled = true;
  std::string monitoringBearerToken = {};
  std::string masterJWTSecret = {};
  std::string masterJWTSecretFile = {};
};

// A boolean environment variable: "1", "t", "T", "TRUE", "true", "True"
// and their false twins; unset, empty or any other text gives
// `defaultValue`.
bool getBoolEnvVar(std::string_view name, bool defaultValue);

// The master JWT secret: the file's content without surrounding white
// space when a file is named (it wins over the value), else the value.
// Errors: "Failed to read master JWT secret from <file>: ...", "Missing
// --master.jwt-secret".
Status verifyMasterJWTSecret(runServiceFlags& flags);

class baseRunCommand : public baseCommand {
 public:
  using baseCommand::baseCommand;

  // The frame's flags, then --dbserver.endpoint, --metrics.enabled,
  // --debug.profile (default from DEBUG_PROFILE), --monitoring.token
  // (default from MONITORING_TOKEN), --master.jwtSecret (deprecated) and
  // --master.jwt-secret (a file). The command's run hook must be set.
  void bindCommandFlags(cli::Command& cmd);
  // Ends the process with the secret's error as a fatal message.
  void MustVerifyRunFlags();
  // Logs the start-up line, raises the open-file limit, then the frame's
  // PreRun.
  std::pair<Context, std::function<void()>> PreRun(std::string_view instanceName, const cli::Args& args);

  runServiceFlags service = {};

 private:
  void showAndIncreaseFileLimits();
};

}  // namespace corvanesync::cmd
