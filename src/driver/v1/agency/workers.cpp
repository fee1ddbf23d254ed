/*
 * Runs each task on a thread of its own, reusing idle threads before starting new ones. Run picks
 * or starts a thread, stores the task in its record and signals that record's event; Loop wakes,
 * takes the task, runs it, then goes idle or ends. The mutex guards the records and both lists,
 * but tasks run and joins happen outside it.
 */
#include "driver/v1/agency/workers.h"

#include <algorithm>

#include "base/runtime/thread.h"

namespace corvanesync::driver::agency {

agentWorkers::~agentWorkers() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Thread* t : idle_) t->ready.Signal();
    idle_.clear();
    threads.swap(threads_);
  }
  // A busy thread ends after its task; jthread joins.
  threads.clear();
}

Result<std::jthread> StartAgentThread(std::function<void()> body) { return StartThread(std::move(body)); }

Status agentWorkers::Run(std::function<void()> task) {
  std::list<Thread> ended;
  Event ready;
  {
    std::lock_guard lock(mu_);
    // Threads that left their loop: joined below, outside the lock.
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    Thread* t;
    if (!idle_.empty()) {
      // The most recently used: its stack and caches are the warmest.
      t = idle_.back();
      idle_.pop_back();
    } else {
      // List nodes keep their address, so the pointer held by Loop and `idle_` stays valid.
      t = &threads_.emplace_back();
      auto thread = start_([this, t] { Loop(*t); });
      if (!thread) {
        threads_.pop_back();
        return Fail(thread.error());
      }
      t->thread = std::move(*thread);
    }
    t->task = std::move(task);
    ready = t->ready;
  }
  ready.Signal();
  return Ok();
}

void agentWorkers::Loop(Thread& self) {
  for (;;) {
    Event ready;
    {
      std::lock_guard lock(mu_);
      ready = self.ready;
    }
    WaitAny({ready});
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      task = std::move(self.task);
      self.task = nullptr;
    }
    if (!task) return;  // stopping
    task();
    task = nullptr;
    std::lock_guard lock(mu_);
    if (stopping_ || idle_.size() >= max_idle_) {
      self.ended = true;
      return;
    }
    // The old event is already signalled; a new one makes the next wait block.
    self.ready = Event();
    idle_.push_back(&self);
  }
}

}  // namespace corvanesync::driver::agency
