/*
 * Builds the five command objects, each handed to the caller as sole owner. Every factory passes
 * its name, help text and a state type to one shared template, and that type decides which flags
 * the command accepts. The template creates the state, installs a run hook that logs a fatal
 * message with the command's name, and then binds the flags to the state.
 */
#include "pkg/cmd/commands.h"

#include "pkg/cmd/base_command.h"
#include "pkg/cmd/migration_command.h"

namespace corvanesync::cmd {
namespace {

// The run hook of a command whose work is not built yet. It must not look
// like success to a script that runs it.
template <class Base>
void SetNotAvailableRun(cli::Command& cmd, const std::shared_ptr<Base>& self) {
  // The hook holds its own shared reference to the state, which keeps the fields the flags write
  // to alive after the factory has returned.
  cmd.Run = [self](cli::Command& c, const cli::Args&) {
    self->log.Fatal().Msgf("Command {} is not available yet", c.Name());
  };
}

template <class Base>
std::unique_ptr<cli::Command> NewMigrationCommand(const char* name, const char* shortText,
                                                  const std::string& projectName, logging::Logger& log,
                                                  LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>(name, shortText);
  auto self = std::make_shared<Base>(projectName, log, logService);
  SetNotAvailableRun(*cmd, self);
  // Must come after the run hook is set, because binding wraps the hook that is there; a hook
  // assigned later would replace the wrapper.
  self->bindCommandFlags(*cmd);
  return cmd;
}

// The agent: the frame and the platform flags, without the second
// environment pass.
struct runAgentCommand : baseCommand, corvaneGraphCommand {
  using baseCommand::baseCommand;
  // Both bases have a method of this name, so each call is qualified; without this override the
  // call in the template would be ambiguous.
  void bindCommandFlags(cli::Command& cmd) {
    baseCommand::bindCommandFlags(cmd);
    corvaneGraphCommand::bindCommandFlags(cmd);
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewRunMigrationAgentCommand(const std::string& projectName, logging::Logger& log,
                                                          LogServiceHolder& logService) {
  return NewMigrationCommand<runAgentCommand>("run-agent", "Run migration agent. For internal use", projectName,
                                              log, logService);
}

std::unique_ptr<cli::Command> NewStartMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                       LogServiceHolder& logService) {
  return NewMigrationCommand<baseMigrationCommand>(
      "start", "Start migration to CorvaneGraph deployment and print status continuously", projectName, log,
      logService);
}

std::unique_ptr<cli::Command> NewStopMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService) {
  return NewMigrationCommand<baseMigrationCommand>("stop", "Stop migration to CorvaneGraph deployment", projectName,
                                                   log, logService);
}

std::unique_ptr<cli::Command> NewSetServerModeCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService) {
  // Takes the plain base, so this command gets neither the platform flags nor a deployment ID.
  return NewMigrationCommand<baseCommand>(
      "set-server-mode", "Allows to change server mode: readonly or default (read/write)", projectName, log,
      logService);
}

std::unique_ptr<cli::Command> NewGetMigrationStatusCommand(const std::string& projectName, logging::Logger& log,
                                                           LogServiceHolder& logService) {
  return NewMigrationCommand<baseMigrationCommand>(
      "status", "Print status of migration to CorvaneGraph deployment and exit", projectName, log, logService);
}

}  // namespace corvanesync::cmd
