#include "shardpair/shard_pair.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "cluster/service/config.h"
#include "queue/direct/remote.h"
#include "queue/publisher_log.h"
#include "syncapi/errors.h"
#include "tasks/shard/receive_shard_worker.h"
#include "tasks/shard/send_shard_worker.h"

namespace corvanesync::shardpair {

namespace {

constexpr int64_t kMaxDocumentSize = int64_t{16} << 20;

// The worker's view of its cluster service: the JWT secret the master may
// replace is the one the service's requests are signed with.
class serviceCluster final : public syncworker::Cluster {
 public:
  explicit serviceCluster(std::shared_ptr<cluster::Cluster> service) : service_(std::move(service)) {}
  void SetJWTSecret(const std::string& secret) override { service_->Config->SetJWTSecret(secret); }
  std::string GetJWTSecret() const override { return service_->Config->GetJWTSecret(); }
  const std::shared_ptr<cluster::Cluster>& Service() const { return service_; }

 private:
  const std::shared_ptr<cluster::Cluster> service_;
};

std::shared_ptr<cluster::Cluster> ServiceOf(const syncworker::ClusterPtr& c) {
  return static_cast<const serviceCluster&>(*c).Service();
}

}  // namespace

ShardTaskConstructors RealShardTasks() {
  return {.send =
              [](syncapi::CommonConfig c, std::shared_ptr<cluster::Cluster> cluster,
                 syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& status, syncworker::PublisherPtr publisher) {
                return shard::NewSendShardWorker(std::move(c), *cluster, std::move(remoteMQ), status,
                                                 std::move(publisher));
              },
          .receive = shard::NewReceiveShardWorker};
}

PairSide::PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID,
                   ShardTaskConstructors tasks, int dbservers)
    : workerID_(workerID),
      // The worker must know where it is served before its server starts:
      // a port nothing listens on now, bound when the worker is configured.
      myEndpoint_(fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort())),
      logs_(logging::NewService("info", {.Stderr = std::getenv("PAIR_LOGS") != nullptr}).value()) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = dbservers;
  opts.jwt_secret = workerID + "-cluster-secret";
  opts.agency_poll_wait = std::chrono::milliseconds(200);
  auto started = fakecluster::Cluster::Start(opts);
  if (!started) throw std::runtime_error("simulated cluster: " + started.error().Message());
  cluster_ = std::move(*started);

  syncapi::WorkerConfiguration config;
  config.Cluster.Endpoints = cluster_->endpoints();
  config.Cluster.JWTSecret = opts.jwt_secret;
  config.Cluster.MaxDocumentSize = kMaxDocumentSize;
  config.MessageQueue.Endpoints = syncapi::Endpoint{master.Endpoint()};
  config.MessageQueue.Authentication.ClientToken = workerID + "-queue-token";
  master.AddClientToken(config.MessageQueue.Authentication.ClientToken, std::chrono::hours(6));
  master.Workers().SetConfigurationFor(myEndpoint_, config);
  master.Workers().SetIdentityFor(myEndpoint_, workerID, serverID);

  auto worker =
      syncworker::NewSyncWorker(dependencies(std::move(tasks)), {.MasterEndpoint = syncapi::Endpoint{master.Endpoint()},
                                                                 .MasterJWTSecret = fakemaster::FakeMaster::kJWTSecret,
                                                                 .MyEndpoint = myEndpoint_});
  if (!worker) throw std::runtime_error("worker: " + worker.error().Message());
  worker_ = std::move(*worker);
  workerThread_ = std::jthread([this] {
    if (Status st = worker_->Run(workerStop_.ctx()); !st) ADD_FAILURE() << workerID_ << ": " << st.error().Message();
  });
  if (!testutil::Eventually(
          [&] {
            const server::Server* served = served_.load();
            return worker_->ServerID() != 0 && served && !served->Address().empty();
          },
          std::chrono::seconds(30))) {
    throw std::runtime_error(workerID + " did not register");
  }
}

PairSide::~PairSide() {
  workerStop_.cancel()();
  if (workerThread_.joinable()) workerThread_.join();
  serverStop_.cancel()();
  if (serverThread_.joinable()) serverThread_.join();
  serviceStop_.cancel()();
  if (serviceThread_.joinable()) serviceThread_.join();
}

