/*
 * Binds the flags that migration commands share, fills the platform's ones from the environment,
 * and opens the platform connection with them. Binding comes first and installs a hook that reads
 * the environment before the command runs. The verification methods belong after that hook, since
 * a value may come from a variable alone, and they end the process when a required one is missing.
 */
#include "app/commands/migration_command.h"

#include <filesystem>

#include "app/cli/env.h"
#include "app/commands/flag_checks.h"
#include "app/migration/access_package.h"
#include "base/os/platform.h"

namespace corvanesync::cmd {
namespace {

// A deprecated alias: hidden from the help, reporting `notice` when set.
void AddDeprecatedString(cli::FlagSet& flags, std::string name, std::string& target, std::string_view defaultValue,
                         std::string usage, std::string notice) {
  // The name is copied here, not moved, because the next call needs it to find the flag.
  flags.String(name, target, std::string(defaultValue), std::move(usage));
  flags.MarkDeprecated(name, std::move(notice));
}

}  // namespace

// An alias and its current name write to the same member, so later code reads one value whichever
// was used. Registered second, the current name also has its turn after the alias in
// setCorvaneGraphFlagValuesFromEnv.
void corvaneGraphCommand::bindCommandFlags(cli::Command& cmd) {
  auto& flags = cmd.Flags();
  // Aliases first: the second environment pass relies on this order.
  AddDeprecatedString(flags, "sandrel.api-key", corvaneGraph.APIKey, "", "CorvaneGraph API key ID",
                      "Use --corvane-graph.api-key instead");
  AddDeprecatedString(flags, "sandrel.api-secret", corvaneGraph.APISecret, "", "CorvaneGraph API secret",
                      "Use --corvane-graph.api-secret instead");
  AddDeprecatedString(flags, "sandrel.api-endpoint", corvaneGraph.APIEndpoint, kDefaultCorvaneGraphAPIEndpoint,
                      "CorvaneGraph API endpoint to use", "Use --corvane-graph.api-endpoint instead");
  flags.String("corvane-graph.api-key", corvaneGraph.APIKey, "",
               "CorvaneGraph API key ID. You can set CORVANE_GRAPH_API_KEY env variable instead");
  flags.String("corvane-graph.api-secret", corvaneGraph.APISecret, "",
               "CorvaneGraph API secret. You can set CORVANE_GRAPH_API_SECRET env variable instead");
  flags.String("corvane-graph.api-endpoint", corvaneGraph.APIEndpoint, std::string(kDefaultCorvaneGraphAPIEndpoint),
               "CorvaneGraph API endpoint to use. You can set CORVANE_GRAPH_API_ENDPOINT env variable instead");
  flags.Bool("corvane-graph.no-version-check", corvaneGraph.NoVersionCheck, false,
             "If true, omit API version compatibility check - use on your own risk. You can set "
             "CORVANE_GRAPH_NO_VERSION_CHECK env variable instead");
}

void corvaneGraphCommand::MustVerifyRunFlags(const logging::Logger& log) const {
  if (corvaneGraph.APIKey.empty() || corvaneGraph.APISecret.empty()) {
    log.Fatal().Msg("Must provide both --corvane-graph.api-key and --corvane-graph.api-secret");
  }
  MustPass(log, CheckPlatformEndpoint("corvane-graph.api-endpoint", corvaneGraph.APIEndpoint));
}

Result<std::pair<migration::Connection, std::unique_ptr<migration::CorvaneGraphTokenProvider>>>
corvaneGraphCommand::initCorvaneGraphConnection(const Context& ctx, const logging::Logger& log) const {
  log.Info().Msgf("Establishing connection to CorvaneGraph at {}...", corvaneGraph.APIEndpoint);
  // Works on a copy: the method is const, and the extra CA file is no flag value to be kept.
  auto options = corvaneGraph;
  options.ExtraCAFile = os::LookupEnv(kExtraCAFileVariable).value_or("");
  auto conn = CS_TRY(migration::InitCorvaneGraphConnection(ctx, options));
  // The provider belongs to the returned pair, so the caller must keep it for as long as the token
  // has to be renewed. If renewal cannot start, the error is returned and no connection is handed
  // out.
  CS_CHECK(conn.second->StartRenewingTokenAutomatically(ctx, log));
  return conn;
}

baseMigrationCommand::baseMigrationCommand(std::string projectName, logging::Logger& log,
                                           std::shared_ptr<logging::Service>& logService)
    : baseCommand(std::move(projectName), log, logService), agentPidFile(getDefaultAgentPIDFile()) {}

void baseMigrationCommand::bindCommandFlags(cli::Command& cmd) {
  baseCommand::bindCommandFlags(cmd);
  corvaneGraphCommand::bindCommandFlags(cmd);
  auto& flags = cmd.Flags();
  AddDeprecatedString(flags, "sandrel.deployment-id", deploymentID, "", "CorvaneGraph target deployment ID",
                      "Use --corvane-graph.deployment-id instead");
  flags.String("corvane-graph.deployment-id", deploymentID, "",
               "CorvaneGraph target deployment ID. You can set CORVANE_GRAPH_DEPLOYMENT_ID env variable instead");
  // The variable is both target and default: the constructor has already filled it from
  // getDefaultAgentPIDFile().
  flags.String("agent.pid-file", agentPidFile, agentPidFile,
               "A file containing process ID for migration agent sub-process");
  // Wraps the hook that is already set instead of replacing it. The old one is moved into the
  // lambda before the assignment and runs first, so the platform's variables are applied in a
  // second pass.
  cmd.PreRun = [previous = std::move(cmd.PreRun)](cli::Command& c, const cli::Args& args) {
    if (previous) previous(c, args);
    setCorvaneGraphFlagValuesFromEnv(c.Flags());
  };
}

void baseMigrationCommand::MustVerifyRunFlags() const {
  corvaneGraphCommand::MustVerifyRunFlags(log);
  if (deploymentID.empty()) log.Fatal().Msg("Must provide --corvane-graph.deployment-id");
}

std::pair<Context, std::function<void()>> baseMigrationCommand::PreRun(std::string_view instanceName,
                                                                       const cli::Args& args) {
  logProgramInfo(instanceName);
  return baseCommand::PreRun(args);
}

Result<migration::DeploymentAgent> baseMigrationCommand::findDeploymentAgent() const {
  // The folder depends on the deployment ID and the temporary folder, so a command run with
  // another value of either looks in a different place.
  const std::string dir = CS_TRY(migration::certsDirPath(os::TempDir(), deploymentID));
  return migration::FindAgentOfDeployment(dir, agentPidFile);
}

std::string baseMigrationCommand::getDefaultAgentPIDFile() {
  const auto home = os::CurrentUserHomeDir();
  // A home of /home/user gives /home/user/.run/corvane-migration-agent.pid; without a known home
  // the file is placed in /var/run. The folder is not created here.
  const std::filesystem::path dir = home ? std::filesystem::path(*home) / ".run" : std::filesystem::path("/var/run");
  return (dir / "corvane-migration-agent.pid").string();
}

void setCorvaneGraphFlagValuesFromEnv(cli::FlagSet& flags) {
  for (const auto& flag : flags.InOrder()) {
    // These flags use variables named after the flag alone: corvane-graph.api-key is read from
    // CORVANE_GRAPH_API_KEY, without the CORVANESYNC_ prefix. Others, such as agent.pid-file, are
    // skipped.
    if (flag->name.starts_with("corvane-graph.") || flag->name.starts_with("sandrel.")) {
      cli::SetFlagFromEnv(flags, *flag, "");
    }
  }
}

}  // namespace corvanesync::cmd
