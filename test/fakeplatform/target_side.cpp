#include "fakeplatform/target_side.h"

#include <mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/os/append_file.h"
#include "base/os/loopback_port.h"
#include "base/os/platform.h"
#include "base/runtime/error_group.h"
#include "base/utils/random_text.h"
#include "base/version/version.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "master/served_master.h"
#include "master/worker_cluster.h"
#include "queue/direct/local.h"
#include "queue/direct/remote.h"
#include "queue/publisher_log.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/server.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/shard/receive_shard_worker.h"
#include "worker/worker.h"

namespace corvanesync::fakeplatform {
namespace {

// The queues' budget, whatever the machine has: the platform's side shares
// the test's process.
constexpr uint64_t kTargetQueueMemory = uint64_t{1} << 30;
constexpr int kTargetQueueUsagePercentage = 25;
constexpr size_t kTargetMasterSecretLength = 20;
// The replication factors the deployment accepts for new collections.
constexpr int64_t kTargetMinReplicationFactor = 1;
constexpr int64_t kTargetMaxReplicationFactor = 10;

Result<std::shared_ptr<direct::DirectLocalMQ>> targetLocalQueue(logging::Service& logs) {
  return direct::NewDirectMessageQueueLocal(
      {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = kTargetQueueUsagePercentage}, logs,
      RealClock(), [] { return Result<uint64_t>(kTargetQueueMemory); });
}

cluster::Cluster::Loggers targetClusterLoggers(logging::Service& logs) {
  return {.auth = logs.MustGetLogger("cluster.auth"),
          .update = logs.MustGetLogger("cluster.update"),
          .loggerEvents = logs.MustGetLogger("cluster.logger-events")};
}

// Appends each line to the log file, or drops it without one.
class targetLogWriter final : public logging::Writer {
 public:
  explicit targetLogWriter(std::unique_ptr<os::AppendFile> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override {
    if (file_) (void)file_->Write(std::span<const std::string_view>(&line, 1));
  }

 private:
  const std::unique_ptr<os::AppendFile> file_;
};

// The target side's loggers, at level info, into its own log file. Not
// logging::NewService: with a log file that points the process's standard
// error at it, and the target side shares its process with the test or the
// simulated platform, whose own messages go there.
class targetLogService final : public logging::Service {
 public:
  explicit targetLogService(std::shared_ptr<logging::Writer> writer)
      : root_(logging::NewLogger({logging::Output{.writer = std::move(writer), .format = logging::Format::kConsole}})
                  .AtLevel(logging::Level::kInfo)) {}
  logging::Logger GetRootLogger() override { return root_; }
  logging::Logger MustGetLogger(std::string_view component) override {
    return root_.With().Str("component", component).Build();
  }
  void MustSetLevel(std::string_view, std::string_view) override {}
  Status RotateLogFiles() override { return Ok(); }

 private:
  const logging::Logger root_;
};

Result<std::shared_ptr<logging::Service>> targetLogs(const std::string& logFile) {
  std::unique_ptr<os::AppendFile> file;
  if (!logFile.empty()) file = CS_TRY(os::AppendFile::Open(logFile, false));
  return std::shared_ptr<logging::Service>(
      std::make_shared<targetLogService>(std::make_shared<targetLogWriter>(std::move(file))));
}

// The target of a synchronization only receives.
syncworker::TaskWorkerConstructors targetReceivingTaskWorkers() {
  return {.NewReceiveShardWorker =
              [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster, syncworker::MessageQueuePtr remoteMQ,
                 server::StatusAPI& statuses, syncworker::PublisherPtr publisher) {
                return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
                  return shard::NewReceiveShardWorker(std::move(c), std::move(service), std::move(remoteMQ), statuses,
                                                      std::move(publisher));
                });
              },
          .NewReceiveInventoryWorker =
              [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster, server::StatusAPI& statuses,
                 syncworker::MessageQueuePtr remoteMQ, std::shared_ptr<syncapi::API> master,
                 int64_t minReplicationFactor, int64_t maxReplicationFactor) {
                return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
                  return inventory::NewReceiveInventoryWorker(std::move(c), std::move(service), statuses,
                                                              std::move(remoteMQ), std::move(master),
                                                              minReplicationFactor, maxReplicationFactor);
                });
              }};
}

}  // namespace

