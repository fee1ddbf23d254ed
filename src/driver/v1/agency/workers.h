// Threads that run those of the agency connection's sends to its agents
// that cannot run on the caller's thread (see connection.h).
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
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/event.h"

namespace corvanesync::driver::agency {

// Starts a thread running `body` (StartThread; tests pass one that fails).
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> body)>;
Result<std::jthread> StartAgentThread(std::function<void()> body);

class agentWorkers {
 public:
  explicit agentWorkers(size_t max_idle, ThreadStarter start = StartAgentThread)
      : max_idle_(max_idle), start_(std::move(start)) {}
  agentWorkers(const agentWorkers&) = delete;
  agentWorkers& operator=(const agentWorkers&) = delete;
  // Waits for the tasks still running, then ends every thread.
  ~agentWorkers();

  // Starts `task` on a thread of its own; the caller waits for it by its
  // own means. Fails when no idle thread is left and a new one cannot be
  // started; the task is then dropped without running.
  Status Run(std::function<void()> task);

 private:
  // One thread and its hand-off: a task is given to one chosen thread,
  // so that only that one wakes.
  struct Thread {
    std::function<void()> task;  // guarded by mu_
    Event ready;                 // signalled once `task` is set (or on stop)
    bool ended = false;          // the thread left its loop
    std::jthread thread;
  };
  void Loop(Thread& self);

  const size_t max_idle_;
  const ThreadStarter start_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Thread*> idle_;  // most recently used last
  std::list<Thread> threads_;
};

}  // namespace corvanesync::driver::agency
