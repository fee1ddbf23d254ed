/*
 * Builds the run-agent command and ties the agent object's lifetime to the command's run hook.
 */
#include "app/commands/commands.h"

#include "app/commands/agent_command.h"

namespace corvanesync::cmd {

std::unique_ptr<cli::Command> NewRunMigrationAgentCommand(const std::string& projectName, logging::Logger& log,
                                                          LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>(
      "run-agent", "Run migration agent. For internal use",
      "Running agent is required for migration process to be executed.\n"
      "This command is invoked by migration control process only if all requirements for migration are satisfied.\n"
      "It is not meant to be run by user. Agent can be used only at the source datacenter (from where data is "
      "replicated).");
  // Shared because the hook must be copyable; the hook's copy keeps the object alive after this
  // function returns.
  auto self = std::make_shared<runMigrationAgentCommand>(projectName, log, logService);
  cmd->Run = [self](cli::Command&, const cli::Args& args) { self->RunMigrationAgent(args); };
  // Must follow the assignment of Run, which it wraps to release the PID lock.
  self->bindCommandFlags(*cmd);
  return cmd;
}

}  // namespace corvanesync::cmd
