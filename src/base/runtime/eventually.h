// For tests: the one bounded wait for a condition that another thread makes
// true, so that no test sleeps on timing luck.
#pragma once

#include <chrono>
#include <thread>

#include "base/runtime/event.h"

namespace corvanesync::testutil {

// Polls `cond` every millisecond until it holds (true) or `bound` passes
// (false, after one last look). A passing test never waits the default
// bound, so it is generous: beside busy loops on two cores, sanitized
// threads have stood still for well over ten seconds.
template <class F>
bool Eventually(F cond, Duration bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// For a long run whose length is the machine's load: waits until `cond`
// holds (true), and gives up (false, after one last look) only when
// `progress`, a count that moves while the work goes on, stands still for
// `idle`.
template <class F, class P>
bool EventuallyWhileProgressing(F cond, P progress, Duration idle = std::chrono::seconds(60)) {
  auto last = progress();
  auto since = std::chrono::steady_clock::now();
  while (!cond()) {
    const auto now = std::chrono::steady_clock::now();
    if (auto p = progress(); p != last) {
      last = p;
      since = now;
    } else if (now - since > idle) {
      return cond();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvanesync::testutil
