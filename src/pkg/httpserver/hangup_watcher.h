// The server core's watch for clients that hang up while their request's
// handler runs. Internal to the server core.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/os/unique_fd.h"
#include "pkg/os/waker.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/thread.h"

namespace corvanesync::httpserver::detail {

// Cancels the context of a request whose client hangs up while its handler
// runs (a long poll for a client that is gone). One thread watches every
// busy connection for the peer's end of stream or a reset, not for data, so
// pipelined requests stay unread and raise nothing.
class HangupWatcher {
 public:
  HangupWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (auto w = os::Waker::New()) wake_.emplace(std::move(*w));
  }
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (wake_) wake_->Wake();
    if (thread_.joinable()) thread_.join();
  }

  // Watches `fd` until Unwatch; returns the watch's id, 0 when the socket
  // cannot be watched (the request then simply runs unwatched).
  uint64_t Watch(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (!epoll_.valid() || !wake_ || stopping_) return 0;
    if (!thread_.joinable()) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_->fd(), &ev) != 0) return 0;
      auto started = StartThread([this] { Run(); });
      if (!started) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, wake_->fd(), nullptr);
        return 0;
      }
      thread_ = std::move(*started);
    }
    uint64_t id = ++last_id_;
    epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, std::move(cancel));
    return id;
  }

  // Stops watching. Called before `fd` is closed or handed over, so that
  // the number names the same socket.
  void Unwatch(int fd, uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(id);
  }

 private:
  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 64, -1);
      std::vector<CancelFunc> hung_up;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          if (auto it = watches_.find(events[i].data.u64); it != watches_.end()) hung_up.push_back(it->second);
        }
      }
      // Outside the lock: a context's callbacks may do anything.
      for (const auto& cancel : hung_up) cancel();
    }
  }

  const os::UniqueFd epoll_;
  std::optional<os::Waker> wake_;  // none when no eventfd could be made: nothing is watched
  std::mutex mu_;  // guards the fields below and the epoll set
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
