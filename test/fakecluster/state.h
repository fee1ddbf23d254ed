// The state that every endpoint of one simulated cluster shares. Internal
// to the simulation: tests use the Cluster (fakecluster.h).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "fakecluster/agency.h"
#include "fakecluster/auth.h"
#include "fakecluster/endpoint.h"
#include "fakecluster/journal.h"
#include "fakecluster/options.h"
#include "fakecluster/store.h"

namespace corvanesync::fakecluster {

struct State {
  explicit State(ClusterOptions opts);

  const ClusterOptions options;
  Clock& clock;
  const MonoTime started;
  Authenticator auth;
  Store store;
  Journal journal;
  AgencyStore agency;
  AgencyStore transient;
  std::atomic<int> agency_leader{0};
  std::vector<std::unique_ptr<Endpoint>> coordinators;
  std::vector<std::unique_ptr<Endpoint>> agents;
};

}  // namespace corvanesync::fakecluster
