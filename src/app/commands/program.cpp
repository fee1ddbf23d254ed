/*
 * Builds the command tree of the executable and runs it. The constructor adds the subcommands to
 * the root and registers the persistent flags, which write into holders_; PersistentPreRun later
 * puts the log service and loggers into the same holders_, before a command's own work begins. Run
 * hands the tree to the profiling wrapper and turns its result into the exit code. Both ways to
 * ask for the version meet in RunShowVersion, which ends the process.
 */
#include "app/commands/program.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/cli/env.h"
#include "app/cli/logging_flags.h"
#include "app/cli/profile.h"
#include "app/commands/commands.h"
#include "app/migration/grpc_log.h"
#include "base/version/version.h"

namespace corvanesync::cmd {
namespace {

constexpr std::string_view kWebConsole = "https://cloud.corvanegraph.com";

}  // namespace

void RunShowVersion() {
  fmt::print("Version {}, build {}\n", version::Version(), version::Build());
  // _Exit need not flush stdio buffers and runs no atexit handlers, so without this flush the line
  // could be lost when stdout is a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>("version", "Show version");
  cmd->Run = [](cli::Command&, const cli::Args&) { RunShowVersion(); };
  return cmd;
}

Program::Program()
    : root_(std::make_unique<cli::Command>(
          std::string(kProjectName), "Migrate your CorvaneDB cluster to CorvaneGraph deployment",
          fmt::format("The migration tool contains a few commands which allows you to copy all the data \n"
                      "from your CorvaneDB cluster to managed CorvaneGraph deployment: {}",
                      kWebConsole))) {
  const std::string name(kProjectName);
  auto runAgent = NewRunMigrationAgentCommand(name, holders_.cliLog, holders_.logService);
  auto start = NewStartMigrationCommand(name, holders_.rootLog, holders_.logService);
  auto stop = NewStopMigrationCommand(name, holders_.rootLog, holders_.logService);
  auto setServerMode = NewSetServerModeCommand(name, holders_.rootLog, holders_.logService);
  auto status = NewGetMigrationStatusCommand(name, holders_.rootLog, holders_.logService);
  root_->AddCommand(NewVersionCommand());
  root_->AddCommand(std::move(start));
  root_->AddCommand(std::move(stop));
  root_->AddCommand(std::move(setServerMode));
  root_->AddCommand(std::move(status));
  root_->AddCommand(std::move(runAgent));

  root_->PersistentFlags().Bool("version", holders_.showVersion, false, "If set, show version and exit");
  cli::AddLoggingFlags(holders_.logLevels, holders_.logOutputOptions, root_->PersistentFlags());

  root_->PersistentPreRun = [this](cli::Command& cmd, const cli::Args&) {
    cli::FlagSet flags = cmd.AllFlags();
    // The order matters: the environment may set the version flag or the log settings, and the
    // version exit comes before ConfigureLogging so that a bad log level cannot stop it.
    cli::SetFlagValuesFromEnv(flags);
    if (holders_.showVersion) RunShowVersion();
    holders_.logService = cli::ConfigureLogging(holders_.logLevels, holders_.logOutputOptions);
    holders_.cliLog = holders_.logService->MustGetLogger("cli");
    holders_.rootLog = holders_.logService->GetRootLogger();
    migration::RouteGRPCLogs(holders_.logService->MustGetLogger("grpc"));
  };
  root_->Run = [this](cli::Command& cmd, const cli::Args&) {
    // Takes the output options alone, so the log levels from the flags play no part in this line.
    logging::NewRootLogger(holders_.logOutputOptions)
        .logger.Info()
        .Msgf("{} version {}, build {}", kProjectName, version::Version(), version::Build());
    fmt::print("{}", cmd.UsageString());
  };
}

int Program::Run(const cli::Args& args) { return cli::RunCommandWithProfile(*root_, args, holders_.cliLog) ? 0 : 1; }

}  // namespace corvanesync::cmd
