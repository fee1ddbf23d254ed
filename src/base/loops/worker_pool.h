// A bounded pool of worker tokens, safe to share between threads: a pass of an update loop holds one while
// it runs, so no more passes than tokens are in progress at once across all
// loops that share the pool.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "base/runtime/semaphore.h"

namespace corvanesync::loops {

using Worker = int;

class WorkerPool {
 public:
  // A pool already holding the tokens 0 .. numWorkers - 1.
  explicit WorkerPool(int numWorkers);

  // Takes a token, waiting until one is free; waiters are served first come,
  // first served. Fails with the context's error when it ends first, or
  // "worker pool closed" once the pool is closed and no token is left.
  Result<Worker> Take(const Context& ctx);
  // Gives a token back.
  void Give(Worker w);
  // Shuts the token queue: tokens still in it can be taken, then Take
  // fails; tokens given back are dropped.
  void Close();
  size_t Available() const;

 private:
  Semaphore tokens_;
  std::mutex mu_;
  std::vector<Worker> free_;  // guarded by mu_; at least as many as tokens_ has
};

std::shared_ptr<WorkerPool> NewWorkerPool(int numWorkers);

}  // namespace corvanesync::loops
