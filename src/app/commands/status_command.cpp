/*
 * Reports on one deployment's migration from two sources: a search for its agent on this host, and
 * the replication status read from the platform. The agent is looked up first because its result
 * feeds both the warning that nothing may be copied and the check made on each poll of a watch. A
 * watch hands a stop condition to the shared status monitor and takes back the last status seen.
 * The code after each failure check relies on a Fatal log entry ending the process.
 */
#include <cstdlib>
#include <optional>

#include "app/commands/commands.h"
#include "app/commands/migration_command.h"
#include "app/migration/agent_lock.h"
#include "base/utils/defer.h"

namespace corvanesync::cmd {
namespace {

struct getMigrationStatusCommand : baseMigrationCommand {
  using baseMigrationCommand::baseMigrationCommand;

  void GetMigrationStatus(const cli::Args& args);

  // Alone, this polls until Ctrl+C. Together with returnAllInSync the watch also ends at the first
  // status that is all in sync.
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
  const auto found = findDeploymentAgent();
  if (!found) log.Fatal().Err(found.error()).Send();
  if (found->foreign > 0) log.Warn().Msg(migration::describeForeignAgent(agentPidFile, found->foreign));
  // namedByPIDFile implies that agent is set, since it is dereferenced here unchecked. The next
  // branch is an agent of this deployment that the PID file does not name.
  if (found->namedByPIDFile) {
    log.Info().Msgf("Migration agent is running. PID: {}", found->agent->PID);
  } else if (found->agent) {
    log.Info().Msgf("Migration agent is not running with the PID file {}.", agentPidFile);
    log.Warn().Msg(migration::describeRunningAgent(*found->agent));
  } else {
    log.Info().Msg("Migration agent is not running.");
  }

  log.Info().Msg("Fetching CorvaneGraph deployment migration info...");
  auto fetched = manager.FetchDeploymentReplicationStatus(deploymentID);
  if (!fetched) log.Fatal().Err(fetched.error()).Send();
  migration::DeploymentReplicationStatus status = std::move(*fetched);
  // Only this host is looked at: an agent may run on another host, or be
  // run by hand (--agent.start-process=false).
  if (!found->agent && status.Started) {
    log.Warn().Msg(
        "The platform runs the migration, but no migration agent of this deployment runs on this host. Unless one "
        "runs elsewhere, nothing is copied: run 'start' to resume the migration.");
  }

  if (watch) {
    log.Info().Msg("Monitoring synchronization status in real-time:");
    const bool untilInSync = returnAllInSync;
    // The agent seen above may end while the display runs: asked on every
    // poll, so that its end is not drawn over as progress.
    const std::optional<migration::RunningAgent> agent = found->agent;
    bool agentEnded = false;
    auto outcome = runDeploymentReplicationStatusMonitor(
        ctx, manager, deploymentID, [&](const migration::DeploymentReplicationStatus& s) {
          if (agent && s.Started) {
            auto now = findDeploymentAgent();
            // A failed lookup leaves agentEnded false, so the watch goes on. Another PID counts as
            // an end: if 100 was seen at first and 200 runs now, the watch stops.
            agentEnded = now && (!now->agent || now->agent->PID != agent->PID);
            if (agentEnded) return true;
          }
          return untilInSync && s.AllInSync();
        });
    if (!outcome) log.Fatal().Err(outcome.error()).Msg("While monitoring synchronization status");
    status = std::move(outcome->status);
    // This comes before the in-sync check below, so that a lost agent is reported as such and not
    // as shards out of sync.
    if (agentEnded) {
      log.Fatal().Msgf(
          "The migration agent (PID {}) has ended while the platform runs the migration: nothing is copied any more. "
          "Run 'start' to resume the migration.",
          agent->PID);
    }
  } else {
    log.Info().Msgf("Current status:\n{}", status.String());
  }

  // Covers the single print and the watch alike. A watch ended by Ctrl+C arrives here too, with
  // the last status it saw.
  if (returnAllInSync && !status.AllInSync()) log.Fatal().Msg("Not all shards are in sync");
}

}  // namespace

std::unique_ptr<cli::Command> NewGetMigrationStatusCommand(const std::string& projectName, logging::Logger& log,
                                                           LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>("status", "Print status of migration to CorvaneGraph deployment and exit",
                                            "The command will print current migration status and exit");
  // Shared with the Run callback, which keeps the fields that the flags write to alive until the
  // command runs.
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
