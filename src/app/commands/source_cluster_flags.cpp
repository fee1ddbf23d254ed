#include "app/commands/source_cluster_flags.h"

#include "app/migration/replication_status.h"
#include "base/os/platform.h"
#include "base/utils/strings.h"

namespace corvanesync::cmd {

void sourceClusterFlags::bindCommandFlags(cli::Command& cmd) {
  auto& flags = cmd.Flags();
  flags.String("source.cacert", tlsCACertFile, "",
               "File containing TLS CA certificate, used to verify the TLS connections to local cluster. If empty, "
               "TLS is not used (default)");
  flags.String("source.keyfile", keyfile, "", "parameter is not needed anymore");
  flags.MarkDeprecated("source.keyfile", "parameter is not needed anymore");
  flags.StringList("source.endpoint", endpoints, "Addresses of coordinators in the local cluster");
  flags.String("source.jwtSecret", jwtSecret, "", "JWT secret used to access the local cluster");
  flags.String("source.jwt-secret", jwtSecretFile, "", "File containing JWT secret used to access the local cluster");
}

void sourceClusterFlags::MustVerifyRunFlags(const logging::Logger& log) {
  if (endpoints.empty()) log.Fatal().Msg("Must provide at least one --source.endpoint");
  if (!jwtSecretFile.empty()) {
    auto content = os::ReadFile(jwtSecretFile);
    if (!content) log.Fatal().Err(content.error()).Msgf("Failed to read cluster JWT secret from {}", jwtSecretFile);
    jwtSecret = std::string(utils::TrimSpace(*content));
  }
  if (jwtSecret.empty()) log.Fatal().Msg("Cluster JWT secret is not provided or empty");
}

syncapi::Authentication sourceClusterFlags::prepareClientAuthentication(const logging::Logger& log) const {
  syncapi::TLSAuthentication tls;
  if (!tlsCACertFile.empty()) tls.CACertificate = MustReadFile(log, tlsCACertFile, "source.cacert");
  return syncapi::NewAuthentication(std::move(tls), jwtSecret);
}

std::string MustReadFile(const logging::Logger& log, const std::string& filename, const std::string& flagName) {
  if (filename.empty()) log.Fatal().Msgf("Missing filename for option --{}", flagName);
  auto content = os::ReadFile(filename);
  if (!content) log.Fatal().Err(content.error()).Msgf("Failed to read {}", filename);
  return std::move(*content);
}

void MustVerifyServerMode(const logging::Logger& log, const std::string& mode) {
  if (mode != migration::ServerModeDefault && mode != migration::ServerModeReadOnly) {
    log.Fatal().Msg("Value for --source.server-mode must be 'readonly' or 'default'");
  }
}

}  // namespace corvanesync::cmd
