/*
 * Keeps the process's PID-file lock in one mutex-guarded slot: TryLockProcessIDFile fills it,
 * HoldsProcessIDFileLock looks at it and ReleaseProcessIDFile empties it.
 */
#include "app/commands/pid_file.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/os/lockfile.h"
#include "base/os/platform.h"

namespace corvanesync::server {
namespace {

std::mutex slotMutex;
std::optional<os::LockFile> slot;  // guarded by slotMutex

}  // namespace

Status TryLockProcessIDFile(const std::string& fileName) {
  if (fileName.empty()) return Ok();
  auto lock = os::LockFile::TryLock(fileName, fmt::format("{}", os::CurrentPid()));
  if (!lock) {
    if (!os::IsLockBusy(lock.error())) return Fail(errors::Wrapf(lock.error(), "can not open the file: {}", fileName));
    // Only a busy lock gets here, so the file is read for the holder's ID; a failed read returns
    // its own error instead.
    auto content = CS_TRY_WRAPF(os::ReadFile(fileName), "can not open the file: {}", fileName);
    return Fail(errors::Wrapf(lock.error(), "process is running with the PID: {}", content));
  }
  std::lock_guard guard(slotMutex);
  slot = std::move(*lock);
  return Ok();
}

bool HoldsProcessIDFileLock() {
  std::lock_guard guard(slotMutex);
  return slot.has_value();
}

Status ReleaseProcessIDFile() {
  std::lock_guard guard(slotMutex);
  if (!slot) return Ok();
  // The result is kept while the slot is emptied, so a failed release still leaves no lock
  // recorded.
  auto st = slot->Release();
  slot.reset();
  return st;
}

}  // namespace corvanesync::server
