// An exponential schedule of delays with jitter: the waits between the
// attempts of a retry.
//
// Each delay is drawn uniformly from [interval × (1 − randomization),
// interval × (1 + randomization)]; the interval then grows by the
// multiplier up to the maximum interval. The schedule says stop once the
// maximum elapsed time (when not zero) has passed since Reset, and, when
// bound to a context, once the context has ended or its deadline is closer
// than the next delay.
#pragma once

#include <optional>

#include "base/runtime/clock.h"
#include "base/runtime/context.h"

namespace corvanesync::backoff {

struct ExponentialSettings {
  Duration initialInterval = std::chrono::milliseconds(500);
  double randomizationFactor = 0.5;
  double multiplier = 1.5;
  Duration maxInterval = std::chrono::seconds(60);
  Duration maxElapsedTime = std::chrono::minutes(15);  // zero: no limit
};

class ExponentialBackOff {
 public:
  // Time is read from `clock`; a context given binds the schedule to it.
  explicit ExponentialBackOff(ExponentialSettings settings, Clock& clock = RealClock(),
                              std::optional<Context> ctx = std::nullopt);

  // Starts the schedule again: initial interval, elapsed time from now.
  void Reset();
  // The delay before the next attempt, or nullopt to stop.
  std::optional<Duration> NextBackOff();
  Duration Elapsed() const;

  const ExponentialSettings& settings() const { return settings_; }
  Clock& clock() const { return clock_; }

 private:
  ExponentialSettings settings_;
  Clock& clock_;
  std::optional<Context> ctx_;
  Duration current_;
  MonoTime start_;
};

}  // namespace corvanesync::backoff
