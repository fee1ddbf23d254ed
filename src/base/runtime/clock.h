// Time as the system reads it: wall-clock and monotonic readings, and timers.
//
// Every rule that waits minutes or hours takes a `Clock&` so that tests can
// pass a `ManualClock` and advance it instead of sleeping. `RealClock()`
// runs timers on one shared timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/runtime/event.h"

namespace corvanesync {

using WallTime = std::chrono::system_clock::time_point;

// t + d, held at the ends of the clock's range instead of overflowing, so a
// "wait forever" duration such as Duration::max() means a far deadline.
inline MonoTime AddSaturated(MonoTime t, Duration d) {
  const auto since = t.time_since_epoch();
  if (d > Duration::zero() && since > MonoTime::duration::max() - d) return MonoTime::max();
  if (d < Duration::zero() && since < MonoTime::duration::min() - d) return MonoTime::min();
  return t + d;
}

// A pending callback of a clock; `Stop` cancels it if it has not run yet.
class Timer {
 public:
  Timer() = default;
  // The event signalled when the timer fires (for timers made by NewTimer).
  const Event& Done() const { return done_; }
  // Returns true when the timer was pending and is now cancelled; false when
  // it had already fired or been stopped. After Stop returns, the callback
  // is not running and will not run.
  bool Stop();

  class Source;
  Timer(std::shared_ptr<Source> source, uint64_t id, Event done)
      : source_(std::move(source)), id_(id), done_(std::move(done)) {}

 private:
  friend class Clock;
  std::shared_ptr<Source> source_;
  uint64_t id_ = 0;
  Event done_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Runs `fn` once, `after` from now, on the clock's timer thread (or on the
  // thread that advances a manual clock). `fn` must be quick and not block.
  virtual Timer AfterFunc(Duration after, std::function<void()> fn) = 0;
  // Runs `fn` once at the monotonic time `due`, at once when that has
  // passed. A deadline read from the clock earlier then holds however the
  // clock moved meanwhile, which matters for a manual clock that another
  // thread advances.
  virtual Timer AtFunc(MonoTime due, std::function<void()> fn) { return AfterFunc(due - Monotonic(), std::move(fn)); }
  // A timer whose Done() is signalled `after` from now.
  Timer NewTimer(Duration after);
  // A timer whose Done() is signalled at `due`.
  Timer NewTimerAt(MonoTime due);
};

Clock& RealClock();

// A clock that moves only when told to. Timers fire inside Advance/Set, on
// the calling thread, in due order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 50)));
  ~ManualClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  Timer AfterFunc(Duration after, std::function<void()> fn) override;
  // A `due` already reached fires on the calling thread before returning.
  Timer AtFunc(MonoTime due, std::function<void()> fn) override;

  void Advance(Duration by);
  // Moves the clock to when the earliest pending timer is due and fires
  // it (with any due at the same time): a test ends a pause exactly, not
  // past a deadline close behind it. False, without a move, when no timer
  // is pending.
  bool AdvanceToNextTimer();
  // The number of timers not yet fired or stopped.
  size_t PendingTimers() const;
  // Of those, the ones set to fire `after` from when they were set: a test
  // can tell a call's deadline from a pause by it.
  size_t PendingTimers(Duration after) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvanesync
