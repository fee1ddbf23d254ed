/*
 * Builds one side of a two-cluster test: a fake cluster, one or more sync masters on it, a REST
 * client and a worker. ClusterSide starts them in that order, since each needs the addresses or
 * secrets of those before it. Each master lives in a masterStack that owns its cluster service,
 * queue and threads, so a test can stop one master and leave the rest running. All the masters
 * share one ShardCancellationRefusal, which their API asks before it cancels an outgoing shard.
 * The task tables at the top decide which kinds of work a worker can do.
 */
#include "twoclusters/cluster_side.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/os/test_util.h"
#include "base/runtime/context.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "master/served_master.h"
#include "master/worker_cluster.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/shard/receive_shard_worker.h"
#include "tasks/shard/send_shard_worker.h"

namespace corvanesync::twoclusters {

namespace {

using namespace std::chrono_literals;

// Both sides run the same sync version, as the compatibility rules want.
constexpr const char* kSideProgramVersion = "1.2.3";
// Under the agent's minimum, since nothing here lives for hours.
constexpr Duration kSideTokenTTL = std::chrono::hours(3);
// Bounds the wait for the first master that both leads and listens, not for each master in turn.
constexpr Duration kSideStartBound = std::chrono::seconds(60);

}  // namespace

// Names only the two send constructors, so the receive ones keep their default values. Each entry
// turns the worker's cluster handle into the service type the task needs before it builds the
// task.
syncworker::TaskWorkerConstructors SendingTasks() {
  return {.NewSendShardWorker =
              [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster, syncworker::MessageQueuePtr remoteMQ,
                 server::StatusAPI& statuses, syncworker::PublisherPtr publisher) {
                // The callback moves the captured arguments out, so it is good for a single call,
                // and it captures by reference, so it must run before this lambda returns.
                return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
                  // The shard sender takes the service itself, by dereference, where the other
                  // three tasks are handed the pointer.
                  return shard::NewSendShardWorker(std::move(c), *service, std::move(remoteMQ), statuses,
                                                   std::move(publisher));
                });
              },
          .NewSendInventoryWorker =
              [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster, std::shared_ptr<syncapi::API> master,
                 syncworker::PublisherPtr publisher) {
                return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
                  return inventory::NewSendInventoryWorker(std::move(c), std::move(service), std::move(master),
                                                           std::move(publisher));
                });
              }};
}

// Starts from the sending table and fills in the two receive constructors, so a change to a send
// task reaches both tables.
syncworker::TaskWorkerConstructors AllTasks() {
  syncworker::TaskWorkerConstructors tasks = SendingTasks();
  tasks.NewReceiveShardWorker = [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster,
                                   syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& statuses,
                                   syncworker::PublisherPtr publisher) {
    return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
      return shard::NewReceiveShardWorker(std::move(c), std::move(service), std::move(remoteMQ), statuses,
                                          std::move(publisher));
    });
  };
  tasks.NewReceiveInventoryWorker = [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster,
                                       server::StatusAPI& statuses, syncworker::MessageQueuePtr remoteMQ,
                                       std::shared_ptr<syncapi::API> master, int64_t minReplicationFactor,
                                       int64_t maxReplicationFactor) {
    return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
      return inventory::NewReceiveInventoryWorker(std::move(c), std::move(service), statuses, std::move(remoteMQ),
                                                  std::move(master), minReplicationFactor, maxReplicationFactor);
    });
  };
  return tasks;
}

// Replaces the shard set before, so one shard at a time is refused. The count of refusals carries
// on.
void ShardCancellationRefusal::Set(std::string database, std::string collection, int64_t shardIndex) {
  std::lock_guard lock(mu_);
  shard_.emplace(std::move(database), std::move(collection), shardIndex);
}

// Gives an error for the chosen shard and nullopt for others. After Set("shop", "orders", 2), a
// call for index 1 passes and is not counted, while one for index 2 is counted and refused. The
// choice stays in place, so each retry is refused and counted too.
std::optional<Error> ShardCancellationRefusal::Refuse(const std::string& database, const std::string& collection,
                                                      int64_t shardIndex) {
  {
    std::lock_guard lock(mu_);
    // An empty optional differs from every tuple, so nothing is refused before the first Set.
    if (shard_ != std::tuple(database, collection, shardIndex)) return std::nullopt;
  }
  ++count_;
  return errors::WithMessage(syncapi::PreconditionFailedError(), "the test refuses to stop sending this shard");
}

// The side's master API, whose shard cancellation the test may have
// refused; every other operation is the master's own.
class ClusterSide::masterAPIWithRefusal final : public syncmaster::masterAPI {
 public:
  masterAPIWithRefusal(syncmaster::masterAPIDependencies deps, ShardCancellationRefusal& refusal)
      : masterAPI(std::move(deps)), refusal_(refusal) {}

  corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                     const std::string& dbName, const std::string& colName,
                                                     int64_t shardIndex) override {
    // Asked before the base class, so a refused cancellation changes nothing in the master. The
    // remote ID plays no part in the match: the shard is refused whoever asks.
    if (auto refused = refusal_.Refuse(dbName, colName, shardIndex)) return Fail(*refused);
    return masterAPI::CancelOutgoingSynchronizeShard(ctx, remoteID, dbName, colName, shardIndex);
  }

 private:
  // Belongs to the side and is shared by its masters, so the refusal holds whichever of them
  // answers. It must outlive this API.
  ShardCancellationRefusal& refusal_;
};

// One master of the side with what it runs on: its service of the
// cluster and its local queue, as the agent makes them, served as the
// agent serves it, over plain HTTP.
class ClusterSide::masterStack {
 public:
  // Returns as soon as the threads are started, without waiting for leadership, so that several
  // masters can come up together. The caller does the waiting. Throws std::runtime_error if a part
  // cannot be made.
  masterStack(const ClusterSideOptions& options, const std::string& masterSecret, fakecluster::Cluster& cluster,
              std::string endpoint, const syncapi::WorkerConfiguration& workers, ShardCancellationRefusal& refusal)
      : endpoint_(std::move(endpoint)) {
    const std::string& name = options.name;
    clusterConfig_ = std::make_shared<cluster::MasterConfig>(cluster.endpoints(), cluster.jwt_secret(), "", endpoint_,
                                                             cluster::DefaultMaxDocumentSize);
    const auto clusterLog = options.logs->MustGetLogger("cluster");
    auto service = cluster::Cluster::NewCluster(clusterConfig_,
                                                {.auth = clusterLog, .update = clusterLog, .loggerEvents = clusterLog});
    if (!service) throw std::runtime_error(name + ": cluster service: " + service.error().Message());
    clusterService_ = std::move(*service);
    auto queue = direct::NewDirectMessageQueueLocal(
        {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *options.logs, RealClock(),
        [] { return Result<uint64_t>(uint64_t{1} << 30); });
    if (!queue) throw std::runtime_error(name + ": queue: " + queue.error().Message());
    queue_ = std::move(*queue);
    // The secret and the channel prefix come from the side, not from the single master, so all
    // masters of a side use the same ones. The cluster service and the queue are passed as plain
    // pointers and stay owned by this stack.
    auto served = syncmaster::NewServedMaster(
        {.LogService = options.logs,
         .Cluster = clusterService_.get(),
         .LocalMQ = queue_.get(),
         .LocalAPI = [&refusal](syncmaster::masterAPIDependencies deps) -> std::unique_ptr<syncmaster::masterAPI> {
           return std::make_unique<masterAPIWithRefusal>(std::move(deps), refusal);
         }},
        {.DisableTLS = true,
         .ProgramVersion = kSideProgramVersion,
         .ServerEndpoint = endpoint_,
         .MasterJWTSecret = masterSecret,
         .WorkerConfiguration = workers,
         .ChannelPrefix = name + "-",
         .WorkerCertValidFor = 24h,
         .DirectMQTokenTTL = kSideTokenTTL,
         .IncomingSyncDisallowed = !options.incomingSyncAllowed},
        // A target's masters, as the platform's, admit no caller for the
        // want of TLS: a peer needs a credential of its own there.
        {.DisableTLS = true,
         .InProcessOnlyWithoutTLS = options.incomingSyncAllowed,
         .Address = endpoint_.substr(std::string_view("http://").size())});
    if (!served) throw std::runtime_error(name + ": master: " + served.error().Message());
    served_ = std::move(*served);
    // Started last, so a failure above throws before any thread exists.
    clusterServiceThread_ = std::jthread([this] { (void)clusterService_->Run(running_.ctx(), false); });
    masterThread_ = std::jthread([this] { (void)served_->Run(running_.ctx()); });
  }

  const std::string& Endpoint() const { return endpoint_; }
  syncmaster::SyncMaster& Master() { return served_->Master(); }
  // Leading is not enough for a client or worker, which also needs the socket to be open.
  bool LeadsAndServes() const { return served_->Master().IsLeaderRunning() && served_->Listening(); }

 private:
  const std::string endpoint_;
  std::shared_ptr<cluster::MasterConfig> clusterConfig_;
  // This service and the queue are declared before served_, so they are destroyed after the master
  // that points to them.
  std::unique_ptr<cluster::Cluster> clusterService_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::unique_ptr<syncmaster::ServedMaster> served_;
  // Ended in the reverse order of their start, also when the constructor
  // fails: the master with its server and cluster service.
  ScopedContext running_{WithCancel(Background())};
  std::jthread clusterServiceThread_;
  std::jthread masterThread_;
  // Being the last member, it is destroyed first and cancels the context before the two jthreads
  // join. Declared any earlier than them, it would run too late, and the joins would wait on loops
  // nobody had told to end.
  utils::Defer<std::function<void()>> stopRunning_{[this] { running_.cancel()(); }};
};

// Returns with a leading master and a worker object in place, or throws std::runtime_error. On a
// throw the masters already made are destroyed as members and stop their own threads, so no cancel
// is needed here.
ClusterSide::ClusterSide(ClusterSideOptions options)
    : options_(std::move(options)), masterSecret_(options_.name + "-master-secret") {
  fakecluster::ClusterOptions clusterOptions;
  clusterOptions.coordinators = options_.coordinators;
  clusterOptions.agents = options_.agents;
  clusterOptions.dbservers = options_.dbservers;
  // Cluster and masters get different secrets: a side named "a" has "a-cluster-secret" and
  // "a-master-secret".
  clusterOptions.jwt_secret = options_.name + "-cluster-secret";
  clusterOptions.agency_poll_wait = 200ms;
  auto started = fakecluster::Cluster::Start(clusterOptions);
  if (!started) throw std::runtime_error(options_.name + ": simulated cluster: " + started.error().Message());
  cluster_ = std::move(*started);

  std::vector<std::string> endpoints;
  // All the ports are chosen before the first master is made, because every master tells its
  // workers the queue endpoints of all of them.
  for (int i = 0; i < options_.masters; ++i) {
    endpoints.push_back(fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort()));
  }
  // What every worker of a master is told: the cluster, and the masters'
  // queues.
  syncapi::WorkerConfiguration workers;
  workers.Cluster.Endpoints = cluster_->endpoints();
  workers.Cluster.JWTSecret = clusterOptions.jwt_secret;
  workers.Cluster.MaxDocumentSize = cluster::DefaultMaxDocumentSize;
  workers.Cluster.MinReplicationFactor = 1;
  workers.Cluster.MaxReplicationFactor = options_.dbservers;
  workers.Cluster.ExcludeRootUser = options_.excludeRootUser;
  workers.MessageQueue.Endpoints = syncapi::Endpoint{endpoints};
  for (const auto& endpoint : endpoints) {
    masters_.push_back(std::make_unique<masterStack>(options_, masterSecret_, *cluster_, endpoint, workers, refusal_));
  }
  // One leader is enough. With three masters the other two may still be starting when the
  // constructor goes on.
  if (!testutil::Eventually(
          [&] { return std::ranges::any_of(masters_, [](const auto& m) { return m->LeadsAndServes(); }); },
          kSideStartBound)) {
    throw std::runtime_error(options_.name + ": no master leads");
  }
  // The client knows every master's endpoint, not just the leader's, since a test may stop any of
  // them.
  auto client =
      syncapi::NewCorvaneSyncClient(syncapi::Endpoint{endpoints}, true, false, nullptr, {.JWTSecret = masterSecret_});
  if (!client) throw std::runtime_error(options_.name + ": client: " + client.error().Message());
  client_ = std::move(*client);

