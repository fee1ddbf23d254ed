#include "app/migration/agent.h"

#include <poll.h>

#include <array>
#include <charconv>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/migration/agent_lock.h"
#include "base/os/listening.h"
#include "base/os/lockfile.h"
#include "base/os/waker.h"
#include "base/runtime/thread.h"
#include "base/utils/strings.h"

namespace corvanesync::migration {
namespace {

constexpr Duration kAgentStartupWait = std::chrono::seconds(2);
// What is kept of the agent's standard error.
constexpr size_t kAgentOutputLines = 20;
constexpr size_t kAgentOutputLineBytes = 4096;
constexpr Duration kAgentOutputDrainBound = std::chrono::seconds(1);
// How often an agent that has not said that its servers listen is looked
// at instead.
constexpr Duration kAgentLookInterval = std::chrono::seconds(2);

// The secret settings of the agent, each read by `run-agent` from its
// variable because the flag is not on its command line.
constexpr std::string_view kAPIKeyVariable = "CORVANESYNC_CORVANE_GRAPH_API_KEY";
constexpr std::string_view kAPISecretVariable = "CORVANESYNC_CORVANE_GRAPH_API_SECRET";
constexpr std::string_view kJWTSecretVariable = "CORVANESYNC_CLUSTER_JWTSECRET";

std::string commandLine(const std::string& binPath, const std::vector<std::string>& args) {
  return fmt::format("{} {}", binPath, fmt::join(args, " "));
}

}  // namespace

Result<std::string> AgentBinPath() {
  if (auto bin = os::LookupEnv(kAgentBinVariable); bin && !bin->empty()) return *bin;
  return os::Executable();
}

std::vector<std::string> agentArguments(const AgentConfig& cfg, const AgentAccessPackage& access) {
  std::vector<std::string> args = {"run-agent",
                                   "--log.color=false",
                                   "--log.level",
                                   cfg.LogLevel,
                                   "--log.file",
                                   cfg.LogFile,
                                   "--pid-file",
                                   cfg.PIDFile,
                                   "--corvane-graph.api-endpoint",
                                   cfg.APIEndpoint,
                                   "--server.master-port",
                                   std::to_string(cfg.MasterPort),
                                   "--server.worker-port",
                                   std::to_string(cfg.WorkerPort),
                                   "--server.host",
                                   cfg.ListenHost,
                                   "--server.client-cafile",
                                   access.ClientAuthCAPath,
                                   "--server.forwarder-endpoint",
                                   cfg.ForwarderEndpoint,
                                   "--cluster.exclude-root-user=true",
                                   "--worker.max-initial-sync-tasks",
                                   std::to_string(cfg.ArgsWorker.MaxInitialSyncTasks)};
  for (const auto& endpoint : cfg.ClusterEndpoints) {
    args.push_back("--cluster.endpoint");
    args.push_back(endpoint);
  }
  if (!cfg.ClusterCACertFile.empty()) {
    args.push_back("--cluster.cacert");
    args.push_back(cfg.ClusterCACertFile);
  }
  return args;
}

std::vector<std::string> agentEnvironment(const AgentConfig& cfg, std::vector<std::string> own) {
  const std::pair<std::string_view, const std::string*> secrets[] = {{kAPIKeyVariable, &cfg.APIKey},
                                                                     {kAPISecretVariable, &cfg.APISecret},
                                                                     {kJWTSecretVariable, &cfg.ClusterJWTSecret}};
  for (const auto& [name, value] : secrets) {
    std::erase_if(own, [name](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!value->empty()) own.push_back(fmt::format("{}={}", name, *value));
  }
  return own;
}

Status ensurePIDFileDirectoryExists(const std::string& pidFile) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(pidFile, ec);
  if (ec || pidFile.empty()) return Fail(errors::Newf("Failed to create absolute path for pid file {}", pidFile));
  if (auto made = os::MkdirAll(abs.parent_path().string(), 0755); !made) {
    return Fail(errors::Wrapf(made.error(), "Could not create base directory for pid file {}", abs.string()));
  }
  return Ok();
}

struct launchedAgent::State {
  State(os::Waker w, std::string cmd, std::string log)
      : waker(std::move(w)), commandLine(std::move(cmd)), logFile(std::move(log)) {}

