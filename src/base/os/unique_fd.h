// The owner of a file descriptor: closes it when destroyed, so no path
// that returns early leaks one. Move-only; not thread-safe (a descriptor
// shared between threads needs its owner's own lock).
#pragma once

#include <utility>

#include "base/errors/error.h"

namespace corvanesync::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative number holds nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring the system's answer) and holds `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor and returns the system's error, if any (a
  // failed write-back can show only here). Linux frees the number even
  // then, so it is never closed twice. Nothing held: no error.
  Status Close();

 private:
  int fd_ = -1;
};

}  // namespace corvanesync::os
