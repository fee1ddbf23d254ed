/*
 * Computes delays that grow by a factor between two bounds. ErrorBackoff turns each pass outcome
 * into an attempt number, restarting the count when failures and quiet passes change over, and
 * ForAttempt turns that number into a delay. IncreaseDelay does one growth step for callers that
 * keep their own delay.
 */
#include "base/backoff/error_backoff.h"

#include <algorithm>
#include <cmath>

#include "base/backoff/random.h"

namespace corvanesync::backoff {

namespace {
// The largest double below the int64 nanosecond range.
constexpr double kMaxNanos = 9.223372036854775e18;
}  // namespace

ErrorBackoff::ErrorBackoff(Duration min, Duration max, double factor, bool jitter)
    : factor_(factor), jitter_(jitter), min_(min), max_(max) {}

ErrorBackoff NewErrorBackoff(Duration min, Duration max, double factor, bool jitter) {
  // Returned as a temporary built in place, since the atomic member makes the class neither
  // copyable nor movable.
  return ErrorBackoff(min, max, factor, jitter);
}

Duration ErrorBackoff::ForAttempt(uint64_t n) const {
  Duration min = min_ > Duration::zero() ? min_ : std::chrono::milliseconds(100);
  Duration max = max_ > Duration::zero() ? max_ : std::chrono::seconds(10);
  // Equal or reversed bounds leave no room to grow, and std::clamp below requires min ≤ max.
  if (min >= max) return max;
  double factor = factor_ > 0 ? factor_ : 2.0;
  double lo = static_cast<double>(min.count());
  double d = lo * std::pow(factor, static_cast<double>(n));
  if (jitter_) d = UniformUnit() * (d - lo) + lo;
  // Must come before the cast: converting a double outside the integer's range is undefined.
  if (d > kMaxNanos) return max;
  Duration out(static_cast<Duration::rep>(d));
  return std::clamp(out, min, max);
}

// fetch_add returns the old value, so a fresh counter gives attempt 0, the minimum.
Duration ErrorBackoff::Advance() { return ForAttempt(attempt_.fetch_add(1)); }

Duration ErrorBackoff::Next(const Error& err) {
  if (err) {
    // Needed after Reset as well: Reset has already used attempt 0, so without this the first
    // failure would wait for attempt 1.
    if (recent_errors_ == 0) attempt_.store(0);
    ++recent_errors_;
  } else if (recent_errors_ > 0) {
    attempt_.store(0);
    recent_errors_ = 0;
  }
  return Advance();
}

Duration ErrorBackoff::Reset() {
  attempt_.store(0);
  recent_errors_ = 0;
  return Advance();
}

Duration IncreaseDelay(Duration oldDelay, double factor, Duration min, Duration max) {
  double d = static_cast<double>(oldDelay.count()) * factor;
  // Out-of-range doubles do not convert; they land on the bounds anyway.
  Duration out = d >= kMaxNanos    ? Duration::max()
                 : d <= -kMaxNanos ? Duration::min()
                                   : Duration(static_cast<Duration::rep>(d));
  if (out < min) out = min;
  if (out > max) out = max;
  return out;
}

}  // namespace corvanesync::backoff