  // Keeps the complete lines of `text`, after what came before.
  void Add(std::string_view text) {
    std::lock_guard lock(mu);
    for (char c : text) {
      if (c != '\n') {
        if (partial.size() < kAgentOutputLineBytes) partial.push_back(c);
        continue;
      }
      lines.push_back(std::exchange(partial, {}));
      if (lines.size() > kAgentOutputLines) lines.pop_front();
    }
  }

  const os::Waker waker;
  const ScopedContext watching{WithCancel(Background())};
  // Signalled once the reader has stopped: at the end of the output.
  const Event drained;
  const std::string commandLine;
  const std::string logFile;
  mutable std::mutex mu;
  std::deque<std::string> lines;       // guarded by mu
  std::string partial;                 // guarded by mu
  std::optional<os::ExitStatus> exit;  // guarded by mu
};

namespace {

// Hands what arrives on `fd` to `take` until its end, or until `waker` is
// woken.
template <class F>
void readUntilEnd(const os::Waker& waker, const os::UniqueFd& fd, F take) {
  std::array<char, 4096> buf;
  for (;;) {
    auto outcome = waker.Wait(fd.get(), POLLIN);
    if (!outcome || *outcome == os::WaitOutcome::kWoken) return;
    auto n = os::ReadSome(fd.get(), buf);
    if (!n || *n == 0) return;
    take(std::string_view(buf.data(), *n));
  }
}

}  // namespace

Result<std::unique_ptr<launchedAgent>> launchedAgent::Watch(os::Pid pid, os::UniqueFd output,
                                                            os::UniqueFd announcements, std::string commandLine,
                                                            std::string logFile) {
  auto state = std::make_shared<State>(CS_TRY(os::Waker::New()), std::move(commandLine), std::move(logFile));
  std::unique_ptr<launchedAgent> agent(new launchedAgent(pid, state));
  agent->reader_ = CS_TRY(StartThread([state, fd = std::move(output)] {
    readUntilEnd(state->waker, fd, [&](std::string_view text) { state->Add(text); });
    state->drained.Signal();
  }));
  agent->announcementReader_ =
      CS_TRY(StartThread([state, fd = std::move(announcements), listening = agent->masterListening_] {
        const std::string line = fmt::format("{}\n", kAgentMasterListening);
        std::string seen;
        readUntilEnd(state->waker, fd, [&](std::string_view text) {
          // Only the start of the output is of interest: what comes before
          // the line, and the line.
          if (seen.size() < kAgentOutputLineBytes) seen.append(text);
          if (seen.find(line) != std::string::npos) listening.Signal();
        });
      }));
  agent->waiter_ = CS_TRY(StartThread([state, pid, ended = agent->ended_] {
    auto exit = os::WaitProcess(state->watching.ctx(), pid);
    if (!exit || !exit->has_value()) return;
    // Its last words may still be in the pipe: the end is told once they
    // are read, unless something the agent started keeps the pipe open.
    WaitAny({state->drained, state->watching.ctx().Done()}, std::chrono::steady_clock::now() + kAgentOutputDrainBound);
    {
      std::lock_guard lock(state->mu);
      state->exit = **exit;
    }
    ended.Signal();
  }));
  return agent;
}

launchedAgent::~launchedAgent() {
  state_->waker.Wake();
  state_->watching.cancel()();
  if (reader_.joinable()) reader_.join();
  if (announcementReader_.joinable()) announcementReader_.join();
  if (waiter_.joinable()) waiter_.join();
}

std::optional<os::ExitStatus> launchedAgent::Exit() const {
  std::lock_guard lock(state_->mu);
  return state_->exit;
}

Status launchedAgent::Running() const {
  if (!Exit()) return Ok();
  const std::string seeLog =
      state_->logFile.empty() ? "" : fmt::format("See log file at '{}' for details.", state_->logFile);
  return Fail(errors::Newf("agent process exited unexpectedly.{} Cmd: {}", seeLog, state_->commandLine));
}

std::pair<std::string, std::vector<std::string>> launchedAgent::Report() const {
  std::vector<std::string> lines;
  std::string how = "running";
  {
    std::lock_guard lock(state_->mu);
    if (state_->exit) how = state_->exit->String();
    lines.assign(state_->lines.begin(), state_->lines.end());
    if (!state_->partial.empty()) lines.push_back(state_->partial);
  }
  if (lines.empty() && !state_->logFile.empty()) {
    if (auto log = os::ReadFile(state_->logFile)) {
      for (auto line : utils::Split(utils::TrimSpace(*log), '\n')) {
        lines.emplace_back(line.substr(0, kAgentOutputLineBytes));
      }
      if (lines.size() > kAgentOutputLines) lines.erase(lines.begin(), lines.end() - kAgentOutputLines);
      if (lines.size() == 1 && lines.front().empty()) lines.clear();
    }
  }
  return {std::move(how), std::move(lines)};
}

Result<std::unique_ptr<launchedAgent>> agentStarter::Start(const Context& ctx, const AgentConfig& cfg,
                                                           const AgentAccessPackage& access) const {
  CS_TRY(ensurePIDFileDirectoryExists(cfg.PIDFile));
  const std::vector<std::string> args = agentArguments(cfg, access);
  const std::string cmdLine = commandLine(cfg.BinPath, args);
  auto [output, input] = CS_TRY_WRAPF(os::Pipe(), "Could not start agent. Cmd: {}", cmdLine);
  auto [announcements, announcing] = CS_TRY_WRAPF(os::Pipe(), "Could not start agent. Cmd: {}", cmdLine);
  // The agent logs each line in the thread that logs it: a pipe that this
  // process stops reading (Ctrl+Z, or gone) must cost it the lines that do
  // not fit, never the wait that would halt its copy.
  CS_CHECK_WRAPF(os::SetNonBlocking(input.get()), "Could not start agent. Cmd: {}", cmdLine);
  CS_CHECK_WRAPF(os::SetNonBlocking(announcing.get()), "Could not start agent. Cmd: {}", cmdLine);
  auto pid = os::StartProcess({.path = cfg.BinPath,
                               .args = args,
                               .env = agentEnvironment(cfg, os::Environ()),
                               .attr = {.new_session = true},
                               .stdout_fd = announcing.get(),
                               .stderr_fd = input.get()});
  if (!pid) return Fail(errors::Wrapf(pid.error(), "Could not start agent. Cmd: {}", cmdLine));
  // The agent holds the only write ends now: its end is the pipes'.
  input.reset();
  announcing.reset();
  auto agent = launchedAgent::Watch(*pid, std::move(output), std::move(announcements), cmdLine, cfg.LogFile);
  if (!agent) return Fail(errors::Wrapf(agent.error(), "Could not release child process: {}", cmdLine));
  WaitAny({(*agent)->Ended(), ctx.Done()}, std::chrono::steady_clock::now() + kAgentStartupWait);
  return agent;
}

Result<AgentPorts> agentPortsOf(os::Pid pid) {
  const std::vector<std::string> args = CS_TRY(os::ProcessArgs(pid));
  AgentPorts ports = kAgentDefaultPorts;
  const std::pair<std::string_view, int*> flags[] = {{"--server.master-port", &ports.master},
                                                     {"--server.worker-port", &ports.worker}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (const auto& [flag, port] : flags) {
      std::string_view value;
      if (arg == flag && i + 1 < args.size()) {
        value = args[i + 1];
      } else if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        value = arg.substr(flag.size() + 1);
      } else {
        continue;
      }
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *port);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Fail(errors::Newf("the migration agent (PID {}) has {} {}, no port", pid, flag, value));
      }
    }
  }
  return ports;
}

