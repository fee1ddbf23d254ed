// Runs a batch of functions in parallel, at most `threads` at once, and
// collects their errors.
#pragma once

#include <functional>
#include <vector>

#include "base/errors/error.h"

namespace corvanesync::throttle {

// Filled with Add, then run once. Run starts min(threads, functions) worker
// threads that take the functions in the order they were added, so the
// number of threads stays bounded however many functions there are. A
// failing function does not stop the others.
class Throttle {
 public:
  // threads below 1 counts as 1.
  explicit Throttle(int threads);

  void Add(std::function<Status()> function);

  // Runs every function and blocks until all have returned. The errors of
  // those that failed, in the order they finished; empty when none failed.
  // Workers that cannot start leave the work to those that did; when not
  // one starts, no function runs and the one error says why.
  std::vector<Error> Run();

 private:
  int threads_;
  std::vector<std::function<Status()>> functions_;
};

}  // namespace corvanesync::throttle
