// Wakes a thread blocked on a descriptor: the one form for a blocking read,
// write or wait that something else (a context's end, Close, Stop) must be
// able to cut short.
//
// A Waker is an eventfd. A thread waits on its own descriptor and the
// waker's together; Wake makes the waker readable for good, so every wait
// from then on returns at once. Wake is safe from any thread, from a
// context's OnDone callback and from a signal handler; the waits too may run
// on several threads at once.
#pragma once

#include <optional>

#include "base/errors/error.h"
#include "base/os/unique_fd.h"
#include "base/runtime/event.h"

namespace corvanesync::os {

// What ended Waker::Wait.
enum class WaitOutcome {
  kReady,     // the descriptor reported one of the events (or an error or hang-up)
  kWoken,     // Wake was called, now or before
  kTimedOut,  // the timeout passed first
};

class Waker {
 public:
  // Fails with the system's error when no eventfd can be made.
  static Result<Waker> New();

  // Wakes every current and later wait. Idempotent; never blocks.
  void Wake() const;

  // Blocks until `fd` reports one of `events` (poll(2) flags such as POLLIN
  // or POLLOUT), the waker is woken, or `timeout` passes (no timeout: wait
  // without end). A ready descriptor wins over a wake at the same moment.
  // Retried after a signal with the time left. Fails only when poll fails
  // otherwise (bad descriptor, no memory).
  Result<WaitOutcome> Wait(int fd, short events, std::optional<Duration> timeout = std::nullopt) const;

  // The eventfd, readable once woken, for callers that watch many
  // descriptors at once (epoll). Owned by the waker.
  int fd() const { return fd_.get(); }

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace corvanesync::os
