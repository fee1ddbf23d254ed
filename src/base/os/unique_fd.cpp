#include "base/os/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace corvanesync::os {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  const int fd = release();
  // EINTR: the descriptor is closed all the same, and a retry could close
  // a number another thread has been given meanwhile.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(errors::Syscall("close", errors::Errno(errno)));
  return Ok();
}

}  // namespace corvanesync::os
