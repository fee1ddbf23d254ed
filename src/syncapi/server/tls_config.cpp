/*
 * Turns PEM text from a key file or from inline settings into the server's certificate chain and
 * key, then adds client CAs independently of that. The first failing step ends the work and its
 * error goes to the caller.
 */
#include "syncapi/server/tls_config.h"

#include "base/os/platform.h"

namespace corvanesync::server {

namespace {

Result<certificates::TLSServerConfig> FromPEM(std::string_view cert_text, std::string_view key_text,
                                              std::string_view source) {
  auto pair = CS_TRY(certificates::LoadFromPEM(cert_text, key_text, source));
  certificates::TLSServerConfig out;
  // Appends in list order, so a chain of several certificates stays in sequence.
  for (const auto& cert : pair.Certificates) out.certificate_pem += cert.Pem();
  out.key_pem = CS_TRY(pair.PrivateKey.Pem());
  return out;
}

}  // namespace

Result<std::optional<certificates::TLSServerConfig>> createTLSConfig(const ServerConfig& config) {
  std::optional<certificates::TLSServerConfig> out;
  if (!config.DisableTLS) {
    if (!config.TLSKeyFile.empty()) {
      std::string content = CS_TRY(os::ReadFile(config.TLSKeyFile));
      // One file supplies both parts, so its content is passed as certificate and as key.
      out = CS_TRY(FromPEM(content, content, config.TLSKeyFile));
    } else if (!config.TLSCertificate.empty() && !config.TLSKey.empty()) {
      out = CS_TRY(FromPEM(config.TLSCertificate, config.TLSKey, "TLS certificate"));
    }
  }
  if (!config.ClientCACertificate.empty()) {
    auto pool = CS_TRY(certificates::LoadCertPool(config.ClientCACertificate));
    // Creates a config just when no certificate was loaded; emplacing unconditionally would
    // discard the pair set above.
    if (!out) out.emplace();
    out->client_cas_pem = pool ? pool->Pem() : std::string();
  }
  return out;
}

}  // namespace corvanesync::server
