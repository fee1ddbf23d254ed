// The sync master's place in the agent: the master made from the assembled
// parts, its side of the sync REST API behind the gate, and the HTTP
// server through which the embedded worker and, over the tunnel, the
// platform's side reach it.
#include <memory>
#include <string>

#include "app/commands/agent_master.h"
#include "master/api_gate.h"
#include "master/master_api.h"
#include "master/sync_master.h"

namespace corvanesync::cmd {
namespace {

// Everything the master's two group members use, kept alive by both until
// the last of them returns. Members are destroyed bottom-up: the server
// before the API it serves, the master before the cluster and queue it
// runs on.
struct runningSyncMaster {
  std::shared_ptr<cluster::Cluster> cluster;
  std::shared_ptr<direct::DirectLocalMQ> localQueue;
  std::unique_ptr<syncmaster::SyncMaster> master;
  std::unique_ptr<syncmaster::masterAPI> local;
  std::unique_ptr<syncmaster::apiGate> gate;
  std::unique_ptr<syncmaster::gatedMasterAPI> api;
  std::unique_ptr<server::Server> server;
};

syncmaster::SyncMasterConfig agentSyncMasterConfig(const runMasterCommand& settings, const syncMasterParts& parts) {
  return {.DisableTLS = settings.serverDisableTLS,
          .ProgramVersion = parts.programVersion,
          .ServerEndpoint = settings.serverMyEndpoint,
          .MasterEndpoint = syncapi::Endpoint(settings.masterEndpoints),
          .MasterJWTSecret = settings.service.masterJWTSecret,
          .WorkerConfiguration = parts.workerConfiguration,
          .ChannelPrefix = settings.mqChannelPrefix,
          .WorkerCertValidFor = settings.masterWorkerCertValidFor,
          .DirectMQTokenTTL = settings.mqDirectTokenTTL,
          .TLSKeyFile = settings.serverTLSKeyFile,
          .IncomingSyncDisallowed = settings.masterIncomingSyncDisallowed,
          .UseFixedSourceEndpoints = settings.masterUseFixedSourceEndpoints};
}

}  // namespace

std::shared_ptr<server::Server> startSyncMaster(ErrorGroup& group, const Context& runCtx,
                                                const runMasterCommand& settings, syncMasterParts parts) {
  auto running = std::make_shared<runningSyncMaster>();
  running->cluster = std::move(parts.cluster);
  running->localQueue = std::move(parts.localQueue);
  auto master = syncmaster::NewSyncMaster(
      {.LogService = settings.logService, .Cluster = running->cluster.get(), .LocalMQ = running->localQueue.get()},
      agentSyncMasterConfig(settings, parts));
  if (!master) settings.log.Fatal().Err(master.error()).Msg("Failed to create sync master service");
  running->master = std::move(*master);
  syncmaster::SyncMaster& m = *running->master;
  running->local = std::make_unique<syncmaster::masterAPI>(
      syncmaster::masterAPIDependencies{.workers = m.workers(),
                                        .clusterConfig = *running->cluster->Config,
                                        .directMQProxy = m.directMQProxy(),
                                        .workerConfiguration = parts.workerConfiguration,
                                        .master = &m});
  running->gate = std::make_unique<syncmaster::apiGate>(m);
  running->api = std::make_unique<syncmaster::gatedMasterAPI>(*running->gate, *running->local);
  running->server =
      server::NewServer({.LogService = settings.logService,
                         .Master = running->api.get(),
                         .VerifyBasicAuth =
                             [gate = running->gate.get()](const std::string& user, const std::string& password) {
                               return gate->VerifyBasicAuth(user, password);
                             },
                         .TLSCertificateExpiresSoon = [&m](WallTime expiry) { m.TLSCertificateExpiresSoon(expiry); }},
                        std::move(parts.httpServer));
  group.Go([running, runCtx](const Context&) { return running->master->Run(runCtx); });
  group.Go([running, runCtx](const Context&) { return running->server->Run(runCtx); });
  // The server keeps what it serves alive for whoever holds it.
  return std::shared_ptr<server::Server>(running, running->server.get());
}

}  // namespace corvanesync::cmd
