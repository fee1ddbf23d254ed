// A real sync worker beside a simulated cluster, as a worker process runs
// it: it fetches its configuration from the master at the given endpoint
// (its cluster's coordinators and JWT secret, the master's queue), makes
// its local direct queue, its cluster service (running against the
// cluster the configuration names) and its HTTP server over loopback
// (plain HTTP, whatever certificate the master issued), registers, and
// runs the tasks the master starts on it. The master may be a stand-in
// (ShardPair's fake master) or a real sync master (side_master.h,
// test/twoclusters).
//
//   ClusterWorker worker({.name = "worker-b", .masterEndpoint = Endpoint{master},
//                         .masterJWTSecret = secret, .myEndpoint = FreeWorkerEndpoint(),
//                         .logs = logs, .tasks = {...}});   // returns once running
//
// Thread-safety: construct and destroy on one thread; the accessors'
// objects are themselves thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "syncapi/endpoint.h"
#include "syncapi/server/server.h"
#include "worker/task_workers.h"
#include "worker/worker.h"

namespace corvanesync::shardpair {

// "http://127.0.0.1:<port>" on a port nothing listens on now: where a
// worker's server is to listen, known before the worker starts.
std::string FreeWorkerEndpoint();

struct ClusterWorkerOptions {
  // Names the worker in failures.
  std::string name;
  syncapi::Endpoint masterEndpoint;
  std::string masterJWTSecret;
  // Where the worker's server listens and the master reaches it.
  std::string myEndpoint;
  // Keep asking the masters for their list of endpoints, as a worker of
  // several masters must: its first answer may name the leader alone.
  bool synchronizeMasterEndpoints = false;
  std::shared_ptr<logging::Service> logs;
  // Task constructors get the worker cluster (master/worker_cluster.h) of
  // the worker's cluster service.
  syncworker::TaskWorkerConstructors tasks;
};

class ClusterWorker {
 public:
  // Runs the worker until it serves its API, has registered and is in its
  // running phase. Throws std::runtime_error when that does not happen
  // within 30 s.
  explicit ClusterWorker(ClusterWorkerOptions options);
  // Stops the worker (its tasks first), its server and its cluster service.
  ~ClusterWorker();
  ClusterWorker(const ClusterWorker&) = delete;
  ClusterWorker& operator=(const ClusterWorker&) = delete;

  syncworker::SyncWorker& Worker() { return *worker_; }
  const std::string& Endpoint() const { return options_.myEndpoint; }
  // The worker's running cluster service.
  const std::shared_ptr<cluster::Cluster>& Service() const { return service_; }
  // Waits (up to `bound`) until the service's inventory monitor names the
  // shard's leader, through a registration of its own that it ends again.
  // A fresh service scans first a second after its start; a long-running
  // worker, as tasks meet it, has done so and scans at once on a task's
  // registration. Fails when the shard is registered already, the wait
  // runs out or the channel closes.
  Status AwaitShardLeader(const std::string& database, const std::string& collection, int shardIndex, Duration bound);

 private:
  syncworker::SyncWorkerDependencies dependencies();
  Result<syncworker::ClusterPtr> createClusterService(const syncapi::WorkerConfiguration& config);
  void startHTTPServer(syncworker::SyncWorker& worker, const std::string& token);

  const ClusterWorkerOptions options_;
  // Made by the worker's configuration, on the worker's thread, before the
  // running phase; the test's thread reads them after that.
  std::shared_ptr<cluster::Cluster> service_;
  std::unique_ptr<server::Server> server_;
  std::atomic<server::Server*> served_{nullptr};  // server_, once it runs
  std::unique_ptr<syncworker::SyncWorker> worker_;
  // Stopped in the reverse order of their start: the worker, then the
  // server and the cluster service it uses.
  ScopedContext serviceStop_{WithCancel(Background())};
  std::jthread serviceThread_;
  ScopedContext serverStop_{WithCancel(Background())};
  std::jthread serverThread_;
  ScopedContext workerStop_{WithCancel(Background())};
  std::jthread workerThread_;
};

}  // namespace corvanesync::shardpair
