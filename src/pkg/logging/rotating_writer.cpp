#include "pkg/logging/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "pkg/logging/format.h"

namespace corvanesync::logging {

namespace {

// Reported on standard error itself, in the plain "date time message" form,
// because the logger cannot be trusted to reach anyone at this point.
void ReportRedirectFailure(const Error& err) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  detail::WriteAll(STDERR_FILENO,
                   fmt::format("{}Failed to redirect stderr to file: {}\n", std::string_view(stamp, n), err.Message()));
}

Status CloseFd(int fd) {
  // Linux releases the descriptor even when close fails, so it is never
  // retried or kept.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(errors::Syscall("close", errors::Errno(errno)));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(std::string path, bool stderr_enabled) {
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), stderr_enabled));
  CS_CHECK(w->Rotate());
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingWriter::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  if (fd_ >= 0) detail::WriteAll(fd_, line);
}

Status RotatingWriter::Rotate() {
  std::unique_lock lock(mu_);
  return ReopenLocked();
}

Status RotatingWriter::ReopenLocked() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const Error err = errors::Wrapf(errors::Errno(errno), "open {}", path_);
    // The open's failure is the one to report; the old file is let go.
    (void)CloseFd(std::exchange(fd_, -1));
    return Fail(err);
  }
  if (!stderr_enabled_) {
    int rc;
    while ((rc = ::dup2(fd, STDERR_FILENO)) < 0 && errno == EINTR) {
    }
    if (rc < 0) ReportRedirectFailure(errors::Syscall("dup2", errors::Errno(errno)));
  }
  return CloseFd(std::exchange(fd_, fd));
}

Status RotatingWriter::Close() {
  std::unique_lock lock(mu_);
  return CloseFd(std::exchange(fd_, -1));
}

}  // namespace corvanesync::logging
