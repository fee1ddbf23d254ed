#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/agent_command.h"
#include "app/commands/commands.h"
#include "app/commands/flag_checks.h"
#include "app/commands/migration_command.h"
#include "app/commands/source_cluster_flags.h"
#include "app/migration/access_package.h"
#include "app/migration/agent_lock.h"
#include "app/migration/local_cluster.h"
#include "app/platform/replication.h"
#include "base/os/platform.h"
#include "base/utils/defer.h"
#include "base/utils/duration.h"
#include "base/utils/host_port.h"

namespace corvanesync::cmd {
namespace {

using migration::DeploymentReplicationStatus;

// How long the agent has to say that its servers listen before `start`
// looks at the agent's ports itself.
constexpr Duration kAgentQuietBound = std::chrono::seconds(10);
// How long `start` waits for an agent that it cannot look at (its sockets
// cannot be read, it holds no lock, another process holds it) before it
// says so and stops waiting. An agent takes its lock in its first moments.
constexpr Duration kAgentBlindBound = std::chrono::seconds(60);
// How often `start` looks whether an agent it did not launch still runs.
constexpr Duration kAgentEndCheckInterval = std::chrono::seconds(2);

struct startMigrationCommand : baseMigrationCommand {
  using baseMigrationCommand::baseMigrationCommand;

  void MustVerifyRunFlags();
  void StartMigration(const cli::Args& args);
  void refuseAgentsLeftAlone(const migration::DeploymentAgent& found) const;
  Status checkAgentPortsFree() const;
  void reportUnconfirmedAgent(os::Pid pid, const migration::AgentWait& waited) const;
  migration::RunningAgent waitForAnotherAgent(const Context& ctx, const std::string& lockDir,
                                              migration::RunningAgent agent) const;
  migration::AgentConfig prepareMigrationAgentConfig(const DeploymentReplicationStatus& status) const;

