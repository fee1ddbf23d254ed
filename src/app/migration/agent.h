// The migration agent's launch: the same executable (or the one that
// CORVANESYNC_MIGRATION_BIN names) started in the background with
// `run-agent`, its command line and environment, how the control process
// watches the agent it launched, and how a PID taken from the agent's PID
// file is recognised as the agent before anyone acts on it.
//
// The command line is the contract with `run-agent`; the three secrets
// travel in the child's environment only, never on its command line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/migration/access_package.h"
#include "app/migration/connection.h"
#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync::migration {

// Names the agent executable when set and not empty.
inline constexpr char kAgentBinVariable[] = "CORVANESYNC_MIGRATION_BIN";

// The line the agent writes to its standard output once its sync master
// listens: what tells `start` that the agent itself holds the master's
// port, where an answer on that port could come from anything.
inline constexpr char kAgentMasterListening[] = "The migration agent's sync master listens.";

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

// An agent this process launched, watched for as long as the object lives:
// a reader keeps the last lines the agent writes to its standard error (a
// pipe), another watches its standard output (a pipe) for
// kAgentMasterListening, and a waiter reaps the agent when it ends and
// keeps how it ended. The threads are owned and joined by the destructor,
// which leaves the agent running; its later writes to the pipes fail (it
// ignores a broken pipe). Safe from any thread.
class launchedAgent {
 public:
  // Watches the child `pid`, reading `output` and `announcements`, the read
  // ends of its standard error and output. Fails when no thread or waker
  // can be made.
  static Result<std::unique_ptr<launchedAgent>> Watch(os::Pid pid, os::UniqueFd output, os::UniqueFd announcements,
                                                      std::string commandLine, std::string logFile);
  ~launchedAgent();

  os::Pid PID() const { return pid_; }
  // Signalled once the agent has said that its sync master listens.
  const Event& MasterListening() const { return masterListening_; }
  // Signalled once the agent has ended and been reaped, and what it wrote
  // before has been read (waited for 1 s at most).
  const Event& Ended() const { return ended_; }
  // How it ended; nullopt while it runs.
  std::optional<os::ExitStatus> Exit() const;
  // Ok while it runs; once it has ended: "agent process exited
  // unexpectedly.[See log file at '<file>' for details.] Cmd: <command
  // line>".
  Status Running() const;
  // How it ended ("exit status 1", "signal 9 (SIGKILL)"; "running" while
  // it runs) and its last lines: of its standard error, or of its log file
  // when it wrote nothing there. At most 20 lines, each cut at 4 KiB.
  std::pair<std::string, std::vector<std::string>> Report() const;

  struct State;

 private:
  launchedAgent(os::Pid pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  const os::Pid pid_;
  const std::shared_ptr<State> state_;
  Event ended_;
  Event masterListening_;
  std::jthread reader_;
  std::jthread announcementReader_;
  std::jthread waiter_;
};

class agentStarter {
 public:
  // Starts the agent in a session (and process group) of its own, its
  // standard input on the null device and its standard output and error
  // on pipes that the returned object reads; the agent's writes to them
  // never wait (what does not fit is lost), so a stopped reader never
  // halts the agent. Then waits up to 2 s
  // (shorter when `ctx` ends) for it to end. An agent that ended is
  // returned all the same: Running() fails for it with the message of an
  // unexpected exit. Start failure: "Could not start agent. Cmd: <command
  // line>: ...". Blocks up to 2 s.
  Result<std::unique_ptr<launchedAgent>> Start(const Context& ctx, const AgentConfig& cfg,
                                               const AgentAccessPackage& access) const;
};

// Waits until the agent's sync master listens on `masterPort`, for as long
// as the agent runs: it may wait up to half an hour for its tunnel first.
// The agent says so on its standard output. When it has not within `quiet`
// (that output may go elsewhere: an executable that wraps the agent and
// sends it to a file), it also counts, looked at then and every 2 s after,
// when the holder of the deployment's agent lock in `lockDir` is the agent
// or one it started (in its session) and holds a socket listening on
// `masterPort`; `onQuiet` is called once, when the first look fails. Fails
// with the agent's Running() error once it has ended, and with the
// context's error when `ctx` ends first.
Status waitForAgentMaster(const Context& ctx, const launchedAgent& agent, const std::string& lockDir, int masterPort,
                          Duration quiet, const std::function<void()>& onQuiet);

// Whether the process `pid` is the agent of `pidFile`: a `run-agent`
// process (its first argument) that holds the file's lock (or that of
// another file the agent locks: its deployment's lock). A PID file may
// name a reused PID; the agent may run from any copy of the executable.
bool isMigrationAgent(os::Pid pid, const std::string& pidFile);

}  // namespace corvanesync::migration
