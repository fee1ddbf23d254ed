// Delays for loops that alternate between passes that fail and passes that
// go quietly, and the step loops use to grow a delay of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errors/error.h"
#include "base/runtime/event.h"

namespace corvanesync::backoff {

// Failing passes and quiet passes each form a sequence of delays that starts
// at the minimum and grows by the factor up to the maximum; the first
// failure after quiet passes, the first quiet pass after failures and every
// Reset start the sequence again.
//
// Used by one loop at a time; only the attempt counter is atomic.
class ErrorBackoff {
 public:
  // min ≤ 0 means 100 ms, max ≤ 0 means 10 s, factor ≤ 0 means 2. With
  // jitter each delay is drawn between the minimum and the unjittered delay.
  ErrorBackoff(Duration min, Duration max, double factor, bool jitter);

  // The delay before the next pass, given the outcome (err) of the pass
  // just made.
  Duration Next(const Error& err);
  // The delay before the next pass after a pass that did real work.
  Duration Reset();

  // The delay for attempt n.
  Duration ForAttempt(uint64_t n) const;

 private:
  Duration Advance();

  std::atomic<uint64_t> attempt_{0};
  const double factor_;
  const bool jitter_;
  const Duration min_;
  const Duration max_;
  int64_t recent_errors_ = 0;
};

ErrorBackoff NewErrorBackoff(Duration min, Duration max, double factor, bool jitter);

// oldDelay × factor, truncated to whole nanoseconds, raised to min, then
// capped at max.
Duration IncreaseDelay(Duration oldDelay, double factor, Duration min, Duration max);

}  // namespace corvanesync::backoff