struct TargetSide::Impl {
  std::shared_ptr<logging::Service> logs;
  std::string masterSecret = utils::RandomAlphanumeric(kTargetMasterSecretLength);
  std::string masterEndpoint;
  std::string workerEndpoint;

  // Members are destroyed bottom-up: the groups (which join every
  // service) first, then the servers before what they serve, the master
  // before the cluster service and queue it runs on.
  std::shared_ptr<cluster::Cluster> masterCluster;
  std::shared_ptr<direct::DirectLocalMQ> masterQueue;
  std::unique_ptr<syncmaster::ServedMaster> master;
  std::unique_ptr<syncworker::SyncWorker> worker;
  std::unique_ptr<server::Server> workerServer;  // made once the master configured the worker
  std::shared_ptr<syncapi::MasterAPI> client;

  mutable std::mutex mu;
  Error failure;  // guarded by mu

  // The master's services and the worker's run apart: the worker ends
  // first, so that it withdraws its registration from a master that still
  // answers instead of retrying against one that is gone.
  struct Services {
    ScopedContext running{WithCancel(Background())};
    ErrorGroup group{running.ctx()};
    void End() {
      running.cancel()();
      (void)group.Wait();
    }
  };
  Services masterServices;
  Services workerServices;

  // Runs `member` among `services`, keeping the first error that is not
  // their own end.
  void Go(Services& services, std::function<Status(const Context&)> member) {
    services.group.Go([this, member = std::move(member)](const Context& c) {
      Status st = member(c);
      if (!st && !c.Err()) {
        std::lock_guard lock(mu);
        if (!failure) failure = st.error();
      }
      return st;
    });
  }

  Status StartMaster(const fakecluster::Cluster& cluster) {
    masterCluster = CS_TRY(cluster::Cluster::NewCluster(
        std::make_shared<cluster::MasterConfig>(cluster.endpoints(), cluster.jwt_secret(), "", masterEndpoint,
                                                cluster::DefaultMaxDocumentSize),
        targetClusterLoggers(*logs)));
    masterQueue = CS_TRY(targetLocalQueue(*logs));
    syncapi::WorkerConfiguration workers;
    workers.Cluster.Endpoints = cluster.endpoints();
    workers.Cluster.JWTSecret = cluster.jwt_secret();
    workers.Cluster.MaxDocumentSize = cluster::DefaultMaxDocumentSize;
    workers.Cluster.MinReplicationFactor = kTargetMinReplicationFactor;
    workers.Cluster.MaxReplicationFactor = kTargetMaxReplicationFactor;
    // As the agent's side is: the deployment's root user is its own, kept
    // out of the synchronization and of the checksums.
    workers.Cluster.ExcludeRootUser = true;
    master = CS_TRY(
        syncmaster::NewServedMaster({.LogService = logs, .Cluster = masterCluster.get(), .LocalMQ = masterQueue.get()},
                                    {.DisableTLS = true,
                                     .ProgramVersion = version::ExtractSyncVersion(),
                                     .ServerEndpoint = masterEndpoint,
                                     .MasterJWTSecret = masterSecret,
                                     .WorkerConfiguration = workers,
                                     .ChannelPrefix = "platform.",
                                     .DirectMQTokenTTL = std::chrono::hours(6),
                                     // The source's masters announce endpoints on the agent's host;
                                     // the platform keeps to the forwarder it was given.
                                     .UseFixedSourceEndpoints = true},
                                    {.DisableTLS = true,
                                     .Address = masterEndpoint.substr(std::string_view("http://").size()),
                                     .ProjectVersion = version::ExtractSyncVersion(),
                                     .ProjectBuild = std::string(version::Build())}));
    client = CS_TRY(syncapi::NewCorvaneSyncClient(syncapi::Endpoint{masterEndpoint}, true, false, nullptr,
                                                  {.JWTSecret = masterSecret}))
                 ->Master();
    Go(masterServices, [c = masterCluster](const Context& ctx) { return c->Run(ctx, false); });
    Go(masterServices, [m = master.get()](const Context& ctx) { return m->Run(ctx); });
    return Ok();
  }

