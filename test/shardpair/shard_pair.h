// The end-to-end setting of one shard's synchronization: two simulated
// clusters (source and target), a sync worker beside each, and masters
// that route the tasks, of one of two kinds:
// - PairMasters::kFake: one fake master (test/fakemaster) that both
//   workers register with; it names the owning worker as a topic's
//   endpoint, so readers fetch from the peer's worker directly;
// - PairMasters::kReal: a real sync master beside each cluster
//   (side_master.h); the target's master synchronizes from the source's,
//   and each task reads its peer's channel through the peer's master,
//   whose direct-queue proxy passes the fetches on to the worker.
//
//   ShardPair pair(tasks, PairMasters::kReal);   // workers running, registered
//   pair.Source().Cluster().documents().CreateCollection(...);
//   CS_CHECK(pair.StartShardTasks("db", "col", 0));  // send- and receive-shard
//
// Each worker is the real one (cluster_worker.h): it fetches its
// configuration from its master, registers, and validates its tasks with
// the master. Task workers come from the test's constructors, which get
// the side's cluster service. A task reads its peer's channel through a
// remote direct queue that asks the peer's master for the topic's endpoint
// and token.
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
#include "shardpair/side_master.h"
#include "syncapi/peer_api.h"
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

// Who routes a pair's tasks.
enum class PairMasters { kFake, kReal };
// "FakeMaster", "RealMasters": for test names.
std::string PairMastersName(PairMasters masters);

// A simulated cluster and the sync worker running beside it, configured
// and routed by a stand-in master or by a real master of its own.
class PairSide {
 public:
  // Starts the cluster (one coordinator, one agent, `dbservers` DB
  // servers), tells `master` this worker's configuration and identity, and
  // runs the worker until it serves its API and has registered. Throws
  // std::runtime_error when any of it fails.
  PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID, ShardTaskConstructors tasks,
           int dbservers = 1);
  // Starts the cluster, a real master on it (a target's when `target`) and
  // the worker, which the master configures and names. The worker runs
  // stand-ins of the inventory tasks, which idle until stopped. Throws
  // std::runtime_error when any of it fails.
  PairSide(const std::string& name, bool target, ShardTaskConstructors tasks, int dbservers = 1);
  PairSide(const PairSide&) = delete;
  PairSide& operator=(const PairSide&) = delete;

  fakecluster::Cluster& Cluster() { return *cluster_; }
  syncworker::SyncWorker& Worker() { return worker_->Worker(); }
  const std::string& WorkerID() const { return workerID_; }
  // The side's real master; null with a fake master.
  SideMaster* RealMaster() { return master_.get(); }
  std::shared_ptr<logging::Service> Logs() const { return logs_; }
  // The worker's running cluster service.
  const std::shared_ptr<cluster::Cluster>& Service() const { return worker_->Service(); }
  // ClusterWorker::AwaitShardLeader.
  Status AwaitShardLeader(const std::string& database, const std::string& collection, int shardIndex, Duration bound) {
    return worker_->AwaitShardLeader(database, collection, shardIndex, bound);
  }

 private:
  // Starts the cluster; its JWT secret.
  std::string startCluster(const std::string& name, int dbservers);

  std::string workerID_;
  std::shared_ptr<logging::Service> logs_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  // Both end before the cluster they work on, the worker first.
  std::unique_ptr<SideMaster> master_;
  std::unique_ptr<ClusterWorker> worker_;
};

class ShardPair {
 public:
  // With the fake master, the source's worker is "worker-source" (server
  // ID 1), the target's "worker-target" (server ID 2). Each cluster has
  // `dbservers` DB servers.
  explicit ShardPair(ShardTaskConstructors tasks, PairMasters masters = PairMasters::kFake, int dbservers = 1);

  // The fake master; only with PairMasters::kFake.
  fakemaster::FakeMaster& Master();
  PairSide& Source() { return *source_; }
  PairSide& Target() { return *target_; }

  // The task IDs StartShardTasks gives with the fake master, and their
  // channels' target.
  static constexpr const char* kSendTaskID = "send-shard-task";
  static constexpr const char* kReceiveTaskID = "receive-shard-task";
  static constexpr const char* kTargetID = "target-deployment";
  // Starts the send-shard task of the shard on the source's worker and the
  // receive-shard task on the target's, and returns once both run there.
  // The fake master assigns and starts them itself (the receiver first).
  // The real ones as in a synchronization whose inventory names the
  // shard: the target's master is asked, through its REST API, to
  // synchronize from the source's (the first time only) and then to
  // synchronize the shard, and the masters register and schedule the
  // tasks. The first refusal or a wait over 120 s fails it.
  Status StartShardTasks(const std::string& database, const std::string& collection, int shardIndex);
  // The ID of the receive-shard task StartShardTasks started last.
  const std::string& ReceiveTaskID() const { return receiveTaskID_; }
  // The shard status reports the masters received (the target's workers'
  // and the source's), in arrival order.
  syncapi::ShardStatusEntries IncomingReports();
  syncapi::ShardStatusEntries OutgoingReports();
  // AwaitShardLeader on both sides, so that started tasks find their
  // leaders at once, as on workers that have run for a while.
  Status AwaitShardLeaders(const std::string& database, const std::string& collection, int shardIndex,
                           Duration bound = std::chrono::seconds(30));

 private:
  Status startThroughRealMasters(const std::string& database, const std::string& collection, int shardIndex);

  // Only with PairMasters::kFake.
  std::unique_ptr<fakemaster::FakeMaster> master_;
  std::unique_ptr<PairSide> source_;
  std::unique_ptr<PairSide> target_;
  std::string receiveTaskID_;
  // The target's master synchronizes from the source's.
  bool synchronizing_ = false;
};

}  // namespace corvanesync::shardpair
