/*
 * A semaphore decides who may go on, and a mutex-guarded stack says which token number they get.
 */
#include "base/loops/worker_pool.h"

namespace corvanesync::loops {

WorkerPool::WorkerPool(int numWorkers) : tokens_(numWorkers) {
  // Pushed in descending order, so token 0 is handed out first.
  for (Worker w = numWorkers - 1; w >= 0; --w) free_.push_back(w);
}

Result<Worker> WorkerPool::Take(const Context& ctx) {
  CS_CHECK(tokens_.Acquire(ctx));
  std::lock_guard lock(mu_);
  Worker w = free_.back();
  free_.pop_back();
  return w;
}

void WorkerPool::Give(Worker w) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(w);
  }
  // Released only after the push, because a woken Take pops free_ without checking for empty.
  tokens_.Release();
}

void WorkerPool::Close() { tokens_.Close(errors::New("worker pool closed")); }

size_t WorkerPool::Available() const { return tokens_.Available(); }

std::shared_ptr<WorkerPool> NewWorkerPool(int numWorkers) { return std::make_shared<WorkerPool>(numWorkers); }

}  // namespace corvanesync::loops
