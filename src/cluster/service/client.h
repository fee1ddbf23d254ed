// The clients and the transport with which the cluster service reaches the
// local cluster's coordinators, agents and DB servers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/connection_observer.h"
#include "cluster/access/client.h"
#include "http/client/transport.h"

namespace corvanesync::cluster {

// A local cluster client with re-authentication on, `config` as its
// credential source. A failure is described (DescribeError) and wrapped
// with "failed to InitCorvaneDBClient". The coordinators' client refreshes
// its endpoints every `synchronizeEndpointsInterval`; the agents' client
// uses an agency connection.
Result<std::shared_ptr<access::Client>> newClient(std::shared_ptr<access::ClientAuthProvider> config,
                                                  std::vector<std::string> endpoints,
                                                  Duration synchronizeEndpointsInterval, bool useAgencyConnection,
                                                  std::shared_ptr<http::Transport> transport);

// The transport of every connection to the cluster's servers (HTTP/1.1,
// connections reported to `observer`, which may be null). It verifies the
// server's certificate: against `caCertificate` (PEM) when one is given,
// else against the system's trusted roots. Fails with "Invalid
// certificate" when the text holds no certificate.
Result<std::shared_ptr<http::Transport>> NewClusterTransport(std::string_view caCertificate,
                                                             metrics::ConnectionObserver* observer);

}  // namespace corvanesync::cluster
