#include "app/migration/agent_lock.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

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
  std::string absolute;
  if (!pidFile.empty()) {
    std::error_code ec;
    absolute = std::filesystem::absolute(pidFile, ec).string();
    if (ec) absolute = pidFile;
  }
  const std::string path = agentLockPath(dir);
  auto locked = os::LockFile::TryLock(path, fmt::format("{}\n{}\n", os::CurrentPid(), absolute));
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
  if (!*holds) return std::optional<RunningAgent>();
  return agent;
}

}  // namespace corvanesync::migration