namespace {

// One look at the deployment's lock in `lockDir` and at its holder's
// sockets, for the agent `pid`.
struct agentLook {
  // The holder is the agent, or one it started (`start` gives the agent a
  // session of its own), and listens on both ports. The lock alone is held
  // from the agent's first moments, long before its servers listen, and an
  // answer on a port may come from any program.
  bool listening = false;
  // The holder is the agent (or its own) and its sockets could be read.
  bool canLook = false;
  bool agentHoldsLock = false;
  // Another agent of the deployment holds the lock.
  std::optional<RunningAgent> otherHolder = {};
  // What the look saw, for an operator.
  std::string seen = {};
};

agentLook lookAtAgent(os::Pid pid, const std::string& lockDir, const AgentPorts& ports) {
  const auto holder = FindDeploymentAgent(lockDir);
  if (!holder) return {.seen = fmt::format("the deployment's lock could not be read ({})", holder.error().Message())};
  if (!*holder) return {.seen = "no process holds the deployment's lock"};
  const os::Pid held = (*holder)->PID;
  if (held != pid && os::SessionOf(held).value_or(-1) != pid) {
    return {.otherHolder = **holder,
            .seen = fmt::format("PID {} holds the deployment's lock, neither the agent nor started by it", held)};
  }
  for (const int port : {ports.master, ports.worker}) {
    const auto listens = os::ListensOn(held, port);
    if (!listens) {
      return {.agentHoldsLock = true,
              .seen = fmt::format("PID {} holds the deployment's lock, but its sockets could not be read ({})", held,
                                  listens.error().Message())};
    }
    if (!*listens) {
      return {.canLook = true,
              .agentHoldsLock = true,
              .seen = fmt::format("PID {} holds the deployment's lock and does not listen on port {} yet", held, port)};
    }
  }
  return {.listening = true, .canLook = true, .agentHoldsLock = true};
}

// The wait of both: `said` is signalled once the agent says that it
// listens, `ended` once it has ended, and `running` tells how it ended.
Result<AgentWait> waitLooking(const Context& ctx, os::Pid pid, const Event& said, const Event& ended,
                              const std::function<Status()>& running, const std::string& lockDir, AgentPorts ports,
                              AgentLooks looks, const std::function<void()>& onQuiet) {
  const Event events[] = {said, ended, ctx.Done()};
  Duration next = looks.quiet;
  // Since when no look could see the agent's sockets, and whether the
  // agent held the lock at each of those looks.
  std::optional<MonoTime> blindSince;
  bool heldAllAlong = true;
  for (bool told = false;; told = true) {
    const int got = WaitAny(events, std::chrono::steady_clock::now() + next);
    if (got == 2) return Fail(ctx.Err());
    const agentLook look = got >= 0 ? agentLook{.listening = true} : lookAtAgent(pid, lockDir, ports);
    // The agent's word, or its ports, count only while it runs: it may
    // end right after.
    CS_CHECK(running());
    if (look.listening) return AgentWait{};
    const MonoTime now = std::chrono::steady_clock::now();
    if (look.canLook) {
      blindSince.reset();
    } else if (!blindSince || (!heldAllAlong && look.agentHoldsLock)) {
      // An agent that takes its lock late gets a bound of its own from then.
      blindSince = now;
      heldAllAlong = look.agentHoldsLock;
    } else {
      heldAllAlong = heldAllAlong && look.agentHoldsLock;
      if (now - *blindSince >= looks.blind) {
        using enum AgentWait::Outcome;
        if (heldAllAlong) return AgentWait{.outcome = kUnconfirmed, .seen = look.seen};
        if (look.otherHolder) return AgentWait{.outcome = kAnotherAgent, .seen = look.seen, .other = *look.otherHolder};
        if (!look.agentHoldsLock) return AgentWait{.outcome = kNoAgent, .seen = look.seen};
      }
    }
    if (!told) onQuiet();
    next = kAgentLookInterval;
  }
}

}  // namespace

