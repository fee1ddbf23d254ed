// The frame every command runs in: the start-up line, no positional
// arguments, the optional PID-file lock (--pid-file) and the root context
// that the first interrupt cancels (a second one removes the lock file and
// ends the process with exit code 1).
//
// Calling order inside a command's run: logProgramInfo, PreRun, the work,
// the clean-up PreRun returned; the run-hook wrapper of bindCommandFlags
// then releases the lock once more (a no-op after the clean-up).
//
// A command's object lives as long as its cli::Command (the hooks own it).
// Not thread-safe, except removeLockFile, which the signal thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli/command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/os/platform.h"
#include "base/os/signals.h"
#include "base/runtime/context.h"

namespace corvanesync::cmd {

// A PID file whose content is no process ID.
const Error& ErrInvalidPIDFile();

class baseCommand {
 public:
  // `log` and `logService` are the program's holders, filled by the root's
  // pre-run after the command is built; they must outlive the command.
  baseCommand(std::string projectName, logging::Logger& log, std::shared_ptr<logging::Service>& logService)
      : projectName(std::move(projectName)), log(log), logService(logService) {}

  // Wraps the command's run hook (already set) so that the lock is released
  // after it, also when it throws, and registers --pid-file.
  void bindCommandFlags(cli::Command& cmd);

  // Logs "Starting <project> <instance> version <v>, build <b>".
  void logProgramInfo(std::string_view instanceName);

  // Ends the process with "Expected no arguments, got [...]" when there
  // are any.
  void mustHaveNoArguments(const cli::Args& args);
  // Refuses positional arguments, takes the PID lock and starts the signal
  // handling; ends the process with a fatal message when either fails.
  // Returns the root context and the clean-up (cancel, then release the
  // lock).
  std::pair<Context, std::function<void()>> PreRun(const cli::Args& args);

  // The process ID in the existing PID file. Errors: the open error (for
  // which os::IsNotExist holds when the file is missing), ErrInvalidPIDFile
  // for content that is no number or 16 bytes and more.
  Result<os::Pid> readPIDFile();
  // Takes the lock, reporting a stale previous file; fails when refused or
  // when the file is not one this tool may have written (see
  // checkPIDFileIsOurs).
  Status tryLockProcessIDFile();
  // Taking the lock replaces the file's content and the clean-up deletes
  // it, so only a file this tool may have written is taken: a missing one,
  // an empty one (its writer ended between creating and filling it) or a
  // regular file holding a process ID. Anything else (other content, a
  // directory, a link, a device) is refused and left as it is.
  Status checkPIDFileIsOurs();
  // Deletes the PID file and drops the lock when this process holds it.
  void removeLockFile();
  // removeLockFile, then ends the process with exit code 1.
  [[noreturn]] void terminateProgram();
  std::pair<Context, CancelFunc> withInterruptionSignalCtx();

  std::string projectName;
  logging::Logger& log;
  std::shared_ptr<logging::Service>& logService;
  std::string pidFile;

 private:
  std::unique_ptr<os::SignalWatcher> signals_;
};

}  // namespace corvanesync::cmd
