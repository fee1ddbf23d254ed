// The server core's watch for clients that hang up while their request's
// handler runs. Internal to the server core.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/os/unique_fd.h"
#include "base/os/waker.h"
#include "base/runtime/context.h"

namespace corvanesync::httpserver::detail {

// Cancels the context of a request whose client hangs up while its handler
// runs (a long poll for a client that is gone). One thread watches every
// busy connection for the peer's end of stream or a reset, not for data, so
// pipelined requests stay unread and raise nothing. Watch and Unwatch are
// safe from any thread.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();

  // Watches `fd` until Unwatch; returns the watch's id, 0 when the socket
  // cannot be watched (the request then simply runs unwatched).
  uint64_t Watch(int fd, CancelFunc cancel);

  // Stops watching. Called before `fd` is closed or handed over, so that
  // the number names the same socket.
  void Unwatch(int fd, uint64_t id);

 private:
  void Run();

  const os::UniqueFd epoll_;
  std::optional<os::Waker> wake_;  // none when no eventfd could be made: nothing is watched
  std::mutex mu_;                  // guards the fields below and the epoll set
  std::jthread thread_;
  bool stopping_ = false;
  uint64_t last_id_ = 0;
  std::unordered_map<uint64_t, CancelFunc> watches_;
};

// The watch of one request, ended by the handler's return or a take-over.
class HangupWatch {
 public:
  HangupWatch(HangupWatcher& w, int fd, CancelFunc cancel) : w_(w), fd_(fd), id_(w.Watch(fd, std::move(cancel))) {}
  ~HangupWatch() { Stop(); }
  void Stop() { w_.Unwatch(fd_, std::exchange(id_, 0)); }

 private:
  HangupWatcher& w_;
  int fd_;
  uint64_t id_;
};

}  // namespace corvanesync::httpserver::detail
