/*
 * Wires a sync master to the HTTP server in front of it and runs both as one group. Parts are
 * built from the inside out, each one pointing at those before it, so a request passes the server,
 * then the gate, then the operations.
 */
#include "master/served_master.h"

#include <string>
#include <utility>

#include "base/runtime/error_group.h"
#include "syncapi/sync_status.h"

namespace corvanesync::syncmaster {

ServedMaster::~ServedMaster() = default;

Status ServedMaster::Run(const Context& ctx) {
  ErrorGroup group(ctx);
  // The master calls its own endpoint with a token signed by the master
  // secret: only once its server holds the port, never whatever else might
  // hold it. A listener that fails ends the group instead.
  group.Go([this](const Context& c) -> Status {
    // Index 0 is Listening. Any other result means the context ended first: the master never
    // starts, and Ok leaves the listener's failure as the group's result.
    if (WaitAny({server_->Listening(), c.Done()}) != 0) return Ok();
    return master_->Run(c);
  });
  group.Go([this](const Context& c) { return server_->Run(c); });
  return group.Wait();
}

Result<std::unique_ptr<ServedMaster>> NewServedMaster(ServedMasterDependencies deps, SyncMasterConfig config,
                                                      server::ServerConfig http) {
  std::unique_ptr<ServedMaster> served(new ServedMaster());
  // Copied, like the secret below, before config is moved into NewSyncMaster.
  const syncapi::WorkerConfiguration workers = config.WorkerConfiguration;
  http.Role = syncapi::RoleMaster;
  http.JWTSecret = config.MasterJWTSecret;
  served->master_ = CS_TRY(NewSyncMaster(
      {.LogService = deps.LogService, .Cluster = deps.Cluster, .LocalMQ = deps.LocalMQ, .clock = deps.clock},
      std::move(config)));
  SyncMaster& master = *served->master_;
  // Cluster can be dereferenced here because NewSyncMaster has already failed on a null one.
  masterAPIDependencies local{.workers = master.workers(),
                              .clusterConfig = *deps.Cluster->Config,
                              .directMQProxy = master.directMQProxy(),
                              .workerConfiguration = workers,
                              .master = &master};
  // A LocalAPI that is set must return an object, as gatedMasterAPI is built from a dereference of
  // it.
  served->local_ = deps.LocalAPI ? deps.LocalAPI(std::move(local)) : std::make_unique<masterAPI>(std::move(local));
  served->gate_ = std::make_unique<apiGate>(master);
  served->api_ = std::make_unique<gatedMasterAPI>(*served->gate_, *served->local_);
  // The callbacks hold bare pointers to the gate and master, so server_ must stay declared after
  // both.
  served->server_ = server::NewServer(
      {.LogService = deps.LogService,
       .Master = served->api_.get(),
       .VerifyBasicAuth = [gate = served->gate_.get()](
                              const std::string& user,
                              const std::string& password) { return gate->VerifyBasicAuth(user, password); },
       .RenewalWithoutToken = [gate = served->gate_.get()] { gate->RenewalWithoutToken(); },
       .TLSCertificateExpiresSoon = [&master](WallTime expiry) { master.TLSCertificateExpiresSoon(expiry); }},
      std::move(http));
  return served;
}

}  // namespace corvanesync::syncmaster
