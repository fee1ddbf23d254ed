// Threads that run the agency connection's sends to its agents.
//
// A request goes to every agent at once; starting a thread per agent for
// each attempt cost more than the request itself, so the threads are kept
// between requests. Every task handed over gets a thread of its own at
// once (an idle one, else a new one): a send that hangs never holds up
// another. At most `max_idle` threads wait idle; beyond that a thread
// that finishes its task ends.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/runtime/channel.h"

namespace corvanesync::driver::agency {

class agentWorkers {
 public:
  explicit agentWorkers(size_t max_idle) : max_idle_(max_idle) {}
  agentWorkers(const agentWorkers&) = delete;
  agentWorkers& operator=(const agentWorkers&) = delete;
  // Waits for the tasks still running, then ends every thread.
  ~agentWorkers();

  // Starts `task` on a thread of its own; the caller waits for it by its
  // own means.
  void Run(std::function<void()> task);

 private:
  struct Thread {
    std::jthread thread;
    bool ended = false;
  };
  void Loop(std::list<Thread>::iterator self);

  const size_t max_idle_;
  Channel<std::function<void()>> tasks_;
  std::mutex mu_;
  size_t idle_ = 0;          // threads waiting for a task, none promised
  std::list<Thread> threads_;  // guarded by mu_
};

}  // namespace corvanesync::driver::agency
