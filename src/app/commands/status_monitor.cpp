/*
 * Polls the platform for a deployment's replication status while a display redraws the latest one,
 * until a caller's condition holds, the context is cancelled or a fetch fails. The watcher and the
 * display share one status under a lock, and the fetch itself runs outside it. Cancellation comes
 * back as an outcome marked interrupted, so that callers can still use the last status.
 */
#include "app/commands/status_monitor.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "app/cli/run_with_spinner.h"
#include "app/commands/migration_command.h"
#include "app/platform/status.h"
#include "base/os/platform.h"
#include "base/trigger/trigger.h"

namespace corvanesync::cmd {
namespace {

// A change on the platform, or an agent's end, can go unnoticed for about this long.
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

Result<migration::DeploymentReplicationStatus> baseMigrationCommand::fetchLoggingInAgain(
    const Context& ctx, const migration::Manager& manager, const std::string& deploymentID) const {
  auto status = manager.FetchDeploymentReplicationStatus(deploymentID);
  // A cancelled call is not worth a new login. Only a refused token gets one, and a second refusal
  // goes to the caller.
  if (status || ctx.Err() || !platformapi::IsUnauthenticated(status.error())) return status;
  log.Warn().Err(status.error()).Msg("The platform no longer accepts the access token. Logging in again...");
  CS_CHECK(manager.LogInAgain());
  return manager.FetchDeploymentReplicationStatus(deploymentID);
}

Result<MonitorOutcome> baseMigrationCommand::runDeploymentReplicationStatusMonitor(
    const Context& ctx, const migration::Manager& manager, const std::string& deploymentID,
    const std::function<bool(const migration::DeploymentReplicationStatus&)>& stop) const {
  std::shared_mutex mu;
  migration::DeploymentReplicationStatus last;  // guarded by mu
  bool reached = false;                         // written by the watcher only, read after it ended
  const MonoTime started = std::chrono::steady_clock::now();
  const bool console = os::IsTerminal(1);

  auto watch = [&]() -> Status {
    for (;;) {
      auto status = CS_TRY(fetchLoggingInAgain(ctx, manager, deploymentID));
      {
        std::unique_lock lock(mu);
        last = std::move(status);
        // The condition runs with the lock held, so a slow one holds up the display.
        if (stop(last)) break;
      }
      if (trigger::WaitWithContext(ctx, kPollInterval) == trigger::Action::ContextDone) return Fail(ctx.Err());
    }
    // Set before the pause, so Ctrl+C during it still counts as reached.
    reached = true;
    (void)trigger::WaitWithContext(ctx, kFinalPause);
    return Ok();
  };
  auto progress = [&] {
    std::shared_lock lock(mu);
    // Elapsed time is worked out on each redraw and so advances between polls.
    return MonitorProgressText(last, std::chrono::steady_clock::now() - started, console);
  };

  if (auto st = cli::RunWithSpinner(watch, progress); !st) {
    // Other errors discard the last status; a cancellation keeps it.
    if (!errors::IsContextCanceled(st.error())) return Fail(st.error());
  }
  std::shared_lock lock(mu);
  return MonitorOutcome{.status = last, .interrupted = !reached};
}

}  // namespace corvanesync::cmd
