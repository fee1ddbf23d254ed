#include "app/commands/commands.h"

#include <cstdlib>

#include "app/commands/base_command.h"
#include "app/commands/migration_command.h"

namespace corvanesync::cmd {
namespace {

// Ends a command whose work is not built yet, after the frame it already
// has, so that nothing looks like success to a script that runs it.
[[noreturn]] void NotAvailable(baseCommand& self, cli::Command& cmd, const cli::Args& args) {
  auto [ctx, cleanup] = self.PreRun(args);
  cleanup();
  self.log.Fatal().Msgf("Command {} is not available yet", cmd.Name());
  std::abort();  // not reached: a fatal message ends the process
}

template <class Self>
std::unique_ptr<cli::Command> NewCommand(const char* name, const char* shortText, const std::string& projectName,
                                         logging::Logger& log, LogServiceHolder& logService,
                                         void (*run)(Self& self, cli::Command& cmd, const cli::Args& args)) {
  auto cmd = std::make_unique<cli::Command>(name, shortText);
  auto self = std::make_shared<Self>(projectName, log, logService);
  cmd->Run = [self, run](cli::Command& c, const cli::Args& args) { run(*self, c, args); };
  self->bindCommandFlags(*cmd);
  return cmd;
}

// The agent: the frame and the platform flags, without the second
// environment pass.
struct runAgentCommand : baseCommand, corvaneGraphCommand {
  using baseCommand::baseCommand;
  void bindCommandFlags(cli::Command& cmd) {
    baseCommand::bindCommandFlags(cmd);
    corvaneGraphCommand::bindCommandFlags(cmd);
  }
};

void RunAgentCommand(runAgentCommand& self, cli::Command& cmd, const cli::Args& args) { NotAvailable(self, cmd, args); }

}  // namespace

std::unique_ptr<cli::Command> NewRunMigrationAgentCommand(const std::string& projectName, logging::Logger& log,
                                                          LogServiceHolder& logService) {
  return NewCommand<runAgentCommand>("run-agent", "Run migration agent. For internal use", projectName, log, logService,
                                     RunAgentCommand);
}

}  // namespace corvanesync::cmd
