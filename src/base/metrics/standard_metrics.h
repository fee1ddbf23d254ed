// The metrics this package itself registers in the process-wide registry:
//   corvanesync_server_auth_failures                 counter
//   corvanesync_client_bytes_out                     counter {group, addr}
//   corvanesync_client_bytes_in                      counter {group, addr}
//   corvanesync_client_connections                   gauge   {group, addr}
//   corvanesync_client_failed_closed_connections     counter {group, addr}
// They are registered when the default registry is first used, so they are
// in every gather of it.
#pragma once

#include <memory>

#include "base/metrics/counter.h"
#include "base/metrics/gauge.h"
#include "base/metrics/registry.h"
#include "base/metrics/vec.h"

namespace corvanesync::metrics {

// The four per-peer meters of dialled connections, labelled group, addr.
struct ClientMetrics {
  std::shared_ptr<CounterVec<2>> bytes_out;
  std::shared_ptr<CounterVec<2>> bytes_in;
  std::shared_ptr<GaugeVec<2>> connections;
  std::shared_ptr<CounterVec<2>> failed_closed_connections;
};

struct StandardMetrics {
  std::shared_ptr<Counter> auth_failures;
  ClientMetrics client;
};

// Registers the metrics above into `registry` (ends the process when one is
// there already). The default registry calls this for itself; tests call it
// on a fresh registry.
StandardMetrics RegisterStandardMetrics(Registry& registry);

// Those of the default registry.
const StandardMetrics& DefaultStandardMetrics();

// Failed authentication requests; the HTTP server's authenticators add to it.
inline Counter& AuthFailuresCounter() { return *DefaultStandardMetrics().auth_failures; }

}  // namespace corvanesync::metrics
