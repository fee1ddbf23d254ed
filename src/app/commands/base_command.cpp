/*
 * Frames a command's run with the PID-file lock and the signal handling. PreRun refuses arguments,
 * takes the lock and then creates the context that the signal handler can cancel; the clean-up it
 * returns undoes these in reverse order. The lock is released from the clean-up, from the run-hook
 * wrapper and from terminateProgram, so removeLockFile has to bear repeated calls.
 */
#include "app/commands/base_command.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/cli/signal_handler.h"
#include "app/commands/pid_file.h"
#include "base/utils/strings.h"
#include "base/version/version.h"

namespace corvanesync::cmd {
namespace {

// A valid PID file holds at most this many bytes minus one.
constexpr size_t kMaxPIDFileSize = 16;

// Quotes each argument so that blanks inside one stay visible: the arguments a and b c give ["a"
// "b c"].
std::string QuotedList(const cli::Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += fmt::format("{}{:?}", i == 0 ? "" : " ", args[i]);
  return out + "]";
}

}  // namespace

const Error& ErrInvalidPIDFile() {
  static const Error err = errors::New("Invalid PID file");
  return err;
}

void baseCommand::bindCommandFlags(cli::Command& cmd) {
  // Moves the present hook into the wrapper, so assigning cmd.Run after this call would drop the
  // release of the lock.
  cmd.Run = [this, run = std::move(cmd.Run)](cli::Command& c, const cli::Args& args) {
    struct Release {
      baseCommand* self;
      ~Release() { self->removeLockFile(); }
    } release{this};
    if (run) run(c, args);
  };
  cmd.Flags().String("pid-file", pidFile, "", "File with the PID of running process");
}

void baseCommand::logProgramInfo(std::string_view instanceName) {
  log.Info().Msgf("Starting {} {} version {}, build {}", projectName, instanceName, version::Version(),
                  version::Build());
}

void baseCommand::mustHaveNoArguments(const cli::Args& args) {
  if (!args.empty()) log.Fatal().Msgf("Expected no arguments, got {}", QuotedList(args));
}

std::pair<Context, std::function<void()>> baseCommand::PreRun(const cli::Args& args) {
  mustHaveNoArguments(args);
  // Locks before the signal handling starts, so a refused second process stops without having set
  // up anything to undo.
  if (auto st = tryLockProcessIDFile(); !st) {
    // The program as it was invoked.
    const auto invoked = os::ProcessArgs(os::CurrentPid());
    log.Fatal()
        .Err(st.error())
        .Msgf("Can not run process: {}", invoked && !invoked->empty() ? invoked->front() : projectName);
  }
  auto [ctx, cancel] = withInterruptionSignalCtx();
  return {ctx, [this, cancel] {
            cancel();
            removeLockFile();
          }};
}

Result<os::Pid> baseCommand::readPIDFile() {
  auto content = CS_TRY(os::ReadFile(pidFile));
  if (content.empty() || content.size() >= kMaxPIDFileSize) return Fail(ErrInvalidPIDFile());
  const std::string_view text = utils::TrimSpace(content);
  os::Pid pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Trailing text is refused as well as a number that does not fit: "4711" and a line break trims
  // to 4711 and passes, while "47x1" stops at the x, before the end.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return Fail(ErrInvalidPIDFile());
  return pid;
}

Status baseCommand::checkPIDFileIsOurs() {
  auto info = os::Lstat(pidFile);
  if (!info) {
    if (os::IsNotExist(info.error())) return Ok();
    return Fail(errors::Wrapf(info.error(), "can not check the file: {}", pidFile));
  }
  if (!info->isRegular) return Fail(errors::Newf("{} is not a regular file, so it is no PID file", pidFile));
  const auto content = CS_TRY_WRAPF(os::ReadFile(pidFile), "can not read the file: {}", pidFile);
  // An empty file is let through first, since readPIDFile would call it invalid.
  if (!content.empty() && !readPIDFile()) {
    return Fail(errors::Newf("{} holds no process ID, so it is no PID file; it is left as it is", pidFile));
  }
  return Ok();
}

Status baseCommand::tryLockProcessIDFile() {
  if (pidFile.empty()) return Ok();
  CS_CHECK(checkPIDFileIsOurs());
  // Read before locking: taking the lock replaces the content.
  const auto previous = readPIDFile();
  CS_CHECK(server::TryLockProcessIDFile(pidFile));
  // The lock is ours by now, so a process ID read earlier belongs to a process that no longer
  // holds it. Other content was refused above, which leaves the empty file as the usual invalid
  // case; a missing file is normal and not logged.
  if (previous) {
    log.Warn().Msgf("The lockfile existed for the stale process with PID {}", *previous);
  } else if (errors::IsSentinel(previous.error(), ErrInvalidPIDFile())) {
    log.Warn().Msg("The lockfile existed for the stale process");
  } else if (!os::IsNotExist(previous.error())) {
    log.Warn().Err(previous.error()).Msgf("Can not process the lockfile: {}", pidFile);
  }
  return Ok();
}

void baseCommand::removeLockFile() {
  if (pidFile.empty()) return;
  if (auto st = server::ReleaseProcessIDFile(); !st) {
    log.Info().Err(st.error()).Msgf("can not remove the file: {}", pidFile);
  }
}

void baseCommand::terminateProgram() {
  removeLockFile();
  std::fflush(stdout);
  // Skips destructors and exit handlers, so the lock file and the buffered output are dealt with
  // by hand first.
  std::_Exit(1);
}

std::pair<Context, CancelFunc> baseCommand::withInterruptionSignalCtx() {
  auto [ctx, cancel] = WithCancel(Background());
  const cli::SignalHandler handler{
      .Log = log, .LogService = logService, .CancelFn = cancel, .OnTerminationFunc = [this] { terminateProgram(); }};
  auto watcher = handler.Start();
  if (!watcher) log.Fatal().Err(watcher.error()).Msg("Can not watch signals");
  // Kept in a member so that the watcher outlives this function and lasts as long as the command.
  signals_ = std::move(*watcher);
  return {ctx, cancel};
}

}  // namespace corvanesync::cmd