Result<AgentWait> waitForAgentServers(const Context& ctx, const launchedAgent& agent, const std::string& lockDir,
                                      AgentPorts ports, AgentLooks looks, const std::function<void()>& onQuiet) {
  return waitLooking(
      ctx, agent.PID(), agent.MasterListening(), agent.Ended(), [&agent] { return agent.Running(); }, lockDir, ports,
      looks, onQuiet);
}

bool agentStillRuns(const RunningAgent& agent, const std::string& lockDir) {
  if (!os::ProcessExists(agent.PID).value_or(true)) return false;
  const auto holds = os::HoldsLock(agent.PID, agentLockPath(lockDir));
  if (!holds) return !os::IsNotExist(holds.error());
  return *holds;
}

Result<AgentWait> waitForRunningAgent(const Context& ctx, const RunningAgent& agent, const std::string& lockDir,
                                      Duration blind) {
  const auto running = [&]() -> Status {
    if (agentStillRuns(agent, lockDir)) return Ok();
    return Fail(errors::Newf("the migration agent (PID {}) ended", agent.PID));
  };
  const auto ports = agentPortsOf(agent.PID);
  if (!ports) {
    CS_CHECK(running());
    return Fail(ports.error());
  }
  return waitLooking(ctx, agent.PID, NeverEvent(), NeverEvent(), running, lockDir, *ports,
                     {.quiet = Duration::zero(), .blind = blind}, [] {});
}

bool isMigrationAgent(os::Pid pid, const std::string& pidFile) {
  auto args = os::ProcessArgs(pid);
  if (!args || args->size() < 2 || (*args)[1] != "run-agent") return false;
  return os::HoldsLock(pid, pidFile).value_or(false);
}

}  // namespace corvanesync::migration
