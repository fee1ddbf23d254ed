#include "driver/agency/workers.h"

#include <vector>

namespace corvanesync::driver::agency {

agentWorkers::~agentWorkers() {
  tasks_.Close();
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // The threads drain the queue, see the close and end; jthread joins.
  threads.clear();
}

void agentWorkers::Run(std::function<void()> task) {
  std::list<Thread> ended;
  {
    std::lock_guard lock(mu_);
    // Threads that ended since: joined below, outside the lock.
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    if (idle_ > 0) {
      // Promised to this task: no other task can take it.
      --idle_;
    } else {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      self->thread = std::jthread([this, self] { Loop(self); });
    }
  }
  (void)tasks_.TrySend(std::move(task));
}

void agentWorkers::Loop(std::list<Thread>::iterator self) {
  for (;;) {
    auto task = tasks_.Receive(Background());
    if (!task || !*task) return;  // closed and drained
    (**task)();
    std::lock_guard lock(mu_);
    if (idle_ >= max_idle_) {
      self->ended = true;
      return;
    }
    ++idle_;
  }
}

}  // namespace corvanesync::driver::agency
