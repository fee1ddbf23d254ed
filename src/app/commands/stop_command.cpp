#include <cstdlib>

#include "app/commands/commands.h"
#include "app/commands/migration_command.h"
#include "app/commands/source_cluster_flags.h"
#include "base/utils/defer.h"

namespace corvanesync::cmd {
namespace {

using migration::DeploymentReplicationStatus;

struct stopMigrationCommand : baseMigrationCommand {
  using baseMigrationCommand::baseMigrationCommand;

  void MustVerifyRunFlags() const {
    baseMigrationCommand::MustVerifyRunFlags();
    MustVerifyServerMode(log, serverMode);
  }
  void StopMigration(const cli::Args& args);

  bool abort = false;
  std::string serverMode;
};

void stopMigrationCommand::StopMigration(const cli::Args& args) {
  MustVerifyRunFlags();
  auto [ctx, cleanup] = PreRun("control process", args);
  utils::Defer release{cleanup};

  auto conn = initCorvaneGraphConnection(ctx, log);
  if (!conn) log.Fatal().Err(conn.error()).Send();
  const migration::Manager manager(ctx, conn->first, conn->second->GetToken());
  auto must = [this](Result<DeploymentReplicationStatus> s) {
    if (!s) log.Fatal().Err(s.error()).Send();
    return std::move(*s);
  };
  auto monitor = [&](const std::function<bool(const DeploymentReplicationStatus&)>& until) {
    auto s = runDeploymentReplicationStatusMonitor(ctx, manager, deploymentID, until);
    if (!s) log.Fatal().Err(s.error()).Msg("While monitoring synchronization status");
    return std::move(*s);
  };

  log.Info().Msg("Fetching CorvaneGraph deployment migration info...");
  DeploymentReplicationStatus status = must(manager.FetchDeploymentReplicationStatus(deploymentID));

  const migration::CancellationOptions requested{.EnsureInSync = !abort, .SourceServerMode = serverMode};
  if (status.Started) {
    if (!abort && !status.AllInSync()) {
      log.Fatal().Msgf(
          "The migration is still in progress: {:.2f} shards are in sync. To abort migration use stop command with "
          "--abort flag.",
          status.Progress * 100.0f);
    }
    log.Info().Msgf("Setting cancellation options ({}) ...", requested.String());
    status = must(manager.SetCancellationOptions(deploymentID, requested));
    log.Info().Msg("Waiting for cancellation options to be updated...");
    status = monitor([&](const DeploymentReplicationStatus& s) { return s.CancellationOptions.Equal(requested); });
    log.Info().Msg("Stopping deployment migration...");
    status = must(manager.StopCorvaneGraphDeploymentReplication(deploymentID));
    log.Info().Msg("Waiting for migration to transit into Stopping phase...");
    status = monitor([](const DeploymentReplicationStatus& s) { return s.IsStopping() || s.IsFinished(); });
  }

  if (!abort && status.IsStopping()) {
    log.Info().Msg("Deployment migration currently is stopping. Waiting for completion...");
    status = monitor([](const DeploymentReplicationStatus& s) { return s.Started || s.IsFinished(); });
    if (status.Started) log.Fatal().Msg("Unexpected status: migration has been started again");
    log.Info().Msgf("Migration have been finished. Result: {}", status.Phase);
  }

  if (abort || status.IsFinished()) {
    log.Info().Msg("Checking if migration agent is running...");
    auto pid = manager.FindAlreadyRunningMigrationAgent(agentPidFile);
    if (!pid) log.Fatal().Err(pid.error()).Send();
    if (*pid < 1) {
      log.Info().Msg("Migration agent is not running.");
    } else {
      log.Info().Msgf("Migration agent process is still running, PID {}. Stopping...", *pid);
      if (auto stopped = manager.StopMigrationAgent(*pid); !stopped) log.Fatal().Err(stopped.error()).Send();
    }
    log.Info().Msg("Done.");
  }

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
