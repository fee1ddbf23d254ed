// TLS settings as plain values that the HTTP client and server layers apply.
// Certificates and keys travel as PEM text, so no TLS library type leaks
// into widely included headers.
#pragma once

#include <string>

namespace corvanesync::certificates {

// How a client verifies its peer and presents itself.
struct TLSClientConfig {
  // Skips verification of the peer's certificate chain and host name.
  bool insecure_skip_verify = false;
  // Trusted roots; empty means the system's trusted roots.
  std::string root_cas_pem;
  // The client certificate chain and its key; both empty for none.
  std::string client_certificate_pem;
  std::string client_key_pem;
};

// What a server presents, and whom it accepts.
struct TLSServerConfig {
  // The server certificate chain (leaf first) and its key.
  std::string certificate_pem;
  std::string key_pem;
  // When non-empty, clients must present a certificate issued by one of
  // these CAs.
  std::string client_cas_pem;
};

}  // namespace corvanesync::certificates
