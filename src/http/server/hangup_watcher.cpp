/*
 * Turns a hang-up seen by epoll into a call of the request's cancel function. The first Watch
 * starts the thread, and the waker gets it out of its endless wait when the watcher is destroyed.
 * Events carry an id rather than a descriptor, so one that arrives after Unwatch finds no entry
 * and is dropped.
 */
#include "http/server/hangup_watcher.h"

#include <sys/epoll.h>

#include <vector>

#include "base/runtime/thread.h"

namespace corvanesync::httpserver::detail {

HangupWatcher::HangupWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (auto w = os::Waker::New()) wake_.emplace(std::move(*w));
}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_) wake_->Wake();
  // Joined here because watches_ is declared after thread_ and would be destroyed before the
  // thread's own join.
  if (thread_.joinable()) thread_.join();
}

uint64_t HangupWatcher::Watch(int fd, CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (!epoll_.valid() || !wake_ || stopping_) return 0;
  if (!thread_.joinable()) {
    // Id 0 stands for the waker; watch ids start at 1.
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
  // One shot, as a hang-up would otherwise be reported again on each wait until Unwatch.
  epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watches_.emplace(id, std::move(cancel));
  return id;
}

void HangupWatcher::Unwatch(int fd, uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(id);
}

void HangupWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    std::vector<CancelFunc> hung_up;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        // The function is copied, so Unwatch may erase the entry before it is called.
        if (auto it = watches_.find(events[i].data.u64); it != watches_.end()) hung_up.push_back(it->second);
      }
    }
    // Outside the lock: a context's callbacks may do anything.
    for (const auto& cancel : hung_up) cancel();
  }
}

}  // namespace corvanesync::httpserver::detail
