// The agent's embedded sync worker: its settings, as the agent fills them,
// their checks, and the worker's start with the callbacks through which,
// once its master has configured it, it has the agent make its local
// direct queue, its cluster service and its HTTP server (each then a
// member of the agent's error group), and its tasks' remote queues.
//
// The settings object must outlive the group: the worker, its server and
// the callbacks live in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/run_command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/error_group.h"
#include "base/runtime/event.h"
#include "syncapi/server/server.h"
#include "syncapi/worker_records.h"
#include "worker/worker.h"

namespace corvanesync::cmd {

struct runWorkerCommand {
  logging::Logger log = {};
  std::shared_ptr<logging::Service> logService = {};
  runServiceFlags service = {};

  std::string serverHost = {};
  int serverPort = 0;
  std::string serverMyEndpoint = {};
  bool serverDisableTLS = false;
  int maxInitialSyncTasks = 0;
  uint64_t mqDirectMinimumUsageAllowed = 0;
  int mqDirectUsagePercentage = 0;
  Duration mqDirectFetchMessageTimeout = {};
  bool mqUseFixedSourceEndpoints = false;
  std::vector<std::string> masterEndpoints = {};
  bool masterSynchronizeEndpoints = false;

  // The master secret (its file read again), "Missing --server.endpoint",
  // "Argument --worker.max-initial-sync-tasks must be greater than 0".
  Status verifyRunFlags();
  // verifyRunFlags; a failure ends the process with a fatal message.
  void MustVerifyRunFlags();

  // Creates the sync worker and adds its run to `group`; its callbacks
  // add the cluster service and the HTTP server later (bound to the
  // group's context). `cleanup` ends the
  // agent (the worker's certificate is about to expire). Failures end the
  // process with a fatal message ("invalid DB server endpoint", "Failed to
  // create sync worker service").
  void StartWorkerServices(std::function<void()> cleanup, ErrorGroup& group);

  // --dbserver.endpoint as a URL without path ("tcp" read as "http",
  // "ssl" as "https"); none when not set.
  Result<std::optional<std::string>> dbServerURL() const;
  syncworker::SyncWorkerConfig syncWorkerConfig(const std::optional<std::string>& dbServer) const;
  // Plain HTTP as the settings say, with the certificate the master
  // issued, accepting `token` from the master; without TLS, no request
  // passes without a credential (nothing is handed over in-process).
  server::ServerConfig httpServerConfig(const syncapi::WorkerConfiguration& config, const std::string& token) const;

  // Made by StartWorkerServices and the worker's HTTP-server callback.
  std::unique_ptr<syncworker::SyncWorker> worker = nullptr;
  std::unique_ptr<server::Server> workerServer = nullptr;
  // Signalled once the callback has made workerServer (set from then on):
  // only after the master configured the worker.
  Event serverMade = {};

 private:
  syncworker::SyncWorkerDependencies dependencies(std::function<void()> cleanup, ErrorGroup& group,
                                                  std::optional<std::string> dbServer);
};

}  // namespace corvanesync::cmd
