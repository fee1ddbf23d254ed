// A sync master as a process serves it: the master, its own operations
// (masterAPI) behind the leader gate (apiGate, gatedMasterAPI), and the
// HTTP server of the sync REST API that serves them and warns through the
// master when its certificate is about to expire. The migration agent and
// every test harness that runs a master over loopback assemble it here,
// so that the tests run the wiring that ships.
//
//   auto served = CS_TRY(NewServedMaster({.LogService = logs, .Cluster = cluster, .LocalMQ = mq}, config, http));
//   group.Go([&](const Context& c) { return served->Run(c); });
//   served->Server().Connect();   // a connection handed over in-process
//
// Thread-safety: Run once; the accessors from any thread. The cluster
// service and the local queue are the caller's: they run on their own and
// must outlive the served master.
#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "master/api_gate.h"
#include "master/master_api.h"
#include "master/sync_master.h"
#include "queue/mqueue.h"
#include "syncapi/server/server.h"

namespace corvanesync::syncmaster {

struct ServedMasterDependencies {
  std::shared_ptr<logging::Service> LogService = nullptr;
  // Its configuration is also the source of the JWT secret the workers
  // get. Must outlive the served master.
  cluster::Cluster* Cluster = nullptr;
  queue::MessageQueue* LocalMQ = nullptr;
  // The master's clock; null: the real one.
  Clock* clock = nullptr;
  // Makes the master's own operations from their dependencies, for a test
  // that watches or refuses some of them; null: masterAPI itself.
  std::function<std::unique_ptr<masterAPI>(masterAPIDependencies)> LocalAPI = nullptr;
};

class ServedMaster {
 public:
  ServedMaster(const ServedMaster&) = delete;
  ServedMaster& operator=(const ServedMaster&) = delete;
  ~ServedMaster();

  // Runs the master and its HTTP server until ctx ends or either fails,
  // which ends the other; the first failure (the master reports ctx's end
  // as one).
  Status Run(const Context& ctx);

  SyncMaster& Master() { return *master_; }
  apiGate& Gate() { return *gate_; }
  server::Server& Server() { return *server_; }
  // Once the HTTP server listens.
  bool Listening() const { return !server_->Address().empty(); }

 private:
  friend Result<std::unique_ptr<ServedMaster>> NewServedMaster(ServedMasterDependencies deps, SyncMasterConfig config,
                                                               server::ServerConfig http);
  ServedMaster() = default;

  // Destroyed bottom-up: the server before what it serves, the master last.
  std::unique_ptr<SyncMaster> master_;
  std::unique_ptr<masterAPI> local_;
  std::unique_ptr<apiGate> gate_;
  std::unique_ptr<gatedMasterAPI> api_;
  std::unique_ptr<server::Server> server_;
};

// The master from `config`; its operations get the configuration's worker
// part. The HTTP server takes `http` with the master's role and the
// master JWT secret. Fails as NewSyncMaster does; neither runs yet.
Result<std::unique_ptr<ServedMaster>> NewServedMaster(ServedMasterDependencies deps, SyncMasterConfig config,
                                                      server::ServerConfig http);

}  // namespace corvanesync::syncmaster
