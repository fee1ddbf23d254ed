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
#include "app/migration/agent_lock.h"
#include "app/migration/connection.h"
#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync::migration {

// Names the agent executable when set and not empty.
inline constexpr char kAgentBinVariable[] = "CORVANESYNC_MIGRATION_BIN";

// The line the agent writes to its standard output once its sync master
// and its worker both listen (the worker only once its master configured
// it): what tells `start` that the agent itself holds both ports, where an
// answer on a port could come from anything. Its words stay as they are:
// `start` and the agent may be different builds.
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
  // Signalled once the agent has said that its sync master and worker
  // listen.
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

// The ports an agent's sync master and worker listen on.
struct AgentPorts {
  int master = 0;
  int worker = 0;
};

// The agent's ports when its command line names none.
inline constexpr AgentPorts kAgentDefaultPorts = {.master = 8629, .worker = 8729};

// The ports on the command line of the running agent `pid`
// (--server.master-port, --server.worker-port, as "--flag value" or
// "--flag=value"; the default of a flag it does not name). Fails when its
// command line cannot be read (it is gone) or a port is no number.
Result<AgentPorts> agentPortsOf(os::Pid pid);

// How a wait for an agent's servers ended, when the agent did not end.
struct AgentWait {
  enum class Outcome {
    // The agent said that both listen, or was seen holding both ports.
    kListening,
    // It could not be looked at for the bound (its sockets could not be
    // read), and it held the deployment's lock at every look.
    kUnconfirmed,
    // At the bound, another agent of the deployment held the lock: not
    // this one, nor one it started.
    kAnotherAgent,
    // At the bound, no process held the deployment's lock.
    kNoAgent,
  };
  Outcome outcome = Outcome::kListening;
  // What the last look saw, when it could not see the agent listen.
  std::string seen = {};
  // The lock's holder, for kAnotherAgent.
  RunningAgent other = {};
};

// How long a wait for an agent looks at it.
struct AgentLooks {
  // Before the first look at an agent that may say it listens itself.
  Duration quiet = {};
  // How long it may be unable to look before it says so: the agent holds
  // no lock, or not the deployment's, or its sockets cannot be read.
  Duration blind = {};
};

// Waits until the launched agent's sync master and worker listen on
// `ports`, for as long as the agent runs and can be looked at: it may wait
// up to half an hour for its tunnel first. The agent says so on its
// standard output. When it has not within `looks.quiet` (that output may
// go elsewhere: an executable that wraps the agent and sends it to a
// file), it also counts, looked at then and every 2 s after, when the
// holder of the deployment's agent lock in `lockDir` is the agent or one it
// started (in its session) and holds sockets listening on both ports;
// `onQuiet` is called once, when the first look does not see that. A look
// that cannot see the agent's sockets for `looks.blind` ends the wait with
// what it saw (see AgentWait). Fails with the agent's Running() error once
// it has ended, and with the context's error when `ctx` ends first.
Result<AgentWait> waitForAgentServers(const Context& ctx, const launchedAgent& agent, const std::string& lockDir,
                                      AgentPorts ports, AgentLooks looks, const std::function<void()>& onQuiet);

// Whether `agent`, which held the deployment's lock in `lockDir`, still
// runs: it exists and holds the lock, which it releases only as it ends (a
// process that ended may stay a zombie for a while, not reaped by whoever
// inherited it). When that cannot be told, it counts as running.
bool agentStillRuns(const RunningAgent& agent, const std::string& lockDir);

// The same for an agent this process did not launch, `agent` of the lock
// in `lockDir`, on the ports of its own command line: looked at at once
// and every 2 s after. Fails with "the migration agent (PID <n>) ended" once
// it has, and with the context's error when `ctx` ends first.
Result<AgentWait> waitForRunningAgent(const Context& ctx, const RunningAgent& agent, const std::string& lockDir,
                                      Duration blind);

// Whether the process `pid` is the agent of `pidFile`: a `run-agent`
// process (its first argument) that holds the file's lock (or that of
// another file the agent locks: its deployment's lock). A PID file may
// name a reused PID; the agent may run from any copy of the executable.
bool isMigrationAgent(os::Pid pid, const std::string& pidFile);

}  // namespace corvanesync::migration
