/*
 * Switches the local cluster between read-only and default mode with a single request. The builder
 * binds the flags to a command object that the run hook keeps, and the hook then checks the input,
 * connects and sends the change. A failed step ends the process through a fatal message, so each
 * later step can rely on the earlier ones.
 */
#include <cstdlib>

#include "app/commands/base_command.h"
#include "app/commands/commands.h"
#include "app/commands/source_cluster_flags.h"
#include "app/migration/local_cluster.h"

namespace corvanesync::cmd {
namespace {

struct setServerModeCommand : baseCommand {
  using baseCommand::baseCommand;

  void SetServerMode(const cli::Args& args);

  sourceClusterFlags source;
  std::string serverMode;
};

void setServerModeCommand::SetServerMode(const cli::Args& args) {
  // Logged before the checks, so a refusal follows the start-up line in the output; the tests
  // compare that order.
  logProgramInfo("server mode control");
  source.MustVerifyRunFlags(log);
  MustVerifyServerMode(log, serverMode, "Value for --source.server-mode must be 'readonly' or 'default'");
  mustHaveNoArguments(args);
  // No PID-file lock: the command only talks to the local cluster.
  auto [ctx, cancel] = withInterruptionSignalCtx();

  log.Info().Msg("Establishing connection to local cluster...");
  // Needs the source check above to have run: it puts the secret and the CA certificate read from
  // files into the fields used here.
  auto cluster = migration::InitLocalClusterConnection(source.endpoints, source.prepareClientAuthentication());
  if (!cluster) log.Fatal().Err(cluster.error()).Send();

  log.Info().Msgf("Changing server mode to {}", serverMode);
  if (auto changed = (*cluster)->ClientV2()->SetServerMode(ctx, serverMode); !changed) {
    log.Fatal().Err(changed.error()).Send();
  }
  log.Info().Msg("Done.");
  cancel();
}

}  // namespace

std::unique_ptr<cli::Command> NewSetServerModeCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService) {
  auto cmd = std::make_unique<cli::Command>(
      "set-server-mode", "Allows to change server mode: readonly or default (read/write)",
      "Command allows switching read-only mode for your local cluster on and off.\n"
      "In a read-only mode all write operations will fail with an error code of 1004 (ERROR_READ_ONLY).\n"
      "Creating or dropping of databases and collections will also fail with error code 11 (ERROR_FORBIDDEN).\n");
  auto self = std::make_shared<setServerModeCommand>(projectName, log, logService);
  // The hook's copy of the pointer keeps the object alive after this function returns; the flags
  // bound below write into its fields.
  cmd->Run = [self](cli::Command&, const cli::Args& args) { self->SetServerMode(args); };
  self->bindCommandFlags(*cmd);
  self->source.bindCommandFlags(*cmd);
  // The empty default is not a valid mode, so leaving the flag out is refused by
  // MustVerifyServerMode.
  cmd->Flags().String("source.server-mode", self->serverMode, "",
                      "New CorvaneDB server mode ('readonly' or 'default'). Required.");
  return cmd;
}

}  // namespace corvanesync::cmd
