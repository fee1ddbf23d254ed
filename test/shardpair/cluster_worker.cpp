#include "shardpair/cluster_worker.h"

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "cluster/service/config.h"
#include "master/worker_cluster.h"
#include "queue/direct/local.h"
#include "queue/direct/remote.h"
#include "queue/publisher_log.h"

namespace corvanesync::shardpair {

std::string FreeWorkerEndpoint() { return fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort()); }

ClusterWorker::ClusterWorker(ClusterWorkerOptions options) : options_(std::move(options)) {
  auto worker =
      syncworker::NewSyncWorker(dependencies(), {.MasterEndpoint = options_.masterEndpoint,
                                                 .SynchronizeMasterEndpoints = options_.synchronizeMasterEndpoints,
                                                 .MasterJWTSecret = options_.masterJWTSecret,
                                                 .MyEndpoint = options_.myEndpoint});
  if (!worker) throw std::runtime_error(options_.name + ": " + worker.error().Message());
  worker_ = std::move(*worker);
  workerThread_ = std::jthread([this] {
    if (Status st = worker_->Run(workerStop_.ctx()); !st)
      ADD_FAILURE() << options_.name << ": " << st.error().Message();
  });
  // Registration may answer before the worker enters its running phase,
  // and until then its API answers 503 to the tasks the test starts.
  if (!testutil::Eventually(
          [&] {
            const server::Server* served = served_.load();
            return worker_->ServerID() != 0 && served && !served->Address().empty() && worker_->Health(Background());
          },
          std::chrono::seconds(30))) {
    throw std::runtime_error(options_.name + " did not register and run");
  }
}

ClusterWorker::~ClusterWorker() {
  workerStop_.cancel()();
  if (workerThread_.joinable()) workerThread_.join();
  serverStop_.cancel()();
  if (serverThread_.joinable()) serverThread_.join();
  serviceStop_.cancel()();
  if (serviceThread_.joinable()) serviceThread_.join();
}

syncworker::SyncWorkerDependencies ClusterWorker::dependencies() {
  const auto& logs = options_.logs;
  return {
      .LogService = logs,
      .PublisherLog = queue::NewNullPublisherLog(),
      .StartHTTPServer = [this](syncworker::SyncWorker& w, const syncapi::WorkerConfiguration&,
                                const std::string& token) { startHTTPServer(w, token); },
      .CreateLocalMessageQueue = [logs]() -> Result<syncworker::MessageQueuePtr> {
        return CS_TRY(direct::NewDirectMessageQueueLocal(
            {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs, RealClock(),
            [] { return Result<uint64_t>(uint64_t{1} << 30); }));
      },
      .CreateRemoteMessageQueue = [logs](const Context& ctx, const syncapi::WorkerConfiguration& c,
                                         syncapi::Cacher& cache) -> Result<syncworker::MessageQueuePtr> {
        return direct::NewDirectMessageQueueRemote(
            ctx, *logs, cache,
            {.MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(c.MessageQueue.Endpoints, false),
             .Authentication = c.MessageQueue.Authentication});
      },
      .CreateClusterService = [this](const syncapi::WorkerConfiguration& c) { return createClusterService(c); },
      .TaskWorkers = options_.tasks,
  };
}

Result<syncworker::ClusterPtr> ClusterWorker::createClusterService(const syncapi::WorkerConfiguration& config) {
  // A second configuration (after a failed start) keeps the running service.
  if (service_) return syncmaster::NewWorkerCluster(service_);
  auto log = options_.logs->MustGetLogger("cluster");
  auto created = CS_TRY(cluster::Cluster::NewCluster(
      std::make_shared<cluster::WorkerConfig>(config.Cluster.Endpoints.value_or(std::vector<std::string>{}),
                                              config.Cluster.JWTSecret, options_.myEndpoint,
                                              config.Cluster.MaxDocumentSize, config.Cluster.CACertificate),
      {.auth = log, .update = log, .loggerEvents = log}));
  service_ = std::move(created);
  serviceThread_ = std::jthread([this] { (void)service_->Run(serviceStop_.ctx(), true); });
  return syncmaster::NewWorkerCluster(service_);
}

Status ClusterWorker::AwaitShardLeader(const std::string& database, const std::string& collection, int shardIndex,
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

void ClusterWorker::startHTTPServer(syncworker::SyncWorker& worker, const std::string& token) {
  if (server_) return;
  server_ = server::NewServer({.LogService = options_.logs, .Worker = &worker},
                              {.DisableTLS = true,
                               .Address = options_.myEndpoint.substr(std::string_view("http://").size()),
                               .Role = syncapi::RoleWorker,
                               .BearerToken = token});
  serverThread_ = std::jthread([this] {
    if (Status st = server_->Run(serverStop_.ctx()); !st)
      ADD_FAILURE() << options_.name << ": " << st.error().Message();
  });
  served_.store(server_.get());
}

}  // namespace corvanesync::shardpair
