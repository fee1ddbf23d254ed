// The executable's command line with two more commands that stand in for
// the real ones inside the process frame, so that tests can watch the PID
// lock, the signals and a fatal end from outside:
//   frame [--linger]  takes the frame, logs "Waiting for cancellation" and
//                     waits; after cancellation it cleans up and ends, or,
//                     with --linger, waits (at most a minute) for the end
//                     that a second signal brings.
//   fatal             takes the frame and ends with a fatal message.
// With CMDPROBE_UNSIGNALLABLE set to a process ID, this process and what
// it starts may not signal that process: kill() fails with EPERM, as for a
// process of another user.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "CMDPROBE_UNSIGNALLABLE's filter knows the system call numbers of x86-64 and AArch64 only"
#endif

// Installs a filter that answers kill(pid, ...) with EPERM, for this
// process and its children, for good.
bool RefuseSignalsTo(uint32_t pid) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 0, 3),
      // The low half of the first argument, on a little-endian machine.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* pid = std::getenv("CMDPROBE_UNSIGNALLABLE"); pid != nullptr && *pid != '\0') {
    if (!RefuseSignalsTo(static_cast<uint32_t>(std::atoi(pid)))) {
      std::perror("cmdprobe: seccomp");
      return 2;
    }
  }
  cmd::Program program;
  program.Root().AddCommand(NewFrameCommand(program));
  program.Root().AddCommand(NewFatalCommand(program));
  return program.Run(cli::Args(argv + 1, argv + argc));
}
