// The sync master's place in the agent: the served master (master/
// served_master.h) made from the assembled parts, through whose HTTP
// server the embedded worker and, over the tunnel, the platform's side
// reach it.
#include <memory>

#include "app/commands/agent_master.h"
#include "master/served_master.h"

namespace corvanesync::cmd {
namespace {

// Everything the master's group member uses, kept alive by it and by the
// holders of its server until the last of them lets go. Members are
// destroyed bottom-up: the served master before the cluster and queue it
// runs on.
struct runningSyncMaster {
  std::shared_ptr<cluster::Cluster> cluster;
  std::shared_ptr<direct::DirectLocalMQ> localQueue;
  std::unique_ptr<syncmaster::ServedMaster> served;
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
  auto served = syncmaster::NewServedMaster(
      {.LogService = settings.logService, .Cluster = running->cluster.get(), .LocalMQ = running->localQueue.get()},
      agentSyncMasterConfig(settings, parts), std::move(parts.httpServer));
  if (!served) settings.log.Fatal().Err(served.error()).Msg("Failed to create sync master service");
  running->served = std::move(*served);
  group.Go([running, runCtx](const Context&) { return running->served->Run(runCtx); });
  // The server keeps what it serves alive for whoever holds it.
  return std::shared_ptr<server::Server>(running, &running->served->Server());
}

}  // namespace corvanesync::cmd