syncworker::SyncWorkerDependencies PairSide::dependencies(ShardTaskConstructors tasks) {
  // Both shard task types are made the same way, from the side's service.
  auto adapt = [](ShardTaskConstructor make) {
    return [make = std::move(make)](syncapi::CommonConfig c, syncworker::ClusterPtr cluster,
                                    syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& statuses,
                                    syncworker::PublisherPtr publisher) {
      return make(std::move(c), ServiceOf(cluster), std::move(remoteMQ), statuses, std::move(publisher));
    };
  };
  return {
      .LogService = logs_,
      .PublisherLog = queue::NewNullPublisherLog(),
      .StartHTTPServer = [this](syncworker::SyncWorker& w, const syncapi::WorkerConfiguration&,
                                const std::string& token) { startHTTPServer(w, token); },
      .CreateLocalMessageQueue = [this]() -> Result<syncworker::MessageQueuePtr> {
        return CS_TRY(direct::NewDirectMessageQueueLocal(
            {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, RealClock(),
            [] { return Result<uint64_t>(uint64_t{1} << 30); }));
      },
      .CreateRemoteMessageQueue = [this](const Context& ctx, const syncapi::WorkerConfiguration& c,
                                         syncapi::Cacher& cache) -> Result<syncworker::MessageQueuePtr> {
        return direct::NewDirectMessageQueueRemote(
            ctx, *logs_, cache,
            {.MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(c.MessageQueue.Endpoints, false),
             .Authentication = c.MessageQueue.Authentication});
      },
      .CreateClusterService = [this](const syncapi::WorkerConfiguration& c) { return createClusterService(c); },
      .TaskWorkers = {.NewSendShardWorker = adapt(std::move(tasks.send)),
                      .NewReceiveShardWorker = adapt(std::move(tasks.receive))},
  };
}

Result<syncworker::ClusterPtr> PairSide::createClusterService(const syncapi::WorkerConfiguration& config) {
  // A second configuration (after a failed start) keeps the running service.
  if (service_) return syncworker::ClusterPtr(std::make_shared<serviceCluster>(service_));
  auto log = logs_->MustGetLogger("cluster");
  auto created = CS_TRY(cluster::Cluster::NewCluster(
      std::make_shared<cluster::WorkerConfig>(config.Cluster.Endpoints.value_or(std::vector<std::string>{}),
                                              config.Cluster.JWTSecret, myEndpoint_, config.Cluster.MaxDocumentSize),
      {.auth = log, .update = log, .loggerEvents = log}));
  service_ = std::move(created);
  serviceThread_ = std::jthread([this] { (void)service_->Run(serviceStop_.ctx(), true); });
  return syncworker::ClusterPtr(std::make_shared<serviceCluster>(service_));
}

Status PairSide::AwaitShardLeader(const std::string& database, const std::string& collection, int shardIndex,
                                  Duration bound) {
  const syncapi::TaskType probe = "shard-pair-probe";
  auto& monitor = service_->GetInventoryMonitorRegisterer();
  const auto index = static_cast<uint16_t>(shardIndex);
  auto channels = CS_TRY(monitor.Register(probe, database, collection, index, false));
  const utils::Defer unregister([&] { monitor.Unregister(probe, database, collection, index); });
  const ScopedContext wait{WithTimeout(Background(), bound)};
  for (;;) {
    auto value = CS_TRY(channels.shard->Receive(wait.ctx()));
    if (!value) return Fail(errors::New("the inventory monitor closed the shard channel"));
    if (!value->serverID.empty() && value->DBServerClient) return Ok();
  }
}

void PairSide::startHTTPServer(syncworker::SyncWorker& worker, const std::string& token) {
  if (server_) return;
  server_ = server::NewServer({.LogService = logs_, .Worker = &worker},
                              {.DisableTLS = true,
                               .Address = myEndpoint_.substr(std::string_view("http://").size()),
                               .Role = syncapi::RoleWorker,
                               .BearerToken = token});
  serverThread_ = std::jthread([this] {
    if (Status st = server_->Run(serverStop_.ctx()); !st) ADD_FAILURE() << workerID_ << ": " << st.error().Message();
  });
  served_.store(server_.get());
}

ShardPair::ShardPair(ShardTaskConstructors tasks)
    : source_(std::make_unique<PairSide>(master_, "worker-source", 1, tasks)),
      target_(std::make_unique<PairSide>(master_, "worker-target", 2, tasks)) {}

Status ShardPair::AwaitShardLeaders(const std::string& database, const std::string& collection, int shardIndex,
                                    Duration bound) {
  CS_CHECK(source_->AwaitShardLeader(database, collection, shardIndex, bound));
  return target_->AwaitShardLeader(database, collection, shardIndex, bound);
}

Status ShardPair::StartShardTasks(const std::string& database, const std::string& collection, int shardIndex) {
  const syncapi::TaskChannels channels{.Data = fmt::format("data-{}-{}-{}", database, collection, shardIndex),
                                       .Control = fmt::format("control-{}-{}-{}", database, collection, shardIndex)};
  auto task = [&](const char* id, const syncapi::TaskType& type, const PairSide& side) {
    return syncapi::TaskInfo{.ID = id,
                             .Task = {.Type = type,
                                      .Channels = channels,
                                      .TargetID = kTargetID,
                                      .Database = database,
                                      .Collection = collection,
                                      .ShardIndex = shardIndex},
                             .Assignment = {.WorkerID = side.WorkerID(), .CreatedAt = {}, .Counter = 1}};
  };
  return master_.AssignTasks(Background(), {task(kReceiveTaskID, syncapi::TaskTypeReceiveShard, *target_),
                                            task(kSendTaskID, syncapi::TaskTypeSendShard, *source_)});
}

}  // namespace corvanesync::shardpair
