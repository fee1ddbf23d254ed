// The migration agent's launch: the same executable (or the one that
// CORVANESYNC_MIGRATION_BIN names) started in the background with
// `run-agent`, its command line and environment, and how a PID taken from
// the agent's PID file is recognised as the agent before anyone acts on it.
//
// The command line is the contract with `run-agent`; the three secrets
// travel in the child's environment only, never on its command line.
#pragma once

#include <string>
#include <vector>

#include "app/migration/access_package.h"
#include "app/migration/connection.h"
#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"

namespace corvanesync::migration {

// Names the agent executable when set and not empty.
inline constexpr char kAgentBinVariable[] = "CORVANESYNC_MIGRATION_BIN";

struct AgentWorkerArgs {
  int MaxInitialSyncTasks = 0;
};

struct AgentConfig : CorvaneGraphConnectionOptions {
  std::string BinPath = {};
  std::string LogLevel = {};
  std::string LogFile = {};
  std::string PIDFile = {};
  std::string ForwarderEndpoint = {};
  std::string ListenHost = {};
  int MasterPort = 0;
  int WorkerPort = 0;
  std::vector<std::string> ClusterEndpoints = {};
  std::string ClusterJWTSecret = {};
  // The operator's CA for the cluster's certificates (`--source.cacert`),
  // handed on to the agent; empty: the system's trusted roots.
  std::string ClusterCACertFile = {};
  AgentWorkerArgs ArgsWorker = {};
};

// The agent executable: $CORVANESYNC_MIGRATION_BIN when not empty, else the
// running executable's path.
Result<std::string> AgentBinPath();

// The arguments after argv[0], in the agent's order.
std::vector<std::string> agentArguments(const AgentConfig& cfg, const AgentAccessPackage& access);
// `own` with the three secret variables set to the configuration's values;
// one whose value is empty is removed, so no inherited value stands in.
std::vector<std::string> agentEnvironment(const AgentConfig& cfg, std::vector<std::string> own);

// Makes the PID file's path absolute and creates its directory (0755).
// Errors: "Failed to create absolute path for pid file <path>", "Could not
// create base directory for pid file <abs path>: ...".
Status ensurePIDFileDirectoryExists(const std::string& pidFile);

class agentStarter {
 public:
  // Starts the agent in a session (and process group) of its own, its
  // streams on the null device, then waits up to 2 s (shorter when `ctx`
  // ends) for it to end. A child that ended is reaped and fails the start
  // ("agent process exited unexpectedly.[ See log file at '<file>' for
  // details.] Cmd: <command line>"); a running one is left to outlive us
  // and is reaped by a background waiter if it ends while we run. Start
  // failure: "Could not start agent. Cmd: <command line>: ...". Blocks up
  // to 2 s.
  Result<os::Pid> Start(const Context& ctx, const AgentConfig& cfg, const AgentAccessPackage& access) const;
};

// Whether the process `pid` is the agent of `pidFile`: a `run-agent`
// process (its first argument) that holds the file's lock. A PID file may
// name a reused PID; the agent may run from any copy of the executable.
bool isMigrationAgent(os::Pid pid, const std::string& pidFile);

}  // namespace corvanesync::migration
