// One side of a synchronization between two simulated clusters, assembled
// as the migration agent assembles its own: a simulated cluster, a real
// sync master on it (its cluster service, its local direct queue, its side
// of the sync REST API behind the leader gate, served over plain HTTP on
// loopback) and a real sync worker beside it that the master configures
// and gives its tasks (shardpair::ClusterWorker).
//
//   ClusterSide a({.name = "a", .tasks = SendingTasks(), .logs = logs});  // a source, as the agent
//   ClusterSide b({.name = "b", .incomingSyncAllowed = true, .tasks = AllTasks(), .logs = logs});
//   b.Client()->Master()->Synchronize(ctx, request);                   // through b's REST API
//
// The constructor returns once the master leads and its worker has
// registered. Everything runs on the real clock.
//
// Thread-safety: construct and destroy on one thread; every accessor and
// the refusal controls may be used from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "base/utils/defer.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "fakecluster/fakecluster.h"
#include "master/api_gate.h"
#include "master/master_api.h"
#include "master/sync_master.h"
#include "queue/direct/local.h"
#include "shardpair/cluster_worker.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/server.h"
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
  // Throws std::runtime_error when a part does not start or the master
  // does not lead within 60 s.
  explicit ClusterSide(ClusterSideOptions options);
  ClusterSide(const ClusterSide&) = delete;
  ClusterSide& operator=(const ClusterSide&) = delete;

  fakecluster::Cluster& Cluster() { return *cluster_; }
  syncmaster::SyncMaster& Master() { return *master_; }
  shardpair::ClusterWorker& Worker() { return *worker_; }
  const std::string& MasterEndpoint() const { return endpoint_; }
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

 private:
  class masterAPIWithRefusal;

  void startWorker(const std::string& endpoint);

  const ClusterSideOptions options_;
  const std::string masterSecret_;
  std::string endpoint_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<cluster::MasterConfig> clusterConfig_;
  std::unique_ptr<cluster::Cluster> clusterService_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::unique_ptr<syncmaster::SyncMaster> master_;
  ShardCancellationRefusal refusal_;
  std::unique_ptr<syncmaster::masterAPI> local_;
  std::unique_ptr<syncmaster::apiGate> gate_;
  std::unique_ptr<syncmaster::gatedMasterAPI> api_;
  std::unique_ptr<server::Server> server_;
  std::shared_ptr<syncapi::API> client_;
  // Ended in the reverse order of their start, also when the constructor
  // fails: the worker, then the master with its server and cluster
  // service.
  ScopedContext running_{WithCancel(Background())};
  std::jthread clusterServiceThread_;
  std::jthread serverThread_;
  std::jthread masterThread_;
  utils::Defer<std::function<void()>> stopRunning_{[this] { running_.cancel()(); }};
  std::unique_ptr<shardpair::ClusterWorker> worker_;
};

}  // namespace corvanesync::twoclusters
