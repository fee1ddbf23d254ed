/*
 * Appends a list of string pieces to a file with a gathered write. One mutex covers both the
 * descriptor check and the system call, and a descriptor of -1 marks the file as closed.
 */
#include "base/os/append_file.h"
#include "base/os/syscall_error.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvanesync::os {

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, bool syncWrites) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (syncWrites ? O_SYNC : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Fail(SysErr("open"));
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::Write(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) iov.push_back({const_cast<char*>(p.data()), p.size()});
  std::lock_guard lock(closeMu_);
  if (fd_ < 0) return Fail(SysErr("write", EBADF));
  std::size_t next = 0;
  while (next < iov.size()) {
    const ssize_t n = ::writev(fd_, iov.data() + next, static_cast<int>(iov.size() - next));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write"));
    }
    // Skips the parts written whole, then trims the one cut short. With parts of 2, 2 and 10 bytes
    // and 7 written, the next call starts 3 bytes into the third part.
    auto left = static_cast<std::size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (next < iov.size()) {
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  return Ok();
}

Status AppendFile::Close() {
  std::lock_guard lock(closeMu_);
  if (fd_ < 0) return Fail(SysErr("close", EBADF));
  const int fd = fd_;
  // Cleared before the close, so that after a failed one neither a second Close nor the destructor
  // closes that number again.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SysErr("close"));
  return Ok();
}

}  // namespace corvanesync::os