  // Comes last because startWorker reads the master endpoints from client_.
  startWorker(shardpair::FreeWorkerEndpoint());
}

// Defined here because masterStack is complete only in this file, and destroying the masters needs
// the full type.
ClusterSide::~ClusterSide() = default;

// An index past the end throws std::out_of_range. A stopped master's slot is null, so it must not
// be asked for here.
syncmaster::SyncMaster& ClusterSide::Master(size_t i) { return masters_.at(i)->Master(); }

// The string lives in the master's stack: copy it if it is needed after StopMaster.
const std::string& ClusterSide::MasterEndpoint(size_t i) const { return masters_.at(i)->Endpoint(); }

// Empties the slot but keeps it, so the other indexes hold: after StopMaster(0), Master(1) is
// still the same master. The call returns once the master's threads have joined, and repeating it
// does nothing.
void ClusterSide::StopMaster(size_t i) { masters_.at(i).reset(); }

void ClusterSide::RestartWorker() {
  // Copied, since the worker that gave it is destroyed on the next line. The old worker goes
  // before the new one is made, because both use the same endpoint.
  const std::string endpoint = worker_->Endpoint();
  worker_.reset();
  startWorker(endpoint);
}

// Needs client_ to be set. Endpoint synchronization is turned on only with more than one master:
// one gives false, two give true.
void ClusterSide::startWorker(const std::string& endpoint) {
  worker_ = std::make_unique<shardpair::ClusterWorker>(
      shardpair::ClusterWorkerOptions{.name = options_.name + "-worker",
                                      .masterEndpoint = client_->Endpoint(),
                                      .masterJWTSecret = masterSecret_,
                                      .myEndpoint = endpoint,
                                      .synchronizeMasterEndpoints = options_.masters > 1,
                                      .logs = options_.logs,
                                      .tasks = options_.tasks});
}

}  // namespace corvanesync::twoclusters
