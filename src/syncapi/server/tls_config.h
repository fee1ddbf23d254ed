// The server's TLS settings from its configuration.
#pragma once

#include <optional>

#include "base/certificates/tls_config.h"
#include "base/errors/error.h"
#include "syncapi/server/server.h"

namespace corvanesync::server {

// Without DisableTLS: the certificate of TLSKeyFile, else of the
// TLSCertificate/TLSKey pair (a load or parse failure is returned). With
// ClientCACertificate (also with DisableTLS): the client CAs, whose
// certificates are checked when presented ("Invalid certificate" when none
// of them parses). nullopt when neither applies: plain HTTP.
Result<std::optional<certificates::TLSServerConfig>> createTLSConfig(const ServerConfig& config);

}  // namespace corvanesync::server
