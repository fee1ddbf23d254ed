// The platform flags and the base of the migration commands start, status
// and stop (the agent's run-agent has the platform flags too).
//
// A platform setting has a current flag (--corvane-graph.*) and a
// deprecated alias (--sandrel.*) writing the same setting. Its value comes,
// in this order of precedence, from the command line, the "CORVANESYNC_"
// variable of the first pass, the variable without prefix of the second
// pass (migration commands only), then the default.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/cmd/base_command.h"
#include "pkg/cmd/cli/command.h"
#include "pkg/migration/connection.h"

namespace corvanesync::cmd {

using migration::CorvaneGraphConnectionOptions;

inline constexpr std::string_view kDefaultCorvaneGraphAPIEndpoint = "api.cloud.corvanegraph.com";

class corvaneGraphCommand {
 public:
  // Registers the platform flags and their deprecated aliases on the
  // command's own flags, bound to `corvaneGraph`.
  void bindCommandFlags(cli::Command& cmd);
  // Ends the process with a fatal message when the key or the secret is
  // missing.
  void MustVerifyRunFlags(const logging::Logger& log) const;

  CorvaneGraphConnectionOptions corvaneGraph;
};

class baseMigrationCommand : public baseCommand, public corvaneGraphCommand {
 public:
  baseMigrationCommand(std::string projectName, logging::Logger& log, std::shared_ptr<logging::Service>& logService);

  // The frame (run-hook wrapper, --pid-file), the platform flags, the
  // deployment ID and --agent.pid-file; then makes the command's pre-run
  // also fill its unset platform flags from the variables without prefix.
  // The command's run hook must be set already.
  void bindCommandFlags(cli::Command& cmd);
  // The platform flags' check, then the deployment ID's.
  void MustVerifyRunFlags() const;
  // logProgramInfo, then the frame's PreRun.
  std::pair<Context, std::function<void()>> PreRun(std::string_view instanceName, const cli::Args& args);

  // <home>/.run/corvane-migration-agent.pid, or /var/run/... without a
  // known home directory.
  static std::string getDefaultAgentPIDFile();

  std::string deploymentID;
  std::string agentPidFile;
};

// The second environment pass: the still unset "corvane-graph." and
// "sandrel." flags of the set, in the order of registration, from the
// variable named like the flag without prefix. Aliases are registered
// before their current names, so the current name's variable wins.
void setCorvaneGraphFlagValuesFromEnv(cli::FlagSet& flags);

}  // namespace corvanesync::cmd
