// The local cluster's flags that `start` and `set-server-mode` share, their
// check and the authentication they give.
#pragma once

#include <string>
#include <string_view>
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
  // unreadable secret file (named by its flag, never by its value), an empty
  // secret, or a --source.cacert file that cannot be read, is empty or holds
  // no certificate (named by flag and file). A secret file's content,
  // trimmed of white space, replaces --source.jwtSecret.
  void MustVerifyRunFlags(const logging::Logger& log);
  // The JWT secret and, with --source.cacert, that file's content as the
  // only CA to trust; call after MustVerifyRunFlags.
  syncapi::Authentication prepareClientAuthentication() const;

  std::vector<std::string> endpoints;
  std::string jwtSecret;
  std::string jwtSecretFile;
  std::string tlsCACertFile;
  std::string tlsCACertificate;  // the content of tlsCACertFile, once checked
  std::string keyfile;           // nothing reads it
};

// Ends the process with the fatal `refusal` unless `mode` is exactly
// "default" or "readonly".
void MustVerifyServerMode(const logging::Logger& log, const std::string& mode, std::string_view refusal);

}  // namespace corvanesync::cmd
