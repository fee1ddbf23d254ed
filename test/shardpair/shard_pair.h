// The end-to-end setting of one shard's synchronization: two simulated
// clusters (source and target), a sync worker beside each, and one fake
// master that both workers register with and that routes the tasks.
//
//   ShardPair pair(tasks);                       // workers running, registered
//   pair.Source().Cluster().documents().CreateCollection(...);
//   CS_CHECK(pair.StartShardTasks("db", "col", 0));  // send- and receive-shard
//
// Each worker is the real one: it fetches its configuration from the
// master (its cluster's coordinators and JWT secret, the master's queue),
// makes its local direct queue, its cluster service (running against its
// simulated cluster) and its HTTP server over loopback, registers, and
// validates its tasks with the master. Task workers come from the test's
// constructors, which get the side's cluster service. A task reads its
// peer's channel through a remote direct queue that asks the master for
// the topic's endpoint and token.
//
// The workers log at info level to standard error when the environment
// variable PAIR_LOGS is set, and nowhere otherwise.
//
// Thread-safety: construct, start tasks and destroy on the test's thread;
// the accessors' objects are themselves thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "fakecluster/fakecluster.h"
#include "fakemaster/fakemaster.h"
#include "queue/direct/local.h"
#include "syncapi/server/server.h"
#include "worker/worker.h"

namespace corvanesync::shardpair {

// Makes the task worker of a shard task on one side; `cluster` is that
// side's running cluster service.
using ShardTaskConstructor = std::function<syncworker::TaskWorkerPtr(
    syncapi::CommonConfig, std::shared_ptr<cluster::Cluster> cluster, syncworker::MessageQueuePtr remoteMQ,
    server::StatusAPI&, syncworker::PublisherPtr)>;

struct ShardTaskConstructors {
  ShardTaskConstructor send;
  ShardTaskConstructor receive;
};

// The real send-shard and receive-shard task workers.
ShardTaskConstructors RealShardTasks();

// A simulated cluster and the sync worker running beside it.
class PairSide {
 public:
  // Starts the cluster (one coordinator, one agent, `dbservers` DB
  // servers), tells `master` this worker's configuration and identity, and
  // runs the worker until it serves its API and has registered. Throws
  // std::runtime_error when any of it fails.
  PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID, ShardTaskConstructors tasks,
           int dbservers = 1);
  // Stops the worker (its tasks first), its server and its cluster service.
  ~PairSide();
  PairSide(const PairSide&) = delete;
  PairSide& operator=(const PairSide&) = delete;

  fakecluster::Cluster& Cluster() { return *cluster_; }
  syncworker::SyncWorker& Worker() { return *worker_; }
  const std::string& WorkerID() const { return workerID_; }
  std::shared_ptr<logging::Service> Logs() const { return logs_; }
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
  syncworker::SyncWorkerDependencies dependencies(ShardTaskConstructors tasks);
  Result<syncworker::ClusterPtr> createClusterService(const syncapi::WorkerConfiguration& config);
  void startHTTPServer(syncworker::SyncWorker& worker, const std::string& token);

  const std::string workerID_;
  const std::string myEndpoint_;
  std::shared_ptr<logging::Service> logs_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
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

class ShardPair {
 public:
  // The source's worker is "worker-source" (server ID 1), the target's
  // "worker-target" (server ID 2).
  explicit ShardPair(ShardTaskConstructors tasks);

  fakemaster::FakeMaster& Master() { return master_; }
  PairSide& Source() { return *source_; }
  PairSide& Target() { return *target_; }

  // The task IDs StartShardTasks gives, and their channels.
  static constexpr const char* kSendTaskID = "send-shard-task";
  static constexpr const char* kReceiveTaskID = "receive-shard-task";
  static constexpr const char* kTargetID = "target-deployment";
  // Has the master assign the send-shard task of the shard to the source's
  // worker and the receive-shard task to the target's, and start both. The
  // first refusal is returned.
  Status StartShardTasks(const std::string& database, const std::string& collection, int shardIndex);
  // AwaitShardLeader on both sides, so that started tasks find their
  // leaders at once, as on workers that have run for a while.
  Status AwaitShardLeaders(const std::string& database, const std::string& collection, int shardIndex,
                           Duration bound = std::chrono::seconds(30));

 private:
  fakemaster::FakeMaster master_;
  std::unique_ptr<PairSide> source_;
  std::unique_ptr<PairSide> target_;
};

}  // namespace corvanesync::shardpair
