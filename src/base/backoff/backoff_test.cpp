/*
 * Checks the delay schedules: the one driven by pass outcomes, the single growth step, and the
 * jittered exponential one. Schedules without jitter are compared exactly and those with jitter by
 * their bounds. Elapsed time and deadlines run on a ManualClock, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "base/backoff/error_backoff.h"
#include "base/backoff/exponential.h"

namespace corvanesync::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ErrorBackoff, FailuresAndQuietPassesEachRestartTheSequence) {
  ErrorBackoff b = NewErrorBackoff(100ms, 5s, 2, false);
  Error failed = errors::New("pass failed");
  EXPECT_EQ(b.Next(failed), 100ms);
  EXPECT_EQ(b.Next(failed), 200ms);
  EXPECT_EQ(b.Next(failed), 400ms);
  // The quiet pass after failures starts again at attempt 0, and the next quiet pass goes on to
  // attempt 1, which is 200 ms.
  EXPECT_EQ(b.Next({}), 100ms);
  EXPECT_EQ(b.Next({}), 200ms);
  EXPECT_EQ(b.Next(failed), 100ms);
  EXPECT_EQ(b.Next(failed), 200ms);
  EXPECT_EQ(b.Reset(), 100ms);
  EXPECT_EQ(b.Next(failed), 100ms) << "the first failure after a reset starts again";
  // After 200 more failures the delay would be about 100 ms × 2^201, far beyond 64-bit
  // nanoseconds, and must still come out as the 5 s maximum.
  for (int i = 0; i < 200; ++i) b.Next(failed);
  EXPECT_EQ(b.Next(failed), 5s) << "capped, also where the power overflows";
}

TEST(ErrorBackoff, DefaultsAndDegenerateBounds) {
  struct Case {
    Duration min, max;
    double factor;
    uint64_t attempt;
    Duration want;
  };
  // In the last row the negative minimum falls back to 100 ms, and attempt 1 multiplies it by 1.3.
  // In the third, 100 ms × 2^20 is over a day and is cut to 10 s.
  const Case cases[] = {
      {0s, 0s, 0, 0, 100ms},  // defaults: 100 ms ...
      {0s, 0s, 0, 3, 800ms},  // ... growing by 2 ...
      {0s, 0s, 0, 20, 10s},   // ... up to 10 s
      {2s, 1s, 2, 0, 1s},     // min ≥ max: always max
      {1s, 1s, 2, 5, 1s},    {-1s, 30s, 1.3, 1, 130ms},
  };
  for (const auto& c : cases) {
    ErrorBackoff b(c.min, c.max, c.factor, false);
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.min.count() << " " << c.max.count() << " " << c.attempt;
  }
}

TEST(ErrorBackoff, JitterStaysBetweenMinimumAndUnjitteredDelay) {
  ErrorBackoff b(5s, 30s, 1.3, true);
  for (int i = 0; i < 1000; ++i) {
    Duration d = b.ForAttempt(3);
    EXPECT_GE(d, 5s);
    // The upper bound is the delay without jitter for attempt 3: 5 s × 2.197 = 10.985 s, well
    // under the 30 s cap.
    EXPECT_LE(d, std::chrono::duration_cast<Duration>(5s * 1.3 * 1.3 * 1.3));
  }
}

TEST(IncreaseDelay, GrowsWithinBounds) {
  // 1 ms grows to 1.5 ms and is raised to the 2 s minimum; below, 25 s grows to 37.5 s and is cut
  // to 30 s.
  EXPECT_EQ(IncreaseDelay(1ms, 1.5, 2s, 30s), 2s);
  EXPECT_EQ(IncreaseDelay(25s, 1.5, 2s, 30s), 30s);
  EXPECT_EQ(IncreaseDelay(4s, 1.5, 2s, 30s), 6s);
  EXPECT_EQ(IncreaseDelay(Duration::max(), 2, 2s, 30s), 30s);
}

TEST(ExponentialBackOff, DelaysGrowWithJitterAndStopAfterMaxElapsed) {
  ManualClock clock;
  ExponentialBackOff b({.initialInterval = 500ms,
                        .randomizationFactor = 0.5,
                        .multiplier = 1.5,
                        .maxInterval = 2s,
                        .maxElapsedTime = 10s},
                       clock);
  // Intervals 500, 750, 1125, 1687.5 ms, then max 2 s (1687.5 ≥ 2000 / 1.5).
  const double intervals[] = {500, 750, 1125, 1687.5, 2000, 2000};
  // The clock stands still here, so the elapsed limit plays no part and only the growth of the
  // interval is seen.
  for (double ms : intervals) {
    auto d = b.NextBackOff();
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms * 0.5)));
    EXPECT_LE(*d, std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms * 1.5)));
  }
  clock.Advance(10s);
  EXPECT_TRUE(b.NextBackOff().has_value()) << "stops only once the budget is exceeded";
  clock.Advance(1ns);
  EXPECT_FALSE(b.NextBackOff().has_value());
  b.Reset();
  auto d = b.NextBackOff();
  ASSERT_TRUE(d.has_value());
  EXPECT_LE(*d, 750ms) << "Reset starts from the initial interval";
}

TEST(ExponentialBackOff, BoundToContextStopsAtItsEndAndBeforeItsDeadline) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeoutOn(Background(), 200ms, clock);
  ExponentialBackOff b({.maxElapsedTime = 0s}, clock, ctx);
  // The default interval of 500 ms with randomization 0.5 gives at least 250 ms, more than the 200
  // ms left.
  EXPECT_FALSE(b.NextBackOff().has_value()) << "the first delay (≥ 250 ms) is past the deadline";

  auto [open, cancel_open] = WithCancel(Background());
  ExponentialBackOff unbounded({.maxElapsedTime = 0s}, clock, open);
  clock.Advance(1000h);
  EXPECT_TRUE(unbounded.NextBackOff().has_value()) << "no elapsed-time limit";
  cancel_open();
  EXPECT_FALSE(unbounded.NextBackOff().has_value());
}

}  // namespace
}  // namespace corvanesync::backoff
