#include "base/throttle/throttle.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/runtime/thread.h"

namespace corvanesync::throttle {

Throttle::Throttle(int threads) : threads_(std::max(threads, 1)) {}

void Throttle::Add(std::function<Status()> function) { functions_.push_back(std::move(function)); }

std::vector<Error> Throttle::Run() {
  std::mutex mu;
  size_t next = 0;          // guarded by mu
  std::vector<Error> errs;  // guarded by mu
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next == functions_.size()) return;
        i = next++;
      }
      Status st = functions_[i]();
      if (!st) {
        std::lock_guard lock(mu);
        errs.push_back(st.error());
      }
    }
  };
  size_t n = std::min(static_cast<size_t>(threads_), functions_.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) {
      auto started = StartThread(work);
      if (!started) {
        // Fewer workers still run every function; with none, nothing ran.
        if (workers.empty()) return {started.error()};
        break;
      }
      workers.push_back(std::move(*started));
    }
  }  // joins
  return errs;
}

}  // namespace corvanesync::throttle