  sourceClusterFlags source;
  bool ignoreMetricsData = false;
  bool startProcess = true;
  std::string logLevel;
  std::string logFile;
  std::string listenHost;
  int masterPort = 0;
  int workerPort = 0;
  migration::AgentWorkerArgs argsWorker;
  bool checkOnly = false;
  bool watch = true;
};

void startMigrationCommand::MustVerifyRunFlags() {
  baseMigrationCommand::MustVerifyRunFlags();
  source.MustVerifyRunFlags(log);
  MustPass(log, CheckPort("agent.master-port", masterPort));
  MustPass(log, CheckPort("agent.worker-port", workerPort));
  MustPass(log, CheckDistinctPorts("agent.master-port", masterPort, "agent.worker-port", workerPort));
  MustPass(log, CheckAtLeast("agent.worker.max-initial-sync-tasks", argsWorker.MaxInitialSyncTasks, 1));
  if (logLevel.empty()) logLevel = std::string(logging::LevelName(log.GetLevel()));
  // The agent would end at start-up on these, after the platform has
  // started the replication.
  MustPass(log, CheckLogLevel("agent.log-level", logLevel));
  MustPass(log, CheckLogFile("agent.log-file", logFile));
  MustPass(log, CheckPIDFile("agent.pid-file", agentPidFile));
  MustPass(log, CheckListenHost("agent.listen-host", listenHost, masterPort));
}

// Ends the command when the deployment's agent, or the one its PID file
// names, is to be left alone: neither joined nor stopped nor replaced.
void startMigrationCommand::refuseAgentsLeftAlone(const migration::DeploymentAgent& found) const {
  // The PID file may be shared with another deployment's agent, and this
  // deployment's agent could not lock the file beside it.
  if (found.foreign > 0) {
    log.Fatal().Msgf("{} Give this deployment's agent a PID file of its own with --agent.pid-file.",
                     migration::describeForeignAgent(agentPidFile, found.foreign));
  }
  // One agent per deployment: another PID file (a variable not exported in
  // this shell) must not start a second one beside it.
  if (found.agent && !found.namedByPIDFile) log.Fatal().Msg(migration::describeRunningAgent(*found.agent));
}

// Binds the listen host with both of the agent's ports, as the agent's
// servers do, and releases them: a port another program listens on, or an
// address that is not this host's, is found before the platform is asked.
Status startMigrationCommand::checkAgentPortsFree() const {
  // Both at once, as the agent holds them.
  std::vector<os::UniqueFd> bound;
  for (const auto& [flag, port] : {std::pair{"agent.master-port", masterPort}, {"agent.worker-port", workerPort}}) {
    auto held = os::BindTCP(listenHost, port);
    if (!held) {
      return Fail(errors::Wrapf(held.error(), "The migration agent could not listen on {} (--{})",
                                utils::JoinHostPort(listenHost, port), flag));
    }
    bound.push_back(std::move(*held));
  }
  return Ok();
}

// Says that the wait for the agent `pid` ended without seeing its servers
// listen, and what it saw; ends the command when no process holds the
// deployment's lock. The agent is left running either way.
void startMigrationCommand::reportUnconfirmedAgent(os::Pid pid, const migration::AgentWait& waited) const {
  const std::string bound = utils::FormatDuration(kAgentBlindBound);
  if (waited.outcome == migration::AgentWait::Outcome::kNoAgent) {
    log.Fatal().Msgf(
        "Could not confirm the migration agent (PID {}): for {}, {}. It is left running: 'status' shows whether a "
        "migration agent of this deployment runs, 'stop' ends it.",
        pid, bound, waited.seen);
  }
  log.Warn().Msgf(
      "Could not confirm that the migration agent (PID {}) listens: for {}, {}. It is left running: 'status' shows "
      "whether the migration goes on.",
      pid, bound, waited.seen);
}

// Waits for another `start`'s agent of this deployment as for one's own:
// until it holds the deployment's lock and listens on the ports of its own
// command line. Ends the command when that agent ends first, or when
// another PID file names it; returns at once when `ctx` ends. Returns the
// agent the migration goes on with: another one may have taken the lock.
migration::RunningAgent startMigrationCommand::waitForAnotherAgent(const Context& ctx, const std::string& lockDir,
                                                                   migration::RunningAgent agent) const {
  for (;;) {
    log.Info().Msgf(
        "Waiting for migration agent PID {} to listen on the ports of its command line (Ctrl+C stops waiting, not "
        "the agent)...",
        agent.PID);
    auto waited = migration::waitForRunningAgent(ctx, agent, lockDir, kAgentBlindBound);
    if (!waited) {
      if (ctx.Err()) return agent;
      log.Fatal()
          .Err(waited.error())
          .Msgf(
              "The migration agent PID {} ended before it listened: no migration agent feeds the migration. Run "
              "'start' again to resume it.",
              agent.PID);
    }
    using enum migration::AgentWait::Outcome;
    if (waited->outcome == kListening) {
      log.Info().Msgf("Migration agent PID {} listens. The migration goes on with that agent.", agent.PID);
      return agent;
    }
    if (waited->outcome != kAnotherAgent) {
      reportUnconfirmedAgent(agent.PID, *waited);
      return agent;
    }
    log.Info().Msgf("Migration agent PID {} no longer holds the deployment's lock: {}.", agent.PID, waited->seen);
    const auto found = findDeploymentAgent();
    if (found) refuseAgentsLeftAlone(*found);
    agent = waited->other;
  }
}

// Says how the agent this command launched ended and what it wrote last.
void reportEndedAgent(const logging::Logger& log, const migration::launchedAgent& agent) {
  auto [how, lines] = agent.Report();
  if (lines.empty()) {
    log.Error().Msgf("The migration agent (PID {}) ended: {}. It wrote nothing.", agent.PID(), how);
    return;
  }
  log.Error().Msgf("The migration agent (PID {}) ended: {}. Its last lines:", agent.PID(), how);
  for (const std::string& line : lines) log.Error().Msgf("  agent: {}", line);
}

migration::AgentConfig startMigrationCommand::prepareMigrationAgentConfig(
    const DeploymentReplicationStatus& status) const {
  auto bin = migration::AgentBinPath();
  if (!bin) {
    log.Warn().Err(bin.error()).Msgf("could not determine current executable path. Falling back to {}.", projectName);
    bin = projectName;
  }
  migration::AgentConfig cfg;
  static_cast<CorvaneGraphConnectionOptions&>(cfg) = corvaneGraph;
  cfg.BinPath = *bin;
  cfg.LogLevel = logLevel;
  cfg.LogFile = logFile;
  cfg.PIDFile = agentPidFile;
  cfg.ForwarderEndpoint = status.ForwarderEndpoint;
  cfg.ListenHost = listenHost;
  cfg.MasterPort = masterPort;
  cfg.WorkerPort = workerPort;
  cfg.ClusterEndpoints = source.endpoints;
  cfg.ClusterJWTSecret = source.jwtSecret;
  cfg.ClusterCACertFile = source.tlsCACertFile;
  cfg.ArgsWorker = argsWorker;
  return cfg;
}

void startMigrationCommand::StartMigration(const cli::Args& args) {
  MustVerifyRunFlags();
  auto [ctx, cleanup] = PreRun("control process", args);
  utils::Defer release{cleanup};
  if (!isLoopbackHost(listenHost)) log.Warn().Msg(nonLoopbackListenWarning("--agent.listen-host", listenHost));

  auto must = [this]<class T>(Result<T> r) {
    if (!r) log.Fatal().Err(r.error()).Send();
    return std::move(*r);
  };
  auto monitor = [&](const migration::Manager& manager,
                     const std::function<bool(const DeploymentReplicationStatus&)>& until) {
    auto outcome = runDeploymentReplicationStatusMonitor(ctx, manager, deploymentID, until);
    if (!outcome) log.Fatal().Err(outcome.error()).Msg("While monitoring synchronization status");
    return std::move(*outcome);
  };

  log.Info().Msg("Establishing connection to local cluster...");
  const auto cluster =
      must(migration::InitLocalClusterConnection(source.endpoints, source.prepareClientAuthentication()));
  auto conn = must(initCorvaneGraphConnection(ctx, log));
  const migration::Manager manager(ctx, conn.first, *conn.second);

  log.Info().Msg("Fetching info about local cluster...");
  const auto local = must(manager.FetchLocalDeploymentInfo(*cluster, ignoreMetricsData));
  log.Info().Msg("Fetching CorvaneGraph deployment info...");
  const auto remote = must(manager.FetchCorvaneGraphDeploymentInfo(deploymentID));
  log.Info().Msgf("Found remote deployment '{}'", remote.Name);
  if (!remote.Ready) log.Fatal().Msg("Specified deployment is not ready for migration");

  log.Info().Msg("Checking specified deployment for compatibility...");
  if (const auto reasons = migration::CheckDeploymentCompatibility(local, remote); !reasons.empty()) {
    log.Fatal().Msgf("Specified target deployment is not compatible:\n{}\n", fmt::join(reasons, "\n"));
  }

  log.Info().Msg("Preparing TLS certificates access package...");
  const auto access = must(migration::CreateAgentAccessPackage(deploymentID));
  if (checkOnly) {
    log.Info().Msg("--check-only flag was provided. The deployments are compatible. Exiting.");
    return;
  }

  log.Info().Msg("Checking if migration agent is already running...");
  const migration::DeploymentAgent found = must(findDeploymentAgent());
  refuseAgentsLeftAlone(found);
  const os::Pid pid = found.agent ? found.agent->PID : -1;
  log.Info().Msg("Fetching CorvaneGraph deployment migration info...");
  DeploymentReplicationStatus status = must(manager.FetchDeploymentReplicationStatus(deploymentID));

  const bool runningOnPlatform = status.Started || status.IsStopping();
  if (runningOnPlatform && !status.Access.Equals(access)) {
    log.Fatal().Msg(
        "Migration to CorvaneGraph platform is already running, but with different access package. Please wait for "
        "it to finish, then start new migration.");
  }

  // An agent that runs beside a replication the platform still runs is
  // joined as it is; one without a replication is stopped and replaced.
  // One this command launches is watched until the command ends, and so is
  // another `start`'s agent that the migration goes on with.
  std::unique_ptr<migration::launchedAgent> launched;
  std::optional<migration::RunningAgent> another;
  const std::string lockDir = std::filesystem::path(access.ClientAuthCAPath).parent_path().string();
  // Ends the command for any agent but one its PID file names; another
  // agent of the deployment that it names is the one to wait for, once it
  // holds the deployment's lock: only that lock is watched while waiting,
  // and an agent found through the PID file alone would count as ended.
  const auto anotherAgentSince = [&]() -> std::optional<migration::RunningAgent> {
    const auto other = findDeploymentAgent();
    if (!other || !(other->foreign > 0 || (other->agent && other->agent->PID != pid))) return std::nullopt;
    refuseAgentsLeftAlone(*other);
    if (other->heldFile != migration::agentLockPath(lockDir)) return std::nullopt;
    return other->agent;
  };
  const bool joined = pid > 0 && runningOnPlatform;
  if (pid > 0) log.Info().Msgf("Migration agent is already running! PID: {}", pid);
  if (pid > 0 && !joined) {
    log.Info().Msg("CorvaneGraph deployment migration is not running. Stopping migration agent...");
    if (auto stopped = manager.StopMigrationAgent(pid, found.heldFile); !stopped) {
      log.Warn().Err(stopped.error()).Send();
    }
    log.Info().Msg("Migration agent stopped.");
  }

  if (!joined && startProcess) {
    // The ports may be taken by another `start`'s agent of this deployment
    // by now: the migration then goes on with it, as when `start` finds it.
    // Not so for the agent this command found at first and failed to stop:
    // it was started for another replication.
    if (const Status free = checkAgentPortsFree(); !free) {
      another = anotherAgentSince();
      if (!another) log.Fatal().Msg(free.error().Message());
      log.Info().Msgf("{} Another migration agent runs for this deployment by now: PID {}, PID file {}.",
                      free.error().Message(), another->PID, another->PIDFile);
    }
  }

  if (!joined && !another) {
    if (status.IsStopping()) {
      log.Warn().Msg(
          "CorvaneGraph deployment migration currently is in Stopping phase. Please wait for full stop before "
          "starting migration again.");
    } else if (status.Started) {
      log.Info().Msg("Migration to CorvaneGraph deployment is already running!");
    } else {
      if (status.Phase == platformapi::DeploymentReplicationPhaseCompleted) {
        log.Info().Msg("The last migration to this deployment has completed. A new migration starts now.");
      }
      log.Info().Msg("Sending CorvaneGraph request to start migration...");
      status = must(manager.StartCorvaneGraphDeploymentReplication(deploymentID, access));
      log.Info().Msg("Waiting for migration phase to update...");
      auto outcome = monitor(
          manager, [](const DeploymentReplicationStatus& s) { return !s.Started || !s.ForwarderEndpoint.empty(); });
      status = std::move(outcome.status);
      if (status.Started) log.Info().Msg("CorvaneGraph deployment migration have been initiated.");
      // Ctrl+C ends only the wait: without the endpoint no agent can be
      // launched below, and the platform keeps the replication started.
      if (outcome.interrupted) {
        log.Warn().Msg(
            "Interrupted while waiting for the platform's forwarder endpoint: the replication stays started on the "
            "platform. Run 'start' again to go on, or 'stop --abort' to end it.");
      }
    }

    log.Info().Msg("Migration agent is not running.");
    if (startProcess) {
      if (status.ForwarderEndpoint.empty())
        log.Fatal().Msg("Forwarder endpoint still not ready. Please retry again later.");
      log.Info().Msg("Starting agent...");
      launched = must(manager.StartMigrationAgentInBackground(access, prepareMigrationAgentConfig(status)));
      Status up = launched->Running();
      if (up) {
        log.Info().Msgf("Migration agent have started. PID: {}", launched->PID());
        // The agent's servers listen only once its tunnel stands (and its
        // worker once its master configured it): until then, the agent may
        // still fail (a port in use) after the 2 s above.
        log.Info().Msgf(
            "Waiting for the migration agent's sync master to listen on port {} and its worker on port {} (Ctrl+C "
            "stops waiting, not the agent)...",
            masterPort, workerPort);
        auto waited = migration::waitForAgentServers(
            ctx, *launched, lockDir, {.master = masterPort, .worker = workerPort},
            {.quiet = kAgentQuietBound, .blind = kAgentBlindBound}, [&] {
              log.Info().Msgf(
                  "The migration agent has not said yet that its sync master listens: it may still be opening its "
                  "tunnel to the platform (for up to 30 minutes), or its output goes elsewhere. Waiting until it "
                  "listens on ports {} and {}...",
                  masterPort, workerPort);
            });
        using enum migration::AgentWait::Outcome;
        if (!waited) {
          up = Fail(waited.error());
        } else if (waited->outcome == kListening) {
          log.Info().Msg("The migration agent's sync master listens.");
        } else if (waited->outcome == kAnotherAgent) {
          // What it started runs on; the migration goes on with the holder.
          another = anotherAgentSince();
          if (!another) {
            log.Fatal().Msgf("Could not confirm the migration agent (PID {}): {}.", launched->PID(), waited->seen);
          }
          log.Info().Msgf("The process started here (PID {}) runs on, but {}.", launched->PID(), waited->seen);
          launched.reset();
        } else {
          reportUnconfirmedAgent(launched->PID(), *waited);
        }
      }
      if (!up && launched->Exit()) {
        // Two `start`s at once: the other one's agent took the locks first,
        // and the migration goes on with it once it listens.
        another = anotherAgentSince();
        if (another) {
          log.Info().Msgf(
              "The migration agent started here (PID {}) ended: another migration agent runs for this deployment, "
              "PID {}, PID file {}.",
              launched->PID(), another->PID, another->PIDFile);
          launched.reset();
        } else {
          // An agent that ends at start-up leaves the replication as it was.
          reportEndedAgent(log, *launched);
          if (status.Started) {
            log.Error().Msg(
                "The replication stays started on the platform, with no migration agent to feed it. Run 'start' "
                "again to resume the migration, or 'stop --abort' to end it.");
          }
          log.Fatal().Err(up.error()).Send();
        }
      }
    } else {
      log.Info().Msg("Skipped starting agent because --agent.start-process=false was specified.");
    }
  }
  if (another) another = waitForAnotherAgent(ctx, lockDir, *another);

  if (watch && !ctx.Err()) {
    log.Info().Msg("Monitoring synchronization status in real-time:");
    // Ctrl+C here only ends the watch: what runs goes on, as the report
    // below says. So does the end of the agent the migration goes on with.
    const ScopedContext watching(WithCancel(ctx));
    const Event agentEnded = launched ? launched->Ended() : Event();
    std::jthread anotherEnd;
    if (another) {
      // Not a child of ours: looked at.
      anotherEnd = std::jthread([&] {
        while (WaitAny({watching.ctx().Done()}, std::chrono::steady_clock::now() + kAgentEndCheckInterval) < 0) {
          if (!migration::agentStillRuns(*another, lockDir)) return agentEnded.Signal();
        }
      });
    }
    std::jthread agentEnd;
    if (launched || another) {
      agentEnd = std::jthread([&] {
        WaitAny({agentEnded, watching.ctx().Done()});
        watching.cancel()();
      });
    }
    auto outcome = runDeploymentReplicationStatusMonitor(
        watching.ctx(), manager, deploymentID, [](const DeploymentReplicationStatus& s) { return s.IsFinished(); });
    watching.cancel()();
    if (!outcome) log.Fatal().Err(outcome.error()).Msg("While monitoring synchronization status");
    status = std::move(outcome->status);
    if (agentEnded.Signaled() && !status.IsFinished() && !ctx.Err()) {
      // A stop from elsewhere ends the agent too, once the platform has
      // stopped the replication; only an end while it runs is a failure.
      status = must(manager.FetchDeploymentReplicationStatus(deploymentID));
      if (status.Started) {
        if (launched) {
          reportEndedAgent(log, *launched);
        } else {
          log.Error().Msgf("The migration agent (PID {}) ended.", another->PID);
        }
        log.Fatal().Msg(
            "The migration agent ended while the migration runs: nothing is copied any more. Run 'start' again to "
            "resume the migration.");
      }
      if (!status.IsFinished()) {
        status = monitor(manager, [](const DeploymentReplicationStatus& s) { return s.IsFinished(); }).status;
      }
    }
  }

  const migration::DeploymentAgent last = must(findDeploymentAgent());
  const os::Pid agent = last.agent ? last.agent->PID : -1;
  if (status.IsFinished()) {
    log.Info().Msgf("Replication have been finished. Result: {}", status.Phase);
    if (agent > 0) {
      log.Info().Msgf("Migration agent process still running with PID {}. Use 'stop' command to stop it.", agent);
    }
    log.Info().Msg("Done.");
  } else {
    log.Info().Msg("Status watching stopped.");
    if (agent > 0) log.Warn().Msgf("Be aware that underlying agent process still running. PID: {}", agent);
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewStartMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                       LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>(
      "start", "Start migration to CorvaneGraph deployment and print status continuously",
      "Please ensure you have CorvaneGraph credentials and target deployment ID before running this command.\n"
      "This command checks if migration is possible and executes the 'migration agent' sub-process\n"
      "which will synchronize your cluster with target CorvaneGraph deployment.\n"
      "\n"
      "After successful start of migration, it will enter monitoring mode and print the\n"
      "synchronization status in real-time. You can terminate this process if you don't want to see the status.\n"
      "Underlying agent process will continue to work. To stop the migration and underlying process, use 'stop' "
      "command.\n"
      "\n"
      "Restarting same command will try to restore the migration state if something went wrong.\n"
      "\n"
      "During active migration, target deployment is switched to read-only mode.\n"
      "Your source data cluster still is usable during the migration.\n");
  auto self = std::make_shared<startMigrationCommand>(projectName, log, logService);
  cmd->Run = [self](cli::Command&, const cli::Args& args) { self->StartMigration(args); };
  self->bindCommandFlags(*cmd);
  self->source.bindCommandFlags(*cmd);
  auto& flags = cmd->Flags();
  flags.Bool("source.ignore-metrics", self->ignoreMetricsData, false,
             "Metrics reported by corvaned (e.g. disk usage) can be incorrect in some situations. Set it to true to "
             "ignore them.");
  flags.Bool("agent.start-process", self->startProcess, true, "Whether to start agent process automatically or not");
  flags.String("agent.log-level", self->logLevel, "",
               "Logging severity level for migration agent process. If not specified, --log.level value will be used");
  flags.String("agent.log-file", self->logFile, "", "If not empty, migration agent will output logs to specified file");
  flags.String("agent.listen-host", self->listenHost, "127.0.0.1",
               "The address migration agent will listen on (an IP address; host names are refused).");
  flags.Int("agent.master-port", self->masterPort, 8629,
            "The port migration agent will listen on. Change it if some other application is listening to it.");
  flags.Int("agent.worker-port", self->workerPort, 8729,
            "The port used for internal communication. Change it if some other application is listening to it.");
  flags.Int("agent.worker.max-initial-sync-tasks", self->argsWorker.MaxInitialSyncTasks, 16,
            "How many tasks can be in initial-sync phase at the same time per worker");
  flags.Bool("check-only", self->checkOnly, false,
             "If true, no data will be migrated. The tool will check if migration is possible.");
  flags.Bool("watch", self->watch, true,
             "If true, the command will monitor status after starting. Use Ctrl+C to exit.");
  return cmd;
}

}  // namespace corvanesync::cmd
