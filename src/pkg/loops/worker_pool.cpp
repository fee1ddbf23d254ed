/*
 * Keeps the free tokens in a channel: Take receives one, Give sends it back, and closing the
 * channel ends the pool.
 */
#include "pkg/loops/worker_pool.h"

#include <algorithm>

namespace corvanesync::loops {

// Capacity 0 would make the channel unbounded.
WorkerPool::WorkerPool(int numWorkers) : tokens_(static_cast<size_t>(std::max(numWorkers, 1))) {
  // Three workers put in 0, 1 and 2, which fills the channel exactly.
  for (Worker w = 0; w < numWorkers; ++w) tokens_.TrySend(w);
}

Result<Worker> WorkerPool::Take(const Context& ctx) {
  std::optional<Worker> w = CS_TRY(tokens_.Receive(ctx));
  // No value means the channel is closed and drained.
  if (!w) return Fail(errors::New("worker pool closed"));
  return *w;
}

void WorkerPool::Give(Worker w) { tokens_.TrySend(w); }

void WorkerPool::Close() { tokens_.Close(); }

size_t WorkerPool::Available() const { return tokens_.Size(); }

std::shared_ptr<WorkerPool> NewWorkerPool(int numWorkers) { return std::make_shared<WorkerPool>(numWorkers); }

}  // namespace corvanesync::loops
