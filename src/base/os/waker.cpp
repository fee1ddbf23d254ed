/*
 * Polls a caller's descriptor together with an eventfd that Wake writes to, against a deadline
 * fixed once at entry so that retries after signals do not stretch the timeout.
 */
#include "base/os/waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/runtime/clock.h"

namespace corvanesync::os {

Result<Waker> Waker::New() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Fail(errors::WithStack(errors::Syscall("eventfd", errors::Errno(errno))));
  return Waker(std::move(fd));
}

void Waker::Wake() const {
  // Never read back: the counter stays above zero, the descriptor readable.
  const uint64_t one = 1;
  // The failure on a full counter, EAGAIN, can be ignored: the descriptor is readable then anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

Result<WaitOutcome> Waker::Wait(int fd, short events, std::optional<Duration> timeout) const {
  const auto deadline =
      timeout ? std::optional(AddSaturated(std::chrono::steady_clock::now(), *timeout)) : std::optional<MonoTime>();
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left polls for 1 ms, where 0 would return before the deadline. A
      // deadline already passed clamps to 0, which still checks both descriptors once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = fd_.get(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::WithStack(errors::Syscall("poll", errors::Errno(errno))));
    }
    if (fds[0].revents != 0) return WaitOutcome::kReady;
    if (fds[1].revents != 0) return WaitOutcome::kWoken;
    if (n == 0) return WaitOutcome::kTimedOut;
  }
}

}  // namespace corvanesync::os
