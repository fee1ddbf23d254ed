/*
 * Yields the next delay of a jittered schedule, or nothing once it should stop. Each request first
 * checks the context and the elapsed time, then draws a delay around the current interval, grows
 * the interval, and last compares the delay with the context's deadline.
 */
#include "base/backoff/exponential.h"

#include "base/backoff/random.h"

namespace corvanesync::backoff {

ExponentialBackOff::ExponentialBackOff(ExponentialSettings settings, Clock& clock, std::optional<Context> ctx)
    : settings_(settings), clock_(clock), ctx_(std::move(ctx)) {
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = settings_.initialInterval;
  start_ = clock_.Monotonic();
}

Duration ExponentialBackOff::Elapsed() const { return clock_.Monotonic() - start_; }

std::optional<Duration> ExponentialBackOff::NextBackOff() {
  if (ctx_ && ctx_->Err()) return std::nullopt;
  // The limit itself still passes: with 10 s allowed, a request at exactly 10 s gets a delay.
  if (settings_.maxElapsedTime != Duration::zero() && Elapsed() > settings_.maxElapsedTime) return std::nullopt;

  double interval = static_cast<double>(current_.count());
  double delta = settings_.randomizationFactor * interval;
  double low = interval - delta;
  double high = interval + delta;
  auto next = Duration(static_cast<Duration::rep>(low + UniformUnit() * (high - low)));

  double max = static_cast<double>(settings_.maxInterval.count());
  // Dividing the maximum rather than multiplying the interval decides on the cap before any
  // growth. With 2 s and 1.5 the threshold is about 1333 ms, so 1125 ms grows to 1687.5 ms and
  // that then becomes 2 s.
  if (interval >= max / settings_.multiplier) {
    current_ = settings_.maxInterval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(interval * settings_.multiplier));
  }

  if (ctx_) {
    if (auto left = ctx_->Remaining(); left && *left < next) return std::nullopt;
  }
  return next;
}

}  // namespace corvanesync::backoff
