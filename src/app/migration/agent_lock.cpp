#include "app/migration/agent_lock.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "app/migration/agent.h"
#include "base/os/process.h"
#include "base/utils/strings.h"

namespace corvanesync::migration {
namespace {

constexpr char kAgentLockName[] = "agent.lock";

// Marks the refusal of a lock that a running agent holds.
class agentRunning final : public ErrorPayload {};

// "<pid>\n<pid file>\n"; nullopt for anything else (a file being written).
std::optional<RunningAgent> parseLockFile(std::string_view content) {
  const auto lines = utils::Split(content, '\n');
  if (lines.size() != 3 || !lines[2].empty()) return std::nullopt;
  RunningAgent agent;
  const auto [end, ec] = std::from_chars(lines[0].data(), lines[0].data() + lines[0].size(), agent.PID);
  if (ec != std::errc() || end != lines[0].data() + lines[0].size() || agent.PID < 1) return std::nullopt;
  agent.PIDFile = std::string(lines[1]);
  return agent;
}

// `pidFile` as the lock names it: absolute and without "." or "..", or as
// it is when it cannot be made so; empty for none.
std::string absolutePath(const std::string& pidFile) {
  if (pidFile.empty()) return pidFile;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(pidFile, ec);
  return ec ? pidFile : absolute.lexically_normal().string();
}

}  // namespace

std::string agentLockPath(const std::string& dir) { return dir + "/" + kAgentLockName; }

bool IsAgentRunning(const Error& err) { return errors::As<agentRunning>(err) != nullptr; }

std::string describeRunningAgent(const RunningAgent& agent) {
  if (agent.PIDFile.empty()) {
    return fmt::format("A migration agent already runs for this deployment: PID {}, without a PID file.", agent.PID);
  }
  return fmt::format(
      "A migration agent already runs for this deployment: PID {}, PID file {}. Reach it with --agent.pid-file {} (or "
      "export CORVANESYNC_AGENT_PID_FILE={}) for status, stop and start.",
      agent.PID, agent.PIDFile, agent.PIDFile, agent.PIDFile);
}

Result<os::LockFile> LockDeploymentAgent(const std::string& dir, const std::string& pidFile) {
  const std::string path = agentLockPath(dir);
  auto locked = os::LockFile::TryLock(path, fmt::format("{}\n{}\n", os::CurrentPid(), absolutePath(pidFile)));
  if (locked) return std::move(*locked);
  if (!os::IsLockBusy(locked.error())) return Fail(errors::Wrap(locked.error(), "can not lock the migration agent"));
  // The holder writes its file only once it holds the lock: read a moment
  // too early, it names nobody yet.
  auto holder = FindDeploymentAgent(dir);
  const std::string refusal =
      holder && *holder ? describeRunningAgent(**holder)
                        : fmt::format("A migration agent already runs for this deployment: it holds {}", path);
  return Fail(errors::WithPayload(refusal, std::make_shared<agentRunning>()));
}

Result<std::optional<RunningAgent>> FindDeploymentAgent(const std::string& dir) {
  const std::string path = agentLockPath(dir);
  auto content = os::ReadFile(path);
  if (!content) {
    if (os::IsNotExist(content.error())) return std::optional<RunningAgent>();
    return Fail(errors::Wrapf(content.error(), "can not read {}", path));
  }
  auto agent = parseLockFile(*content);
  if (!agent) return std::optional<RunningAgent>();
  auto holds = os::HoldsLock(agent->PID, path);
  if (!holds) {
    // Gone between the read and the look: released by an agent that ended.
    if (os::IsNotExist(holds.error())) return std::optional<RunningAgent>();
    return Fail(errors::Wrapf(holds.error(), "can not check {}", path));
  }
  // A process that is no agent may hold it too: one that took the ended
  // agent's PID and inherited nothing, or a child of the agent that did.
  if (!*holds || !isMigrationAgent(agent->PID, path)) return std::optional<RunningAgent>();
  return agent;
}

namespace {

// Whether the agent `pid` serves the deployment of the access-package
// directory `dir`: its client CA file lies in a directory of that name
// (under whatever temporary folder its `start` had).
bool servesDeployment(os::Pid pid, const std::string& dir) {
  auto args = os::ProcessArgs(pid);
  if (!args) return false;
  constexpr std::string_view kFlag = "--server.client-cafile";
  for (size_t i = 0; i < args->size(); ++i) {
    std::string_view arg = (*args)[i];
    std::string_view value;
    if (arg == kFlag && i + 1 < args->size()) {
      value = (*args)[i + 1];
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      value = arg.substr(kFlag.size() + 1);
    } else {
      continue;
    }
    return std::filesystem::path(value).parent_path().filename() == std::filesystem::path(dir).filename();
  }
  return false;
}

}  // namespace

Result<DeploymentAgent> FindAgentOfDeployment(const std::string& dir, const std::string& pidFile) {
  DeploymentAgent found{.agent = CS_TRY(FindDeploymentAgent(dir)), .heldFile = agentLockPath(dir)};
  os::Pid named = -1;
  if (!pidFile.empty()) {
    named = CS_TRY(os::FindRunningProcess(pidFile));
    if (named > 0 && !isMigrationAgent(named, pidFile)) named = -1;
  }
  // The lock names the agent's PID file too: an agent whose PID file was
  // deleted under it is still the one this command's PID file is for.
  const bool lockNamesPIDFile = found.agent && !pidFile.empty() && absolutePath(pidFile) == found.agent->PIDFile;
  found.namedByPIDFile = found.agent && (named == found.agent->PID || lockNamesPIDFile);
  if (named < 1 || (found.agent && named == found.agent->PID)) return found;
  if (!servesDeployment(named, dir)) {
    found.foreign = named;
  } else if (!found.agent) {
    // This deployment's agent that holds no lock here: one that is taking
    // it right now, or one whose `start` had another temporary folder.
    found.agent = RunningAgent{.PID = named, .PIDFile = absolutePath(pidFile)};
    found.namedByPIDFile = true;
    found.heldFile = pidFile;
  }
  return found;
}

std::string describeForeignAgent(const std::string& pidFile, os::Pid pid) {
  return fmt::format("The PID file {} names the migration agent of another deployment (PID {}); it is left alone.",
                     pidFile, pid);
}

}  // namespace corvanesync::migration
