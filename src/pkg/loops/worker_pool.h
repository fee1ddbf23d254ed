// A bounded pool of worker tokens: a pass of an update loop holds one while
// it runs, so no more passes than tokens are in progress at once across all
// loops that share the pool.
#pragma once

#include <memory>

#include "pkg/errors/error.h"
#include "pkg/runtime/channel.h"
#include "pkg/runtime/context.h"

namespace corvanesync::loops {

using Worker = int;

class WorkerPool {
 public:
  // A pool already holding the tokens 0 .. numWorkers - 1.
  explicit WorkerPool(int numWorkers);

  // Takes a token, waiting until one is free. Fails with the context's
  // error when it ends first, or "worker pool closed" once the pool is.
  Result<Worker> Take(const Context& ctx);
  // Gives a token back.
  void Give(Worker w);
  // Shuts the token queue: tokens still in it can be taken, then Take
  // fails; tokens given back are dropped.
  void Close();
  size_t Available() const;

 private:
  Channel<Worker> tokens_;
};

std::shared_ptr<WorkerPool> NewWorkerPool(int numWorkers);

}  // namespace corvanesync::loops
