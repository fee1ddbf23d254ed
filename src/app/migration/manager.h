// A command's access to the platform's replication record of a deployment,
// and to the migration agent's process.
//
// Built once per command after the platform login; read-only afterwards,
// so any thread may call it at the same time as others. Every call is made
// with the command's root context (no deadline of its own) and the bearer
// token given at construction, or the one the token provider holds at the
// time of the call. Every write reads the whole record, changes
// its fields and sends it back whole: the last writer wins.
#pragma once

#include <memory>
#include <string>

#include "app/migration/agent.h"
#include "app/migration/connection.h"
#include "app/migration/deployment_info.h"
#include "app/migration/replication_status.h"
#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"

namespace corvanesync::migration {

class Manager {
 public:
  // NewManager: `token` is the token of the login (GetToken).
  Manager(Context ctx, Connection agConnection, std::string agAuthToken);
  // Takes each call's token from `tokens`, which must outlive the manager,
  // so that a new login (LogInAgain) reaches every later call.
  Manager(Context ctx, Connection agConnection, CorvaneGraphTokenProvider& tokens);

  // A new login through the token provider, for a token the platform no
  // longer accepts. Fails for a manager given a token only.
  Status LogInAgain() const;

  // Reads the record. Error: "GetDeploymentReplication failed. id=<id>:
  // ..."; a read cut short by cancellation fails with an error whose root
  // cause is the context-cancellation error.
  Result<DeploymentReplicationStatus> FetchDeploymentReplicationStatus(const std::string& deploymentID) const;
  // Sets started with the access package. Update error: "could not start
  // CorvaneGraph DeploymentReplication. id=<id>: ...".
  Result<DeploymentReplicationStatus> StartCorvaneGraphDeploymentReplication(const std::string& deploymentID,
                                                                             const AccessPackage& access) const;
  // Update error: "could not update DeploymentReplication cancellation
  // options: ...".
  Result<DeploymentReplicationStatus> SetCancellationOptions(const std::string& deploymentID,
                                                             const CancellationOptions& options) const;
  // Clears started. Update error: "could not stop CorvaneGraph
  // DeploymentReplication: ...".
  Result<DeploymentReplicationStatus> StopCorvaneGraphDeploymentReplication(const std::string& deploymentID) const;

  // The local cluster's facts (see fetchLocalDeploymentInfo in
  // local_deployment_info.h); `ignoreMetrics` sizes the data by the
  // collections' statistics instead of the DB servers' disk metrics.
  Result<LocalDeploymentInfo> FetchLocalDeploymentInfo(const access::Client& client, bool ignoreMetrics) const;
  // The target deployment's facts from the data service. Error:
  // "GetDeployment failed. id=<id>: ...".
  Result<RemoteDeploymentInfo> FetchCorvaneGraphDeploymentInfo(const std::string& deploymentID) const;

  // The process ID of the agent named in its PID file, below 1 when no
  // agent runs. A running process that is not the agent (a "run-agent"
  // process holding the file's lock, see isMigrationAgent) counts as no
  // agent: its PID was reused.
  Result<os::Pid> FindAlreadyRunningMigrationAgent(const std::string& pidFile) const;
  // agentStarter::Start with the manager's context.
  Result<std::unique_ptr<launchedAgent>> StartMigrationAgentInBackground(const AgentAccessPackage& access,
                                                                         const AgentConfig& cfg) const;
  // Stops the agent gracefully (SIGTERM, SIGKILL after 10 s or when the
  // context ends). Refuses, signalling nothing, a running process that is
  // not the agent holding `lockFile` (its PID file, or its deployment's
  // lock): "process <pid> is not the migration agent; it is left alone".
  Status StopMigrationAgent(os::Pid pid, const std::string& lockFile) const;

 private:
  Context corvaneGraphCallContext() const;

  Context ctx;
  Connection agConnection;
  std::string agAuthToken;
  CorvaneGraphTokenProvider* tokens = nullptr;
};

}  // namespace corvanesync::migration
