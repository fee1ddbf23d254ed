// The end-to-end setting of one shard's synchronization: two simulated
// clusters (source and target), a sync worker beside each, and one fake
// master that both workers register with and that routes the tasks.
//
//   ShardPair pair(tasks);                       // workers running, registered
//   pair.Source().Cluster().documents().CreateCollection(...);
//   CS_CHECK(pair.StartShardTasks("db", "col", 0));  // send- and receive-shard
//
// Each worker is the real one (cluster_worker.h): it fetches its
// configuration from the master, registers, and validates its tasks with
// the master. Task workers come from the test's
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

#include <functional>
#include <memory>
#include <string>

#include "base/logging/service.h"
#include "cluster/service/cluster.h"
#include "fakecluster/fakecluster.h"
#include "fakemaster/fakemaster.h"
#include "shardpair/cluster_worker.h"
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

// A simulated cluster and the sync worker running beside it, configured
// and routed by a stand-in master.
class PairSide {
 public:
  // Starts the cluster (one coordinator, one agent, `dbservers` DB
  // servers), tells `master` this worker's configuration and identity, and
  // runs the worker until it serves its API and has registered. Throws
  // std::runtime_error when any of it fails.
  PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID, ShardTaskConstructors tasks,
           int dbservers = 1);
  PairSide(const PairSide&) = delete;
  PairSide& operator=(const PairSide&) = delete;

  fakecluster::Cluster& Cluster() { return *cluster_; }
  syncworker::SyncWorker& Worker() { return worker_->Worker(); }
  const std::string& WorkerID() const { return workerID_; }
  std::shared_ptr<logging::Service> Logs() const { return logs_; }
  // The worker's running cluster service.
  const std::shared_ptr<cluster::Cluster>& Service() const { return worker_->Service(); }
  // ClusterWorker::AwaitShardLeader.
  Status AwaitShardLeader(const std::string& database, const std::string& collection, int shardIndex, Duration bound) {
    return worker_->AwaitShardLeader(database, collection, shardIndex, bound);
  }

 private:
  const std::string workerID_;
  std::shared_ptr<logging::Service> logs_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  // Ends before the cluster it works on.
  std::unique_ptr<ClusterWorker> worker_;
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
