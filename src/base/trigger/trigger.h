// Wake-up signals for long-running loops, and the timed waits they sleep in.
//
// A loop sleeps between passes in one of the timed waits below and wakes
// early when its context ends, its trigger fires or its channel delivers.
// Every wait is one `WaitAny` over the inputs plus the duration; with the
// real clock the duration is WaitAny's deadline, with any other clock (a
// `ManualClock` in tests) it is a timer of that clock, stopped again when
// something else wins, so no wait leaves a timer behind.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync::trigger {

// A wake-up signal that folds repeated firings into one and never loses a
// firing that comes while nobody waits.
//
// A loop that calls Done() and waits on the result, pass after pass, gets:
// - a firing while it is busy: the next Done() is already signalled;
// - any number of firings between two Done() calls: one immediate wake-up;
// - a firing while it waits: it wakes at once, and the following Done() is
//   signalled once more (one extra pass). Never more than these two.
//
// Fire and Done are constant time and allocate at most one event. The
// class is not copyable; share it by reference or shared_ptr.
class Trigger {
 public:
  Trigger() = default;
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // The event to wait on (alone or with others). Consumes pending firings:
  // when there are any, the returned event is already signalled.
  Event Done();

  // Fires the trigger: wakes the current waiter, or, when nobody waits,
  // makes the next Done() return a signalled event.
  void Fire();

 private:
  std::mutex mu_;
  std::optional<Event> done_;  // guarded by mu_; the current wake event
  int64_t pending_ = 0;        // guarded by mu_; firings not yet handed out
};

// A set of triggers fired together, so one event wakes every loop of a
// group. Firing holds the group's lock while it fires each member (lock
// order: group, then member), so a concurrent Add or Remove takes effect
// wholly before or after a firing.
class TriggerGroup {
 public:
  TriggerGroup() = default;
  TriggerGroup(const TriggerGroup&) = delete;
  TriggerGroup& operator=(const TriggerGroup&) = delete;

  // A new trigger, appended to the group.
  std::shared_ptr<Trigger> Add();
  // Removes the first occurrence of `t`, keeping the others' order; a
  // trigger not in the group is ignored.
  void Remove(const std::shared_ptr<Trigger>& t);
  // Fires every member, in the order they were added.
  void Fire();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Trigger>> elements_;  // guarded by mu_
};

// A trigger of its own in a group for as long as it lives: every firing of
// the group reaches it, however many other members take theirs. The group
// must outlive it.
class GroupMember {
 public:
  explicit GroupMember(TriggerGroup& group) : group_(group), trigger_(group.Add()) {}
  ~GroupMember() { group_.Remove(trigger_); }
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  // As Trigger::Done.
  Event Done() { return trigger_->Done(); }

 private:
  TriggerGroup& group_;
  const std::shared_ptr<Trigger> trigger_;
};

// A one-shot latch that any number of threads can wait for. The only
// blocking primitive without a timeout; worker tasks use it to say they
// have finished. An `Event` underneath, so it can also be waited on with
// others through Done().
class Condition {
 public:
  // Sets the flag (for good) and wakes every waiter. Idempotent.
  void Set() { set_.Signal(); }
  // Returns at once when the flag is set, else blocks until Set is called.
  void Wait() const { WaitAny({set_}); }
  bool IsSet() const { return set_.Signaled(); }
  const Event& Done() const { return set_; }

 private:
  Event set_;
};

// What ended a timed wait.
enum class Action : int {
  ContextDone = 0,  // the context ended first
  Triggered = 1,    // the trigger fired or the channel delivered first
  Expired = 2,      // the duration elapsed first
};

// When several inputs are ready at the moment of the wait, the context is
// reported before the trigger or channel, and both before expiry.
Action WaitWithContext(const Context& ctx, Duration duration, Clock& clock = RealClock());
Action WaitWithTrigger(Duration duration, Trigger& trigger, Clock& clock = RealClock());
Action WaitWithContextAndTrigger(const Context& ctx, Duration duration, Trigger& trigger, Clock& clock = RealClock());

// Triggered when a value arrives (it is taken off the channel and
// returned) or the channel is closed; for a close the value is empty and
// ok is false. For ContextDone and Expired the value is empty and ok true.
template <class T>
std::tuple<Action, std::optional<T>, bool> WaitWithContextAndChannelExt(const Context& ctx, Duration duration,
                                                                        Channel<T>& channel,
                                                                        Clock& clock = RealClock());

// As WaitWithContextAndChannelExt, dropping the value received.
template <class T>
Action WaitWithContextAndChannel(const Context& ctx, Duration duration, Channel<T>& channel,
                                 Clock& clock = RealClock()) {
  return std::get<0>(WaitWithContextAndChannelExt(ctx, duration, channel, clock));
}

namespace detail {

// The end of a wait of `duration` that starts now on `clock`: a deadline
// WaitAny can take directly (real clock) or a timer of the clock, made
// only once a wait has to block.
class Expiry {
 public:
  Expiry(Duration duration, Clock& clock);
  // The wait ends at the clock's monotonic time `due`.
  Expiry(MonoTime due, Clock& clock);
  Expiry(const Expiry&) = delete;
  Expiry& operator=(const Expiry&) = delete;
  // Stops the timer if it has not fired.
  ~Expiry();

  // Waits for the first of `events` (at most three) or the expiry: its
  // index, or -1.
  int Wait(std::initializer_list<Event> events);

 private:
  std::optional<MonoTime> deadline_;  // real clock
  Clock* clock_ = nullptr;            // any other clock: a timer, made when a wait blocks
  MonoTime due_{};
  std::optional<Timer> timer_;
};

}  // namespace detail

// A timed wait taken in several passes, for a loop that takes the events
// to wait on before it looks for its condition, so that no firing between
// the look and the wait is lost even when several threads wait on the same
// trigger:
//
//   trigger::Expiry expiry(timeout, clock);
//   for (;;) {
//     Event changed = trigger.Done();
//     if (Ready()) return ...;
//     if (expiry.Wait({ctx.Done(), changed}) != 1) return ...;  // 0 context, -1 expired
//   }
//
// The duration counts from construction across all passes (or the wait
// ends at a monotonic time given instead); Wait takes at
// most three events and returns the index of the first signalled (lowest
// index first when several are), or -1 once the duration has passed.
using Expiry = detail::Expiry;

template <class T>
std::tuple<Action, std::optional<T>, bool> WaitWithContextAndChannelExt(const Context& ctx, Duration duration,
                                                                        Channel<T>& channel, Clock& clock) {
  detail::Expiry expiry(duration, clock);
  for (;;) {
    int fired = expiry.Wait({ctx.Done(), channel.Readable()});
    if (fired < 0) return {Action::Expired, std::nullopt, true};
    if (fired == 0) return {Action::ContextDone, std::nullopt, true};
    if (auto v = channel.TryReceive()) return {Action::Triggered, std::move(v), true};
    if (channel.Drained()) return {Action::Triggered, std::nullopt, false};
    // Another receiver took the value: keep waiting for the rest of the time.
  }
}

}  // namespace corvanesync::trigger
