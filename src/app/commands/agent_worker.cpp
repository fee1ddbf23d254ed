/*
 * Turns the embedded worker's settings into a running sync worker. StartWorkerServices resolves
 * the DB server endpoint once, builds the worker's configuration and callbacks from it, and adds
 * the worker's run to the error group. The HTTP server and the cluster service follow when the
 * worker calls back with a WorkerConfiguration, and both join the same group. The callbacks hold
 * the settings object by pointer and the group by reference, so neither may be moved or destroyed
 * while the worker can still call them.
 */
#include "app/commands/agent_worker.h"

#include <utility>

#include "app/commands/flag_checks.h"
#include "base/utils/duration.h"
#include "base/utils/host_port.h"
#include "base/version/version.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "master/worker_cluster.h"
#include "queue/direct/local.h"
#include "queue/direct/remote.h"
#include "queue/publisher_log.h"
#include "syncapi/endpoint.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/shard/send_shard_worker.h"

namespace corvanesync::cmd {
namespace {

// The agent is only ever the source of a synchronization (its master
// refuses to become a target), so its worker runs the sending tasks only.
syncworker::TaskWorkerConstructors sourceTaskWorkers() {
  return {.NewSendShardWorker =
              [](syncapi::CommonConfig c, syncworker::ClusterPtr cluster, syncworker::MessageQueuePtr remoteMQ,
                 server::StatusAPI& statuses, syncworker::PublisherPtr publisher) {
                // The lambda takes the service as auto because its type is settled by
                // WithWorkerClusterService. The shard worker gets the dereferenced service, while
                // the inventory worker below gets the pointer itself.
                return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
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

}  // namespace

Status runWorkerCommand::verifyRunFlags() {
  CS_CHECK(verifyMasterJWTSecret(service));
  if (serverMyEndpoint.empty()) return Fail(errors::New("Missing --server.endpoint"));
  // The field starts at 0, so a setting that was never filled in fails here just like a negative
  // one.
  if (maxInitialSyncTasks <= 0) {
    return Fail(errors::New("Argument --worker.max-initial-sync-tasks must be greater than 0"));
  }
  return Ok();
}

void runWorkerCommand::MustVerifyRunFlags() { MustPass(log, verifyRunFlags()); }

// Has three outcomes that callers must keep apart: an error for an endpoint that does not parse,
// an empty optional for one that is not set, and the parsed URL.
Result<std::optional<std::string>> runWorkerCommand::dbServerURL() const {
  if (service.dbServerEndpoint.empty()) return std::optional<std::string>();
  return std::optional<std::string>(
      CS_TRY_WRAP(syncapi::ParseEndpoint(service.dbServerEndpoint, true), "invalid DB server endpoint"));
}

// The worker's configuration has no optional for the DB server, so an absent one is passed as an
// empty affinity string.
syncworker::SyncWorkerConfig runWorkerCommand::syncWorkerConfig(const std::optional<std::string>& dbServer) const {
  return {.MasterEndpoint = syncapi::Endpoint(masterEndpoints),
          .SynchronizeMasterEndpoints = masterSynchronizeEndpoints,
          .MasterJWTSecret = service.masterJWTSecret,
          .MyEndpoint = serverMyEndpoint,
          .DBServerAffinity = dbServer.value_or(""),
          .MaxInitialSyncTasks = maxInitialSyncTasks,
          .DirectMQFetchMessagesTimeout = mqDirectFetchMessageTimeout};
}

// The certificate and key come from the master's configuration, so this can be called only once
// that has arrived. The address is the one to listen on; it is built from host and port and is
// independent of serverMyEndpoint, which is what the worker gives as its own endpoint.
server::ServerConfig runWorkerCommand::httpServerConfig(const syncapi::WorkerConfiguration& config,
                                                        const std::string& token) const {
  return {.DisableTLS = serverDisableTLS,
          .InProcessOnlyWithoutTLS = true,
          .Address = utils::JoinHostPort(serverHost, serverPort),
          .TLSCertificate = config.HTTPServer.Certificate,
          .TLSKey = config.HTTPServer.Key,
          .ProjectVersion = version::ExtractSyncVersion(),
          .ProjectBuild = std::string(version::Build()),
          .Role = syncapi::RoleWorker,
          .JWTSecret = service.masterJWTSecret,
          .BearerToken = token,
          .EnableMetrics = service.metricsEnabled,
          .MonitoringBearerToken = service.monitoringBearerToken,
          .Profile = service.debugProfile};
}

// Builds the callbacks but runs none of them. The DB server URL is captured by value, because the
// caller's copy is gone by the time the cluster service is created.
syncworker::SyncWorkerDependencies runWorkerCommand::dependencies(std::function<void()> cleanup, ErrorGroup& group,
                                                                  std::optional<std::string> dbServer) {
  // Owns the cleanup function from here on. The HTTP-server callback below copies this lambda, so
  // it stays usable after this method has returned.
  auto certificateExpiresSoon = [this, cleanup = std::move(cleanup)](WallTime expiry) {
    log.Info().Msgf("TLS Certificate will expire soon ({}). Restarting...",
                    utils::FormatRelativeDuration(std::chrono::duration_cast<Duration>(expiry - RealClock().Now())));
    cleanup();
  };
  return {
      .LogService = logService,
      .PublisherLog = queue::NewNullPublisherLog(),
      .StartHTTPServer =
          [this, &group, certificateExpiresSoon](syncworker::SyncWorker& served,
                                                 const syncapi::WorkerConfiguration& config, const std::string& token) {
            // The server must be stored before its run is added: the group member keeps a raw
            // pointer, so workerServer has to stay in place until that run has ended.
            workerServer = server::NewServer(
                {.LogService = logService, .Worker = &served, .TLSCertificateExpiresSoon = certificateExpiresSoon},
                httpServerConfig(config, token));
            group.Go([srv = workerServer.get()](const Context& c) { return srv->Run(c); });
            // Comes last so that whoever waits for the event finds workerServer set. It says that
            // the server exists, not that it already accepts connections, since its run has merely
            // been handed to the group.
            serverMade.Signal();
          },
      .CreateLocalMessageQueue = [this]() -> Result<syncworker::MessageQueuePtr> {
        return CS_TRY_WRAP(direct::NewDirectMessageQueueLocal({.MinimumUsageAllowed = mqDirectMinimumUsageAllowed,
                                                               .UsagePercentage = mqDirectUsagePercentage},
                                                              *logService),
                           "NewDirectMessageQueueLocal failed");
      },
      .CreateRemoteMessageQueue = [this](const Context& c, const syncapi::WorkerConfiguration& config,
                                         syncapi::Cacher& cache) -> Result<syncworker::MessageQueuePtr> {
        // The endpoints and the authentication are those of the message queue in the configuration
        // passed in, not the masterEndpoints setting, so the queue may be reached elsewhere than
        // the master.
        return CS_TRY_WRAP(
            direct::NewDirectMessageQueueRemote(c, *logService, cache,
                                                {.MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(
                                                     config.MessageQueue.Endpoints, mqUseFixedSourceEndpoints),
                                                 .Authentication = config.MessageQueue.Authentication}),
            "NewDirectMessageQueueRemote failed");
      },
      .CreateClusterService = [this, &group,
                               dbServer](const syncapi::WorkerConfiguration& config) -> Result<syncworker::ClusterPtr> {
        // A configuration without cluster endpoints yields an empty list instead of failing at
        // this point; serverMyEndpoint identifies this worker to the cluster configuration.
        auto created =
            CS_TRY_WRAP(cluster::Cluster::NewCluster(
                            std::make_shared<cluster::WorkerConfig>(
                                config.Cluster.Endpoints.value_or(std::vector<std::string>{}), config.Cluster.JWTSecret,
                                serverMyEndpoint, config.Cluster.MaxDocumentSize, config.Cluster.CACertificate),
                            {.auth = logService->MustGetLogger("cluster.auth"),
                             .update = logService->MustGetLogger("cluster.update"),
                             .loggerEvents = logService->MustGetLogger("cluster.logger-events")}),
                        "NewCluster failed");
        // Ownership becomes shared because two holders need the service: the group member that
        // runs it and the worker cluster returned to the caller. Neither can outlive it.
        std::shared_ptr<cluster::Cluster> service(std::move(created));
        // Set before the run is added to the group, so the running service does not start without
        // its local DB server.
        service->SetDBServerLocalURL(dbServer);
        group.Go([service](const Context& c) { return service->Run(c, true); });
        return syncmaster::NewWorkerCluster(std::move(service));
      },
      .TaskWorkers = sourceTaskWorkers(),
  };
}

// The order matters: the URL is needed by both the callbacks and the configuration, and the worker
// must be stored before its run starts. A fatal message ends the process, which is why the results
// are dereferenced without a further check.
void runWorkerCommand::StartWorkerServices(std::function<void()> cleanup, ErrorGroup& group) {
  auto dbServer = dbServerURL();
  if (!dbServer) log.Fatal().Msg(dbServer.error().Message());
  auto created =
      syncworker::NewSyncWorker(dependencies(std::move(cleanup), group, *dbServer), syncWorkerConfig(*dbServer));
  if (!created) log.Fatal().Err(created.error()).Msg("Failed to create sync worker service");
  worker = std::move(*created);
  // The member holds a raw pointer, so the worker field must not be reset or replaced before the
  // group has finished.
  group.Go([w = worker.get()](const Context& c) { return w->Run(c); });
}

}  // namespace corvanesync::cmd
