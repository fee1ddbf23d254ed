// A file that lines are appended to, each line in one write call, so that
// lines written from several threads (or processes) never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::os {

class AppendFile {
 public:
  // Opens `path` write-only for appending, creating it with mode 0644;
  // with `syncWrites` every write reaches the disk before it returns. The
  // system's error is returned (IsNotExist for a missing directory).
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, bool syncWrites);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends the parts one after another with one write call (the system
  // may cut a very large write short; the rest then follows). Fails after
  // Close. Safe from several threads.
  Status Write(std::span<const std::string_view> parts);

  // Closes the file and returns the system's error, if any; once only.
  Status Close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  std::mutex closeMu_;  // Close against Write: a closed descriptor number may be reused
  int fd_ = -1;         // guarded by closeMu_
};

}  // namespace corvanesync::os
