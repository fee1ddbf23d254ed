/*
 * Builds the cluster clients and the verifying transport that they are given. Both functions only
 * assemble options and turn failures into errors for the caller. The transport comes first, since
 * a client takes it as an argument.
 */
#include "cluster/service/client.h"

#include "base/certificates/tls_config.h"
#include "cluster/access/errors.h"
#include "syncapi/client/http_client.h"

namespace corvanesync::cluster {

Result<std::shared_ptr<access::Client>> newClient(std::shared_ptr<access::ClientAuthProvider> config,
                                                  std::vector<std::string> endpoints,
                                                  Duration synchronizeEndpointsInterval, bool useAgencyConnection,
                                                  std::shared_ptr<http::Transport> transport) {
  Result<std::shared_ptr<access::Client>> c =
      access::InitCorvaneDBClient({.Auth = std::move(config),
                                   .TryReAuth = true,
                                   .Endpoints = std::move(endpoints),
                                   .Transport = std::move(transport),
                                   .SynchronizeEndpointsInterval = synchronizeEndpointsInterval,
                                   .UseAgencyConnection = useAgencyConnection});
  // The error is described before it is wrapped, so the fixed prefix comes first in the message
  // and the described cause follows it.
  if (!c) return Fail(errors::Wrap(access::DescribeError(c.error()), "failed to InitCorvaneDBClient"));
  return c;
}

Result<std::shared_ptr<http::Transport>> NewClusterTransport(std::string_view caCertificate,
                                                             metrics::ConnectionObserver* observer) {
  certificates::TLSClientConfig tls;
  // A text that cannot be loaded returns here, before any transport exists. An empty optional is
  // not an error: root_cas_pem then stays unset, which leaves verification to the system's roots.
  const std::optional<certificates::CertPool> roots = CS_TRY(certificates::LoadCertPool(caCertificate));
  if (roots) tls.root_cas_pem = roots->Pem();
  return syncapi::NewHTTPTransport(tls, observer);
}

}  // namespace corvanesync::cluster
