#include <cstdlib>
#include <optional>

#include "app/commands/commands.h"
#include "app/commands/migration_command.h"
#include "app/migration/access_package.h"
#include "app/migration/agent_lock.h"
#include "base/utils/defer.h"

namespace corvanesync::cmd {
namespace {

struct getMigrationStatusCommand : baseMigrationCommand {
  using baseMigrationCommand::baseMigrationCommand;

  void GetMigrationStatus(const cli::Args& args);

  bool watch = false;
  bool returnAllInSync = false;
};

void getMigrationStatusCommand::GetMigrationStatus(const cli::Args& args) {
  MustVerifyRunFlags();
  auto [ctx, cleanup] = PreRun("control process", args);
  utils::Defer release{cleanup};

  auto conn = initCorvaneGraphConnection(ctx, log);
  if (!conn) log.Fatal().Err(conn.error()).Send();
  const migration::Manager manager(ctx, conn->first, *conn->second);

  log.Info().Msg("Checking if migration agent is running...");
  auto pid = manager.FindAlreadyRunningMigrationAgent(agentPidFile);
  if (!pid) log.Fatal().Err(pid.error()).Send();
  // An agent of this deployment that another PID file names.
  std::optional<migration::RunningAgent> other;
  if (*pid < 1) {
    if (auto dir = migration::certsDirPath(os::TempDir(), deploymentID)) {
      auto found = migration::FindDeploymentAgent(*dir);
      if (found) other = std::move(*found);
    }
  }
  if (*pid > 0) {
    log.Info().Msgf("Migration agent is running. PID: {}", *pid);
  } else if (other) {
    log.Info().Msgf("Migration agent is not running with the PID file {}.", agentPidFile);
    log.Warn().Msg(migration::describeRunningAgent(*other));
  } else {
    log.Info().Msg("Migration agent is not running.");
  }

  log.Info().Msg("Fetching CorvaneGraph deployment migration info...");
  auto fetched = manager.FetchDeploymentReplicationStatus(deploymentID);
  if (!fetched) log.Fatal().Err(fetched.error()).Send();
  migration::DeploymentReplicationStatus status = std::move(*fetched);
  if (*pid < 1 && !other && status.Started) {
    log.Warn().Msg(
        "The migration is stalled: the platform runs it, but no migration agent runs to copy the data. Run 'start' to "
        "resume it.");
  }

  if (watch) {
    log.Info().Msg("Monitoring synchronization status in real-time:");
    const bool untilInSync = returnAllInSync;
    auto outcome = runDeploymentReplicationStatusMonitor(
        ctx, manager, deploymentID,
        [untilInSync](const migration::DeploymentReplicationStatus& s) { return untilInSync && s.AllInSync(); });
    if (!outcome) log.Fatal().Err(outcome.error()).Msg("While monitoring synchronization status");
    status = std::move(outcome->status);
  } else {
    log.Info().Msgf("Current status:\n{}", status.String());
  }

  if (returnAllInSync && !status.AllInSync()) log.Fatal().Msg("Not all shards are in sync");
}

}  // namespace

std::unique_ptr<cli::Command> NewGetMigrationStatusCommand(const std::string& projectName, logging::Logger& log,
                                                           LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>("status", "Print status of migration to CorvaneGraph deployment and exit",
                                            "The command will print current migration status and exit");
  auto self = std::make_shared<getMigrationStatusCommand>(projectName, log, logService);
  cmd->Run = [self](cli::Command&, const cli::Args& args) { self->GetMigrationStatus(args); };
  self->bindCommandFlags(*cmd);
  auto& flags = cmd->Flags();
  flags.Bool("watch", self->watch, false, "If true, start monitoring status. Use Ctrl+C to exit.");
  flags.Bool("return-all-in-sync", self->returnAllInSync, false,
             "If true, the command will return code 0 if all shards are in-sync, otherwise exit with code 1.");
  return cmd;
}

}  // namespace corvanesync::cmd
