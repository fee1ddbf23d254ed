// The log file: a writer that can be reopened at the same path while other
// threads write, so that an external tool can move the old file away.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/os/unique_fd.h"

namespace corvanesync::logging {

class RotatingWriter final : public Writer {
 public:
  // Opens `path` for appending (created with mode 0644). Unless
  // `stderr_enabled`, the process's standard error (descriptor 2) is pointed
  // at the file, here and after every Rotate, so that text written there
  // outside the logger (a crash report) lands in the log file too; a failed
  // redirect is reported on standard error and is not an error of Open.
  static Result<std::shared_ptr<RotatingWriter>> Open(std::string path, bool stderr_enabled);
  ~RotatingWriter() override;

  // Writes under the shared lock; without an open file the line is dropped.
  void Write(std::string_view line) override;

  // Reopens the file under the exclusive lock: writers wait for it, so no
  // line is lost or goes to a descriptor that is closed or reused. When the
  // path cannot be opened the writer stays without a file and the error is
  // returned; a failure closing the old descriptor is returned after the
  // new file is in place.
  Status Rotate();

  // Closes the file; later writes are dropped.
  Status Close();

 private:
  RotatingWriter(std::string path, bool stderr_enabled) : path_(std::move(path)), stderr_enabled_(stderr_enabled) {}
  Status ReopenLocked();  // called with mu_ held exclusively

  std::shared_mutex mu_;
  const std::string path_;
  const bool stderr_enabled_;
  os::UniqueFd file_;  // guarded by mu_; writes hold it shared
};

}  // namespace corvanesync::logging
