/*
 * Ends a migration in a fixed order: set the cancellation options, wait until the platform shows
 * them, ask for the stop, wait for it to take hold and then to complete, and last end the agent on
 * this host. Each step starts from the status the step before left behind, so a run that finds the
 * replication already stopping joins in at the wait for completion. With --abort the sync check
 * and that wait are left out. Ctrl+C during a request or a wait leads to a report of what still
 * runs.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/migration_command.h"
#include "app/commands/source_cluster_flags.h"
#include "base/utils/defer.h"

namespace corvanesync::cmd {
namespace {

using migration::DeploymentReplicationStatus;

struct stopMigrationCommand : baseMigrationCommand {
  using baseMigrationCommand::baseMigrationCommand;

  // Runs before PreRun, so a wrong mode ends the command before its start-up line and before the
  // platform is contacted.
  void MustVerifyRunFlags() const {
    baseMigrationCommand::MustVerifyRunFlags();
    // stop's own text, as scripts may know it: its closing quote is missing.
    MustVerifyServerMode(log, serverMode, "Value for --source.server-mode must be 'readonly' or 'default");
  }
  void StopMigration(const cli::Args& args);

  // Drops the demand for shards in sync, both in the check here and in the options sent, and lets
  // the agent be ended without waiting for completion.
  bool abort = false;
  std::string serverMode;
};

// Where the replication stands, for a report: its phase, or whether it is
// started when the platform names no phase.
std::string StateOf(const DeploymentReplicationStatus& s) {
  if (!s.Phase.empty()) return "in phase " + s.Phase;
  return s.Started ? "started" : "not started";
}

void stopMigrationCommand::StopMigration(const cli::Args& args) {
  MustVerifyRunFlags();
  auto [ctx, cleanup] = PreRun("control process", args);
  utils::Defer release{cleanup};

  auto conn = initCorvaneGraphConnection(ctx, log);
  if (!conn) log.Fatal().Err(conn.error()).Send();
  const migration::Manager manager(ctx, conn->first, *conn->second);
  // The newest status known, declared ahead of the lambdas because they fall back on it in their
  // reports.
  DeploymentReplicationStatus status;

  // Ctrl+C ends a wait but not what it waits for: the platform goes on
  // stopping and the agent runs until a stop ends it. Say so, and how to
  // finish, and end with exit code 1.
  auto interrupted = [&](std::string_view during, const DeploymentReplicationStatus& last) {
    std::string agent;
    // A failed lookup becomes part of the report and is not fatal, so the user still learns where
    // the replication stands.
    if (auto found = findDeploymentAgent(); !found) {
      agent = fmt::format("whether the migration agent runs is not known ({})", found.error().Message());
    } else if (found->agent) {
      agent = fmt::format("the migration agent still runs with PID {}", found->agent->PID);
    } else {
      agent = "no migration agent runs";
    }
    log.Error().Msgf(
        "Interrupted while {}. The replication on the platform is {} and {}. Run 'stop{}' again to finish "
        "the migration.",
        during, StateOf(last), agent, abort ? " --abort" : "");
    // Must not return: the callers would go on as if their wait had succeeded.
    terminateProgram();
  };
  auto must = [&](Result<DeploymentReplicationStatus> s) {
    // Asked before the general error, so that a request cut short by Ctrl+C gives the full report.
    // `status` still holds the value from before the request, as it is assigned only on return.
    if (!s && ctx.Err()) interrupted("talking to the platform", status);
    if (!s) log.Fatal().Err(s.error()).Send();
    return std::move(*s);
  };
  auto monitor = [&](std::string_view during, const std::function<bool(const DeploymentReplicationStatus&)>& until) {
    auto outcome = runDeploymentReplicationStatusMonitor(ctx, manager, deploymentID, until);
    if (!outcome) log.Fatal().Err(outcome.error()).Msg("While monitoring synchronization status");
    // Interrupted before its first fetch, a monitor has seen nothing newer.
    if (outcome->interrupted) interrupted(during, outcome->status.Phase.empty() ? status : outcome->status);
    return std::move(outcome->status);
  };

  log.Info().Msg("Fetching CorvaneGraph deployment migration info...");
  auto first = manager.FetchDeploymentReplicationStatus(deploymentID);
  // Nothing has been changed yet, so a failure or Ctrl+C here needs no report on how to finish.
  if (!first) log.Fatal().Err(first.error()).Send();
  status = std::move(*first);

  const migration::CancellationOptions requested{.EnsureInSync = !abort, .SourceServerMode = serverMode};
  // Not started covers a stop that an earlier run already requested. That run's options stand, and
  // this one only waits and cleans up.
  if (status.Started) {
    // Refuses before anything is sent. Progress 0.5 is printed as "50.00", and both the
    // replication and the agent are left running.
    if (!abort && !status.AllInSync()) {
      log.Fatal().Msgf(
          "The migration is still in progress: {:.2f} shards are in sync. To abort migration use stop command with "
          "--abort flag.",
          status.Progress * 100.0f);
    }
    log.Info().Msgf("Setting cancellation options ({}) ...", requested.String());
    status = must(manager.SetCancellationOptions(deploymentID, requested));
    log.Info().Msg("Waiting for cancellation options to be updated...");
    // The stop request must not overtake the options, or the platform could begin to stop under
    // the old ones.
    status = monitor("waiting for the cancellation options to be updated",
                     [&](const DeploymentReplicationStatus& s) { return s.CancellationOptions.Equal(requested); });
    log.Info().Msg("Stopping deployment migration...");
    status = must(manager.StopCorvaneGraphDeploymentReplication(deploymentID));
    log.Info().Msg("Waiting for migration to transit into Stopping phase...");
    // A finished phase counts too: a quick stop can pass through Stopping between two polls and
    // would otherwise be waited for in vain.
    status = monitor("waiting for the migration to transit into Stopping phase",
                     [](const DeploymentReplicationStatus& s) { return s.IsStopping() || s.IsFinished(); });
  }

  if (!abort && status.IsStopping()) {
    log.Info().Msg("Deployment migration currently is stopping. Waiting for completion...");
    // A restart also ends the wait, since a started migration may not finish by itself. The check
    // below then gives up before the agent is touched.
    status = monitor("waiting for the migration to complete",
                     [](const DeploymentReplicationStatus& s) { return s.Started || s.IsFinished(); });
    if (status.Started) log.Fatal().Msg("Unexpected status: migration has been started again");
    log.Info().Msgf("Migration have been finished. Result: {}", status.Phase);
  }

  // Without --abort the agent is kept until the platform reports a finish. With it, the agent is
  // ended even while the platform is still stopping.
  if (abort || status.IsFinished()) {
    log.Info().Msg("Checking if migration agent is running...");
    // By the deployment's lock: the agent may run with another PID file,
    // and the PID file may name another deployment's agent.
    const auto found = findDeploymentAgent();
    if (!found) log.Fatal().Err(found.error()).Send();
    if (found->foreign > 0) log.Warn().Msg(migration::describeForeignAgent(agentPidFile, found->foreign));
    if (!found->agent) {
      log.Info().Msg("Migration agent is not running.");
    } else {
      const os::Pid pid = found->agent->PID;
      log.Info().Msgf("Migration agent process is still running, PID {}. Stopping...", pid);
      // Failure here is fatal, so "Done." appears only after a successful stop or when no agent
      // was found.
      if (auto stopped = manager.StopMigrationAgent(pid, found->heldFile); !stopped)
        log.Fatal().Err(stopped.error()).Send();
    }
    log.Info().Msg("Done.");
  }

  // Left until last so that a failed migration still has its agent ended; the exit code then tells
  // of the failure.
  if (!abort && status.IsFailed()) {
    log.Fatal().Msg("There were errors while stopping migration. Start migration again to ensure consistency.");
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewStopMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>(
      "stop", "Stop migration to CorvaneGraph deployment",
      "Command will stop the migration and terminate migration agent process.\n"
      "If migration is running normally, the command will wait until all shards are in sync, then\n"
      "it will switch the target deployment into ready-only or default read/write mode depending on "
      "--source.server-mode option value.\n");
  // The Run callback shares ownership, so the fields bound to flags outlive this function.
  auto self = std::make_shared<stopMigrationCommand>(projectName, log, logService);
  cmd->Run = [self](cli::Command&, const cli::Args& args) { self->StopMigration(args); };
  self->bindCommandFlags(*cmd);
  auto& flags = cmd->Flags();
  flags.Bool("abort", self->abort, false, "If specified, do not try to ensure shards synchronization when stopping");
  flags.String("source.server-mode", self->serverMode, std::string(migration::ServerModeDefault),
               "Source server mode ('readonly' or 'default') to be set after stopping migration");
  return cmd;
}

}  // namespace corvanesync::cmd
