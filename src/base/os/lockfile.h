// An exclusively locked file holding its owner's process ID: the PID-file
// lock that keeps a second instance with the same file from running.
//
// The lock is an flock on the open file: the kernel drops it when the owner
// ends in any way, so a file left behind by a crashed process is stale and
// the next TryLock takes it over. Other processes can always read the file.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/os/platform.h"

namespace corvanesync::os {

class LockFile {
 public:
  // Opens or creates `path` (mode 0644), locks it without waiting and only
  // then replaces its content with `content`, so a refused attempt leaves
  // the holder's file untouched. Fails with an error for which IsLockBusy is
  // true when another open file (another process) holds the lock.
  static Result<LockFile> TryLock(const std::string& path, std::string_view content);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();  // Release(), ignoring its error

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

  // Deletes the file and then drops the lock (in this order, so that no
  // other process can have locked the path that is deleted). Does nothing
  // when the lock is not held. A file already gone is not an error.
  Status Release();

 private:
  LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

bool IsLockBusy(const Error& err);

// Whether the process `pid` holds the lock on the file at `path`, as
// TryLock takes it, read from the system's table of file locks: what makes
// a process the holder of a PID file, whatever executable it runs. Fails
// when the file cannot be looked at (IsNotExist for a missing one) or the
// table cannot be read.
Result<bool> HoldsLock(Pid pid, const std::string& path);

}  // namespace corvanesync::os
