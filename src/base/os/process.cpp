#include "base/os/process.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include "base/trigger/trigger.h"
#include "base/utils/strings.h"

namespace corvanesync::os {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
// How long a process may take to go once killed, and how often that is looked at.
constexpr auto kKillBound = std::chrono::seconds(5);
constexpr auto kKillPollInterval = std::chrono::milliseconds(10);

// A whole decimal number with an optional sign, nothing else.
std::optional<Pid> ParsePid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Pid pid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

Status sendTerminationSignal(const Process& process) { return SendSignal(process.pid, Signal::kTerminate); }

}  // namespace

Result<Process> FindProcess(Pid pid) {
  if (pid < 1) return Fail(errors::Newf("invalid process ID {}", pid));
  return Process{.pid = pid};
}

bool CheckProcessIsRunning(const Process& process) { return ProcessExists(process.pid).value_or(true); }

Result<Pid> FindRunningProcess(const std::string& pidFile) {
  auto content = ReadFile(pidFile);
  if (!content) {
    if (IsNotExist(content.error())) return -1;
    return Fail(errors::Wrapf(content.error(), "could not read agent PID file {}", pidFile));
  }
  const std::string_view trimmed = utils::TrimSpace(*content);
  const auto pid = ParsePid(trimmed);
  if (!pid) return Fail(errors::Newf("could not convert agent pid file content to PID: '{}'", trimmed));
  auto process = CS_TRY_WRAPF(FindProcess(*pid), "while searching for process with PID {}", *pid);
  return CheckProcessIsRunning(process) ? *pid : -1;
}

Status StopProcessGracefully(const Context& ctx, Pid pid, Duration terminationTimeout) {
  auto process = CS_TRY_WRAPF(FindProcess(pid), "while searching for process with PID {}", pid);
  if (auto st = sendTerminationSignal(process); !st) {
    if (IsNoSuchProcess(st.error())) return Ok();
    return Fail(errors::Wrapf(st.error(), "could not send termination signal to PID {}", pid));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    trigger::WaitWithContext(ctx, kPollInterval);
    auto again = CS_TRY_WRAPF(FindProcess(pid), "while searching for process with PID {}", pid);
    if (!CheckProcessIsRunning(again)) return Ok();
    if (std::chrono::steady_clock::now() - start > terminationTimeout || ctx.Err()) break;
  }
  if (auto st = SendSignal(pid, Signal::kKill); !st && !IsNoSuchProcess(st.error())) {
    return Fail(errors::Wrapf(st.error(), "could not kill process with PID {}", pid));
  }
  // A killed process lets go of its sockets and locks only as it goes: a
  // caller that takes them next (a new agent on the same ports) waits for
  // that, briefly, whatever its context.
  const auto killed = std::chrono::steady_clock::now();
  while (CheckProcessIsRunning(process) && std::chrono::steady_clock::now() - killed < kKillBound) {
    trigger::WaitWithContext(Background(), kKillPollInterval);
  }
  return Ok();
}

SysProcAttr GetDetachedSysProcAttr() { return SysProcAttr{.new_session = true}; }

}  // namespace corvanesync::os
