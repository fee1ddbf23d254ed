// The executable's command line with two more commands that stand in for
// the real ones inside the process frame, so that tests can watch the PID
// lock, the signals and a fatal end from outside:
//   frame [--linger]  takes the frame, logs "Waiting for cancellation" and
//                     waits; after cancellation it cleans up and ends, or,
//                     with --linger, waits (at most a minute) for the end
//                     that a second signal brings.
//   fatal             takes the frame and ends with a fatal message.
#include <chrono>
#include <memory>

#include "app/commands/base_command.h"
#include "app/commands/program.h"
#include "base/runtime/event.h"

namespace {

using namespace corvanesync;

constexpr auto kLingerBound = std::chrono::minutes(1);

struct frameCommand : cmd::baseCommand {
  using baseCommand::baseCommand;
  bool linger = false;
};

std::unique_ptr<cli::Command> NewFrameCommand(cmd::Program& program) {
  auto command = std::make_unique<cli::Command>("frame", "Wait inside the process frame until cancelled");
  auto self = std::make_shared<frameCommand>(std::string(cmd::kProjectName), program.holders().rootLog,
                                             program.holders().logService);
  command->Run = [self](cli::Command&, const cli::Args& args) {
    self->logProgramInfo("frame probe");
    auto [ctx, cleanup] = self->PreRun(args);
    self->log.Info().Msg("Waiting for cancellation");
    WaitAny({ctx.Done()});
    self->log.Info().Msg("Cancelled");
    if (self->linger) WaitAny({Event()}, std::chrono::steady_clock::now() + kLingerBound);
    cleanup();
  };
  self->bindCommandFlags(*command);
  command->Flags().Bool("linger", self->linger, false, "Keep running after cancellation");
  return command;
}

std::unique_ptr<cli::Command> NewFatalCommand(cmd::Program& program) {
  auto command = std::make_unique<cli::Command>("fatal", "Fail inside the process frame");
  auto self = std::make_shared<cmd::baseCommand>(std::string(cmd::kProjectName), program.holders().rootLog,
                                                 program.holders().logService);
  command->Run = [self](cli::Command&, const cli::Args& args) {
    auto [ctx, cleanup] = self->PreRun(args);
    self->log.Fatal().Msg("Probe failed on purpose");
  };
  self->bindCommandFlags(*command);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  cmd::Program program;
  program.Root().AddCommand(NewFrameCommand(program));
  program.Root().AddCommand(NewFatalCommand(program));
  return program.Run(cli::Args(argv + 1, argv + argc));
}
