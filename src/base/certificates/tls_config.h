// TLS settings as plain values that the HTTP client and server layers apply.
// Certificates and keys travel as PEM text, so no TLS library type leaks
// into widely included headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/certificates/certificates.h"
#include "base/errors/error.h"

namespace corvanesync::certificates {

// TLS protocol versions, by their numbers on the wire.
enum class TLSVersion : uint16_t { kTLS12 = 0x0303, kTLS13 = 0x0304 };

// How a client verifies its peer and presents itself.
struct TLSClientConfig {
  // Skips verification of the peer's certificate chain and host name.
  bool insecure_skip_verify = false;
  // Trusted roots; empty means the system's trusted roots.
  std::string root_cas_pem = {};
  // The client certificate chain and its key; both empty for none.
  std::string client_certificate_pem = {};
  std::string client_key_pem = {};
  // The oldest protocol version accepted; nullopt: the TLS library's
  // default.
  std::optional<TLSVersion> min_version = std::nullopt;

  bool operator==(const TLSClientConfig&) const = default;
};

// What a server presents, and whom it accepts.
struct TLSServerConfig {
  // The server certificate chain (leaf first) and its key.
  std::string certificate_pem = {};
  std::string key_pem = {};
  // When non-empty, clients must present a certificate issued by one of
  // these CAs.
  std::string client_cas_pem = {};
};

// The PEM texts from which a TLS client configuration is made. Each returns
// the empty string when not set.
class TLSAuthentication {
 public:
  virtual ~TLSAuthentication() = default;
  virtual std::string CACertificate() const = 0;
  virtual std::string ClientCertificate() const = 0;
  virtual std::string ClientKey() const = 0;
};

// A set of trusted certificates.
struct CertPool {
  std::vector<certificates::Certificate> Certificates = {};
  // All certificates, one PEM block each.
  std::string Pem() const;
};

// The certificates of `text`. Empty text gives no pool and no error (the
// system's roots then apply); blocks that are not certificates, carry PEM
// headers or do not parse are skipped; when none is left: "Invalid
// certificate".
Result<std::optional<CertPool>> LoadCertPool(std::string_view text);

// The content of a CA certificate file that an operator named, checked so
// that a mistake never silently falls back to the system's roots: fails
// with the system's reason (without the path) when the file cannot be read,
// with "the file is empty" for an empty or blank file and with "the file
// holds no valid certificate" when LoadCertPool finds none. The caller's
// message names the file and where it was given.
Result<std::string> ReadCACertificateFile(const std::string& path);

// The earliest expiry among the certificates of the configuration's
// certificate chain that parse; nullopt without configuration or without
// any parsable certificate.
std::optional<Time> GetCertificateExpirationDate(const TLSServerConfig* config);
// The same for the client certificate chain of a client configuration.
std::optional<Time> GetCertificateExpirationDate(const TLSClientConfig* config);

// A client configuration: roots from CACertificate() (its LoadCertPool error
// is returned) and, when both ClientCertificate() and ClientKey() are set,
// that pair as the only client certificate (a parse error, or a key that does
// not belong to the certificate, is returned).
Result<TLSClientConfig> CreateTLSConfigFromAuthentication(const TLSAuthentication& auth, bool insecureSkipVerify);

}  // namespace corvanesync::certificates
