// For tests: the one bounded wait for a condition that another thread makes
// true, so that no test sleeps on timing luck.
#pragma once

#include <chrono>
#include <thread>

#include "base/runtime/event.h"

namespace corvanesync::testutil {

// Polls `cond` every millisecond until it holds (true) or `bound` passes
// (false, after one last look).
template <class F>
bool Eventually(F cond, Duration bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvanesync::testutil
