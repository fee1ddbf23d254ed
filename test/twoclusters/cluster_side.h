// One side of a synchronization between two simulated clusters, assembled
// as the migration agent assembles its own: a simulated cluster, a real
// sync master on it (its cluster service, its local direct queue, its side
// of the sync REST API behind the leader gate, served over plain HTTP on
// loopback, a target's admitting no caller without a credential; on
// request more masters like it, of which one leads) and a
// real sync worker beside it that the master configures and gives its
// tasks (shardpair::ClusterWorker).
//
//   ClusterSide a({.name = "a", .tasks = SendingTasks(), .logs = logs});  // a source, as the agent
//   ClusterSide b({.name = "b", .incomingSyncAllowed = true, .tasks = AllTasks(), .logs = logs});
//   b.Client()->Master()->Synchronize(ctx, request);                   // through b's REST API
//
// The constructor returns once a master leads and the worker has
// registered. Everything runs on the real clock.
//
// Thread-safety: construct and destroy on one thread; every accessor and
// the refusal controls may be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/logging/service.h"
#include "fakecluster/fakecluster.h"
#include "master/sync_master.h"
#include "shardpair/cluster_worker.h"
#include "syncapi/client/rest_client.h"
#include "worker/task_workers.h"

namespace corvanesync::twoclusters {

// The tasks of the agent's worker, which only ever sends: send-shard and
// send-inventory.
syncworker::TaskWorkerConstructors SendingTasks();
// Those and the receiving ones (receive-shard, receive-inventory): the
// worker of a target.
syncworker::TaskWorkerConstructors AllTasks();

struct ClusterSideOptions {
  // Names the side's secrets, channel prefix and worker ("a", "b").
  std::string name;
  // A target; the agent's master refuses to become one.
  bool incomingSyncAllowed = false;
  // The root user's document stays out of the synchronization of the
  // users (the workers' configuration).
  bool excludeRootUser = false;
  int dbservers = 2;
  // More than one of each lets a test stop a coordinator or move the
  // agency's leader.
  int coordinators = 1;
  int agents = 1;
  // Masters on the cluster, each with its own server: one leads, the
  // others forward to it and take over when it ends.
  int masters = 1;
  syncworker::TaskWorkerConstructors tasks = {};
  std::shared_ptr<logging::Service> logs = nullptr;
};

// The one fault a test may set on the side's master API: it refuses to
// stop sending one shard, as a source does that lost the target (412).
class ShardCancellationRefusal {
 public:
  void Set(std::string database, std::string collection, int64_t shardIndex);
  // The refusals so far.
  int Count() const { return count_.load(); }
  // Counts and answers a refusal when the shard is the one set.
  std::optional<Error> Refuse(const std::string& database, const std::string& collection, int64_t shardIndex);

 private:
  mutable std::mutex mu_;
  std::optional<std::tuple<std::string, std::string, int64_t>> shard_;
  std::atomic<int> count_ = 0;
};

class ClusterSide {
 public:
  // Throws std::runtime_error when a part does not start or no master
  // leads within 60 s.
  explicit ClusterSide(ClusterSideOptions options);
  ~ClusterSide();
  ClusterSide(const ClusterSide&) = delete;
  ClusterSide& operator=(const ClusterSide&) = delete;

  fakecluster::Cluster& Cluster() { return *cluster_; }
  // The side's masters, in start order; the first unless told otherwise.
  syncmaster::SyncMaster& Master(size_t i = 0);
  const std::string& MasterEndpoint(size_t i = 0) const;
  shardpair::ClusterWorker& Worker() { return *worker_; }
  const std::string& MasterJWTSecret() const { return masterSecret_; }
  // A REST client of the side's masters, authenticated with the master
  // JWT secret, as an operator's or a peer's.
  std::shared_ptr<syncapi::API> Client() const { return client_; }
  ShardCancellationRefusal& Refusal() { return refusal_; }
  // Stops the side's worker (its tasks first) and starts it again on the
  // same endpoint, as a restarted worker process: it registers anew, which
  // ends its old registration, and the master gives its tasks out again.
  // Returns once it has registered; throws as the constructor does. Call
  // it on the thread that made the side, while nothing uses Worker().
  void RestartWorker();
  // Stops master i, its server and its cluster service, as a master
  // process that ends: it gives up its leadership cell. Call it on the
  // thread that made the side, and use that master no more.
  void StopMaster(size_t i);

 private:
  class masterAPIWithRefusal;
  class masterStack;

  void startWorker(const std::string& endpoint);

  const ClusterSideOptions options_;
  const std::string masterSecret_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  ShardCancellationRefusal refusal_;
  // Each ends its own parts when destroyed, after the worker.
  std::vector<std::unique_ptr<masterStack>> masters_;
  std::shared_ptr<syncapi::API> client_;
  std::unique_ptr<shardpair::ClusterWorker> worker_;
};

}  // namespace corvanesync::twoclusters
