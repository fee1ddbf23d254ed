#include "app/commands/status_monitor.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "app/cli/run_with_spinner.h"
#include "app/commands/migration_command.h"
#include "base/os/platform.h"
#include "base/trigger/trigger.h"

namespace corvanesync::cmd {
namespace {

constexpr Duration kPollInterval = std::chrono::seconds(5);
// Lets the display show the final status once more before it ends.
constexpr Duration kFinalPause = std::chrono::seconds(1);

}  // namespace

std::string FormatElapsed(Duration elapsed) {
  const auto seconds = std::chrono::round<std::chrono::seconds>(elapsed).count();
  const auto h = seconds / 3600;
  const auto m = seconds % 3600 / 60;
  const auto s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string MonitorProgressText(const migration::DeploymentReplicationStatus& status, Duration elapsed, bool console) {
  std::string text = status.String();
  if (console) text = fmt::format("{}\n{}", FormatElapsed(elapsed), text);
  if (status.AllInSync() && status.IsInProgress()) text += "\nYou can use 'stop' command to finish migration";
  return text;
}

Result<migration::DeploymentReplicationStatus> baseMigrationCommand::runDeploymentReplicationStatusMonitor(
    const Context& ctx, const migration::Manager& manager, const std::string& deploymentID,
    const std::function<bool(const migration::DeploymentReplicationStatus&)>& stop) const {
  std::shared_mutex mu;
  migration::DeploymentReplicationStatus last;  // guarded by mu
  const MonoTime started = std::chrono::steady_clock::now();
  const bool console = os::IsTerminal(1);

  auto watch = [&]() -> Status {
    for (;;) {
      auto status = CS_TRY(manager.FetchDeploymentReplicationStatus(deploymentID));
      {
        std::unique_lock lock(mu);
        last = std::move(status);
        if (stop(last)) break;
      }
      // A cancelled context ends the loop through the next fetch's failure.
      (void)trigger::WaitWithContext(ctx, kPollInterval);
    }
    (void)trigger::WaitWithContext(ctx, kFinalPause);
    return Ok();
  };
  auto progress = [&] {
    std::shared_lock lock(mu);
    return MonitorProgressText(last, std::chrono::steady_clock::now() - started, console);
  };

  if (auto st = cli::RunWithSpinner(watch, progress); !st) {
    if (!errors::IsContextCanceled(st.error())) return Fail(st.error());
  }
  std::shared_lock lock(mu);
  return last;
}

}  // namespace corvanesync::cmd