  syncworker::SyncWorkerDependencies WorkerDependencies() {
    return {
        .LogService = logs,
        .PublisherLog = queue::NewNullPublisherLog(),
        .StartHTTPServer =
            [this](syncworker::SyncWorker& served, const syncapi::WorkerConfiguration&, const std::string& token) {
              workerServer = server::NewServer({.LogService = logs, .Worker = &served},
                                               {.DisableTLS = true,
                                                .Address = workerEndpoint.substr(std::string_view("http://").size()),
                                                .ProjectVersion = version::ExtractSyncVersion(),
                                                .ProjectBuild = std::string(version::Build()),
                                                .Role = syncapi::RoleWorker,
                                                .JWTSecret = masterSecret,
                                                .BearerToken = token});
              Go(workerServices, [s = workerServer.get()](const Context& ctx) { return s->Run(ctx); });
            },
        .CreateLocalMessageQueue = [this]() -> Result<syncworker::MessageQueuePtr> { return targetLocalQueue(*logs); },
        .CreateRemoteMessageQueue = [this](const Context& ctx, const syncapi::WorkerConfiguration& config,
                                           syncapi::Cacher& cache) -> Result<syncworker::MessageQueuePtr> {
          // The source's queue, too, is reached where the platform was
          // told, not where the agent's masters say they are.
          return direct::NewDirectMessageQueueRemote(
              ctx, *logs, cache,
              {.MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(config.MessageQueue.Endpoints, true),
               .Authentication = config.MessageQueue.Authentication});
        },
        .CreateClusterService = [this](const syncapi::WorkerConfiguration& config) -> Result<syncworker::ClusterPtr> {
          std::shared_ptr<cluster::Cluster> service = CS_TRY(cluster::Cluster::NewCluster(
              std::make_shared<cluster::WorkerConfig>(config.Cluster.Endpoints.value_or(std::vector<std::string>{}),
                                                      config.Cluster.JWTSecret, workerEndpoint,
                                                      config.Cluster.MaxDocumentSize, config.Cluster.CACertificate),
              targetClusterLoggers(*logs)));
          Go(workerServices, [service](const Context& ctx) { return service->Run(ctx, true); });
          return syncmaster::NewWorkerCluster(std::move(service));
        },
        .TaskWorkers = targetReceivingTaskWorkers(),
    };
  }

  Status StartWorker() {
    worker =
        CS_TRY(syncworker::NewSyncWorker(WorkerDependencies(), {.MasterEndpoint = syncapi::Endpoint{masterEndpoint},
                                                                .MasterJWTSecret = masterSecret,
                                                                .MyEndpoint = workerEndpoint}));
    Go(workerServices, [w = worker.get()](const Context& ctx) { return w->Run(ctx); });
    return Ok();
  }
};

Result<std::unique_ptr<TargetSide>> TargetSide::Start(const fakecluster::Cluster& cluster, TargetSideOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->logs = CS_TRY(targetLogs(options.LogFile));
  // The URLs must be known before the servers start (the master announces
  // its own, the worker registers with it). The ports stay held for the
  // process: one drawn and let go was taken by another test's server
  // before the worker bound it, and the side's worker ended.
  impl->masterEndpoint = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
  impl->workerEndpoint = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
  CS_CHECK_WRAP(impl->StartMaster(cluster), "the target side's sync master");
  CS_CHECK_WRAP(impl->StartWorker(), "the target side's sync worker");
  return std::unique_ptr<TargetSide>(new TargetSide(std::move(impl)));
}

TargetSide::TargetSide(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TargetSide::~TargetSide() {
  impl_->workerServices.End();
  impl_->masterServices.End();
}

std::shared_ptr<syncapi::MasterAPI> TargetSide::Master() const { return impl_->client; }

Status TargetSide::Failure() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->failure) return Fail(impl_->failure);
  return Ok();
}

}  // namespace corvanesync::fakeplatform
