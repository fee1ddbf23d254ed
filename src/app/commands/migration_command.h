// The platform flags and the base of the migration commands start, status
// and stop (the agent's run-agent has the platform flags too).
//
// A platform setting has a current flag (--corvane-graph.*) and a
// deprecated alias (--sandrel.*) writing the same setting. Its value comes,
// in this order of precedence, from the command line, the "CORVANESYNC_"
// variable of the first pass, the variable without prefix of the second
// pass (migration commands only), then the default.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli/command.h"
#include "app/commands/base_command.h"
#include "app/migration/agent_lock.h"
#include "app/migration/connection.h"
#include "app/migration/manager.h"

namespace corvanesync::cmd {

using migration::CorvaneGraphConnectionOptions;

inline constexpr std::string_view kDefaultCorvaneGraphAPIEndpoint = "api.cloud.corvanegraph.com";

// The flags that carry a secret (the platform's API secret, the local
// cluster's JWT secret, the agent's master JWT secret), whose values are
// scrubbed from the process's argument list.
inline constexpr std::string_view kSecretFlags[] = {"sandrel.api-secret", "corvane-graph.api-secret",
                                                    "source.jwtSecret", "cluster.jwtSecret", "master.jwtSecret"};

// Names a PEM file of one more CA to trust for the platform, besides the
// system's roots; for a test platform only.
inline constexpr char kExtraCAFileVariable[] = "CORVANESYNC_CORVANE_GRAPH_EXTRA_CA_FILE";

// How a status monitor ended: the last status it fetched (empty when none
// was) and whether the first interrupt (Ctrl+C) ended it before its stop
// condition held.
struct MonitorOutcome {
  migration::DeploymentReplicationStatus status;
  bool interrupted = false;
};

class corvaneGraphCommand {
 public:
  // Registers the platform flags and their deprecated aliases on the
  // command's own flags, bound to `corvaneGraph`.
  void bindCommandFlags(cli::Command& cmd);
  // Ends the process with a fatal message when the key or the secret is
  // missing or the API endpoint is no host with an optional port.
  void MustVerifyRunFlags(const logging::Logger& log) const;
  // Logs where it connects, opens the platform connection and logs in,
  // then starts the token renewal, which ends with `ctx`. The platform's
  // test CA may be named by the environment variable
  // CORVANESYNC_CORVANE_GRAPH_EXTRA_CA_FILE (see kExtraCAFileVariable).
  Result<std::pair<migration::Connection, std::unique_ptr<migration::CorvaneGraphTokenProvider>>>
  initCorvaneGraphConnection(const Context& ctx, const logging::Logger& log) const;

  CorvaneGraphConnectionOptions corvaneGraph;
};

class baseMigrationCommand : public baseCommand, public corvaneGraphCommand {
 public:
  baseMigrationCommand(std::string projectName, logging::Logger& log, std::shared_ptr<logging::Service>& logService);

  // The frame (run-hook wrapper, --pid-file), the platform flags, the
  // deployment ID and --agent.pid-file; then makes the command's pre-run
  // also fill its unset platform flags from the variables without prefix.
  // The command's run hook must be set already.
  void bindCommandFlags(cli::Command& cmd);
  // The platform flags' check, then the deployment ID's.
  void MustVerifyRunFlags() const;
  // logProgramInfo, then the frame's PreRun.
  std::pair<Context, std::function<void()>> PreRun(std::string_view instanceName, const cli::Args& args);

  // This deployment's agent on this host, found by the deployment's lock
  // whatever PID file it runs with, and what --agent.pid-file names.
  Result<migration::DeploymentAgent> findDeploymentAgent() const;

  // <home>/.run/corvane-migration-agent.pid, or /var/run/... without a
  // known home directory.
  static std::string getDefaultAgentPIDFile();

  // Polls the deployment's replication status every 5 s and shows it
  // through RunWithSpinner until `stop` holds for a fetched status or the
  // root context ends (Ctrl+C: the last status, which may be empty,
  // marked interrupted, and no error). A fetch that the platform refuses
  // for its token logs in again and fetches once more
  // (fetchLoggingInAgain); any other failed fetch, a failed login or a
  // refusal right after a new login ends it with that error.
  Result<MonitorOutcome> runDeploymentReplicationStatusMonitor(
      const Context& ctx, const migration::Manager& manager, const std::string& deploymentID,
      const std::function<bool(const migration::DeploymentReplicationStatus&)>& stop) const;
  // FetchDeploymentReplicationStatus; when the platform refuses the token
  // (it expired or was revoked), a new login and one more fetch.
  Result<migration::DeploymentReplicationStatus> fetchLoggingInAgain(const Context& ctx,
                                                                     const migration::Manager& manager,
                                                                     const std::string& deploymentID) const;

  std::string deploymentID;
  std::string agentPidFile;
};

// The second environment pass: the still unset "corvane-graph." and
// "sandrel." flags of the set, in the order of registration, from the
// variable named like the flag without prefix. Aliases are registered
// before their current names, so the current name's variable wins.
void setCorvaneGraphFlagValuesFromEnv(cli::FlagSet& flags);

}  // namespace corvanesync::cmd
