/*
 * Turns the local cluster's flags into checked endpoints and an authentication. Binding ties the
 * flags to the fields, MustVerifyRunFlags checks them and loads the secret and CA files, and
 * prepareClientAuthentication copies the results. Called before the check, the last step would
 * miss whatever comes from a file.
 */
#include "app/commands/source_cluster_flags.h"

#include "app/commands/flag_checks.h"
#include "app/migration/replication_status.h"
#include "base/certificates/tls_config.h"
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

// Stops at the first fault, in the order endpoints, secret, CA certificate. The code after each
// check relies on Fatal ending the process, as it dereferences the file results without another
// test.
void sourceClusterFlags::MustVerifyRunFlags(const logging::Logger& log) {
  if (endpoints.empty()) log.Fatal().Msg("Must provide at least one --source.endpoint");
  for (const auto& endpoint : endpoints) MustPass(log, CheckClusterEndpoint("source.endpoint", endpoint));
  if (!jwtSecretFile.empty()) {
    auto content = os::ReadFile(jwtSecretFile);
    // Named by its flag alone: an operator who gives the secret itself to
    // this flag must not see it echoed, neither here nor in the error.
    if (!content) {
      log.Fatal()
          .Err(errors::Errno(os::ErrnoOf(content.error())))
          .Msg("Failed to read cluster JWT secret from the file given by --source.jwt-secret");
    }
    // "cluster-secret\n" becomes "cluster-secret". A file of white space alone gives an empty
    // secret and is refused below, even if --source.jwtSecret was given too.
    jwtSecret = std::string(utils::TrimSpace(*content));
  }
  if (jwtSecret.empty()) log.Fatal().Msg("Cluster JWT secret is not provided or empty");
  if (!tlsCACertFile.empty()) {
    auto ca = certificates::ReadCACertificateFile(tlsCACertFile);
    // A file that is read but holds no certificate would otherwise leave
    // the connection trusting the system's roots.
    if (!ca && os::ErrnoOf(ca.error()) != 0) log.Fatal().Err(ca.error()).Msgf("Failed to read {}", tlsCACertFile);
    // Reached only when the error carries no errno: the file could be read, but its content was
    // refused.
    if (!ca) log.Fatal().Err(ca.error()).Msgf("Invalid CA certificate file {} given by --source.cacert", tlsCACertFile);
    tlsCACertificate = std::move(*ca);
  }
}

syncapi::Authentication sourceClusterFlags::prepareClientAuthentication() const {
  syncapi::TLSAuthentication tls;
  // Stays empty without --source.cacert.
  tls.CACertificate = tlsCACertificate;
  return syncapi::NewAuthentication(std::move(tls), jwtSecret);
}

// The comparison is exact, so an empty mode or "ReadOnly" is refused. The caller supplies the
// message, which lets it name its own flag.
void MustVerifyServerMode(const logging::Logger& log, const std::string& mode, std::string_view refusal) {
  if (mode != migration::ServerModeDefault && mode != migration::ServerModeReadOnly) log.Fatal().Msg(refusal);
}

}  // namespace corvanesync::cmd
