// The local cluster's flags that `start` and `set-server-mode` share, their
// check and the authentication they give.
#pragma once

#include <string>
#include <vector>

#include "app/cli/command.h"
#include "base/logging/logger.h"
#include "syncapi/authentication.h"

namespace corvanesync::cmd {

struct sourceClusterFlags {
  // --source.cacert, --source.keyfile (deprecated, ignored),
  // --source.endpoint, --source.jwtSecret, --source.jwt-secret (a file).
  void bindCommandFlags(cli::Command& cmd);
  // Ends the process with a fatal message without an endpoint, for an
  // unreadable secret file or an empty secret; a secret file's content,
  // trimmed of white space, replaces --source.jwtSecret.
  void MustVerifyRunFlags(const logging::Logger& log);
  // The JWT secret and, with --source.cacert, that file's content as the
  // only CA to trust (an unreadable file ends the process).
  syncapi::Authentication prepareClientAuthentication(const logging::Logger& log) const;

  std::vector<std::string> endpoints;
  std::string jwtSecret;
  std::string jwtSecretFile;
  std::string tlsCACertFile;
  std::string keyfile;  // nothing reads it
};

// The file's content, or a fatal message ("Missing filename for option
// --<flag>", "Failed to read <file>") that ends the process.
std::string MustReadFile(const logging::Logger& log, const std::string& filename, const std::string& flagName);

// Ends the process with a fatal message unless `mode` is exactly "default"
// or "readonly".
void MustVerifyServerMode(const logging::Logger& log, const std::string& mode);

}  // namespace corvanesync::cmd
