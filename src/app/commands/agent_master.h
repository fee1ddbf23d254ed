// The agent's embedded sync master: its settings, as the agent fills them,
// their checks, and the assembly of what the master runs on (the cluster
// service, the local direct queue, the program version, the worker
// configuration, the HTTP server's settings), which it adds to the agent's
// error group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/run_command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/error_group.h"
#include "cluster/service/cluster.h"
#include "queue/direct/local.h"
#include "syncapi/server/server.h"
#include "syncapi/worker_records.h"

namespace corvanesync::cmd {

// The shortest lifetime of the direct-queue tokens the master hands out.
inline constexpr Duration kMinDirectMQTokenTTL = std::chrono::hours(3);

// The version the master announces: the sync version with the program
// build as build metadata, or appended to the sync version's own after a
// "-" ("2.19.4" and "cb864865" give "2.19.4+cb864865"). Fails for a sync
// version that is no semantic version.
Result<std::string> programVersion(std::string_view syncVersion, std::string_view build);

// What the master is made of, assembled before it exists.
struct syncMasterParts {
  std::shared_ptr<cluster::Cluster> cluster = {};
  std::shared_ptr<direct::DirectLocalMQ> localQueue = {};
  std::string programVersion = {};
  // The parts every worker gets; the master adds each worker's certificate.
  syncapi::WorkerConfiguration workerConfiguration = {};
  server::ServerConfig httpServer = {};
};

struct runMasterCommand {
  logging::Logger log = {};
  std::shared_ptr<logging::Service> logService = {};
  runServiceFlags service = {};

  std::string serverHost = {};
  int serverPort = 0;
  std::string serverTLSKeyFile = {};
  std::string serverMyEndpoint = {};
  bool serverDisableTLS = false;
  std::string masterClientCAFile = {};
  Duration masterWorkerCertValidFor = {};
  bool masterIncomingSyncDisallowed = false;
  std::vector<std::string> masterEndpoints = {};
  bool masterUseFixedSourceEndpoints = false;
  std::string clusterJWTSecret = {};
  std::string clusterJWTSecretFile = {};
  // The CA that the coordinators' and DB servers' certificates are verified
  // against, as a file; empty: the system's trusted roots.
  std::string clusterCACertFile = {};
  std::vector<std::string> clusterEndpoints = {};
  int64_t clusterMaxDocumentSize = 0;
  int64_t clusterMinReplicationFactor = 0;
  int64_t clusterMaxReplicationFactor = 0;
  bool clusterExcludeRootUser = false;
  Duration mqDirectTokenTTL = {};
  uint64_t mqDirectMinimumUsageAllowed = 0;
  int mqDirectUsagePercentage = 0;
  std::string mqChannelPrefix = {};

  // The master secret (its file read again), the own endpoint, the
  // cluster secret file; a token lifetime under 3 h is raised to 3 h with
  // a warning. Errors as the agent's own checks word them, and "Missing
  // --server.endpoint".
  Status verifyRunFlags();
  // verifyRunFlags; a failure ends the process with a fatal message.
  void MustVerifyRunFlags();

  // Builds the components and adds the cluster service (master form) to
  // `group`, then hands the rest to the sync master (startSyncMaster).
  // The members run until `runCtx` ends, not the group's context: the
  // caller keeps them serving while the worker stops. A member's failure
  // still ends the group. Every failure to build ends the process with a
  // fatal message. Returns the master's HTTP server, which the tunnel
  // hands its streams to (server::Server::Connect).
  std::shared_ptr<server::Server> StartMasterServices(ErrorGroup& group, const Context& runCtx) const;

  // The steps of StartMasterServices, each failing with its error.
  Result<std::shared_ptr<cluster::Cluster>> createCluster() const;
  Result<std::shared_ptr<direct::DirectLocalMQ>> createLocalMessageQueue() const;
  // The cluster part from the settings (with the cluster CA file's
  // content), the queue part with the master endpoints and the client CA
  // file's content. Errors: "Missing filename for option
  // --server.client-cafile", "Failed to read <file>: ...", "Invalid CA
  // certificate file <file> given by --cluster.cacert: ...".
  Result<syncapi::WorkerConfiguration> workerConfiguration() const;
  // Plain HTTP as the settings say, accepting the client CA file's
  // certificates (read again), with the master secret; without TLS, a
  // request needs no credential only when the process handed its
  // connection over (the tunnel's streams).
  Result<server::ServerConfig> httpServerConfig() const;
  Result<syncMasterParts> assemble() const;
};

// Where the sync master joins the agent: creates it from `parts` and the
// settings (master/served_master.h), and adds its run, the master's and
// its HTTP server's, to `group`, running until `runCtx` ends. Returns that
// HTTP server.
std::shared_ptr<server::Server> startSyncMaster(ErrorGroup& group, const Context& runCtx,
                                                const runMasterCommand& settings, syncMasterParts parts);

}  // namespace corvanesync::cmd
