// The HTTP transports of the sync API and of the cluster layer, all on the
// project's libcurl transport (http/client), and the process-wide cache of the
// sync API's HTTP clients.
//
// Both transports dial with a 30 s connect timeout (TLS handshake included)
// and a 30 s TCP keep-alive, take proxies from the environment, keep at
// most 100 idle connections and drop idle ones after 90 s. Redirects are
// followed, at most 10 in a row. A connection observer (may be null; must
// outlive the transport) counts the connections.
#pragma once

#include <memory>

#include "base/certificates/tls_config.h"
#include "base/errors/error.h"
#include "http/client/transport.h"
#include "syncapi/client/rest_client.h"

namespace corvanesync::metrics {
class ConnectionObserver;
}

namespace corvanesync::syncapi {

// The sync API's transport: HTTP/2 when the server offers it over TLS.
// Fails only when the TLS settings cannot be used.
Result<std::shared_ptr<http::Transport>> NewCorvaneSyncHTTPTransport(const certificates::TLSClientConfig& tls,
                                                                     metrics::ConnectionObserver* observer);

// The cluster layer's transport: HTTP/1.1 only.
Result<std::shared_ptr<http::Transport>> NewHTTPTransport(const certificates::TLSClientConfig& tls,
                                                          metrics::ConnectionObserver* observer);

// The client TLS configuration of `tls`: none given verifies against the
// system's roots; TLSAuth's CA certificate (when set) is the only trusted
// root and its client certificate and key (when both set) are presented.
// Fails when the CA or the key pair does not parse.
Result<certificates::TLSClientConfig> BuildTLSClientConfig(const TLSConfig* tls);

// A sync API transport counting its connections on the process-wide
// internal or external connection meter.
Result<std::shared_ptr<http::Transport>> DefaultCorvaneSyncHTTPClient(const certificates::TLSClientConfig& tls,
                                                                      bool internal);

// The process-wide HTTP client for (internal flag, TLS settings): built on
// first use, then shared by every client with the same settings and never
// removed. Fails with "could not create tls.Config from TLSConfig: ..."
// when the settings cannot be used. Thread-safe; takes the cache's lock.
Result<std::shared_ptr<http::Transport>> SharedCorvaneSyncHTTPClient(bool internal, const TLSConfig* tls);

}  // namespace corvanesync::syncapi
