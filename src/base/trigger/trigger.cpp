#include "base/trigger/trigger.h"

#include <algorithm>
#include <array>
#include <span>

namespace corvanesync::trigger {

Event Trigger::Done() {
  std::lock_guard lock(mu_);
  if (pending_ > 0) {
    // Fire() forgets the current event, so none exists here: hand out the
    // shared signalled event instead of making and signalling a new one.
    pending_ = 0;
    return SignaledEvent();
  }
  if (!done_) done_.emplace();
  return *done_;
}

void Trigger::Fire() {
  std::optional<Event> waiting;
  {
    std::lock_guard lock(mu_);
    ++pending_;
    waiting.swap(done_);
  }
  // Signalled outside mu_: waking the waiters takes a while, and a waiter
  // coming back for its next Done() must not block on mu_ meanwhile. A
  // Done() in between sees the pending firing.
  if (waiting) waiting->Signal();
}

std::shared_ptr<Trigger> TriggerGroup::Add() {
  auto t = std::make_shared<Trigger>();
  std::lock_guard lock(mu_);
  elements_.push_back(t);
  return t;
}

void TriggerGroup::Remove(const std::shared_ptr<Trigger>& t) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(elements_.begin(), elements_.end(), t); it != elements_.end()) elements_.erase(it);
}

void TriggerGroup::Fire() {
  std::lock_guard lock(mu_);
  for (const auto& t : elements_) t->Fire();
}

size_t TriggerGroup::Size() const {
  std::lock_guard lock(mu_);
  return elements_.size();
}

namespace detail {

namespace {
// Durations beyond this are waits without end: the deadline arithmetic
// would overflow the steady clock.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
}  // namespace

Expiry::Expiry(Duration duration, Clock& clock) {
  if (duration >= kForever) return;
  // A manual clock fires only when advanced, and a wait of no time must
  // not depend on that.
  if (&clock == &RealClock() || duration <= Duration::zero()) {
    deadline_ = std::chrono::steady_clock::now() + duration;
  } else {
    clock_ = &clock;
    due_ = clock.Monotonic() + duration;
  }
}

Expiry::Expiry(MonoTime due, Clock& clock) {
  if (&clock == &RealClock()) {
    deadline_ = due;
  } else {
    clock_ = &clock;
    due_ = due;
  }
}

Expiry::~Expiry() {
  if (timer_) timer_->Stop();
}

int Expiry::Wait(std::initializer_list<Event> events) {
  // An input that is ready already wins without a timer: loops woken often
  // by triggers then make none at all.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events.begin()[i].Signaled()) return static_cast<int>(i);
  }
  if (!clock_) return WaitAny(events, deadline_);
  // At the time read when the wait began, not that much from now: the
  // clock may have moved since, even past it (the timer then fires at once).
  if (!timer_) timer_ = clock_->NewTimerAt(due_);
  std::array<Event, 4> all{NeverEvent(), NeverEvent(), NeverEvent(), NeverEvent()};
  std::copy(events.begin(), events.end(), all.begin());
  all[events.size()] = timer_->Done();
  int fired = WaitAny(std::span<const Event>(all.data(), events.size() + 1));
  return fired == static_cast<int>(events.size()) ? -1 : fired;
}

}  // namespace detail

namespace {

Action Wait(std::initializer_list<Event> events, Duration duration, Clock& clock, Action first) {
  detail::Expiry expiry(duration, clock);
  int fired = expiry.Wait(events);
  if (fired < 0) return Action::Expired;
  return fired == 0 ? first : Action::Triggered;
}

}  // namespace

Action WaitWithContext(const Context& ctx, Duration duration, Clock& clock) {
  return Wait({ctx.Done()}, duration, clock, Action::ContextDone);
}

Action WaitWithTrigger(Duration duration, Trigger& trigger, Clock& clock) {
  return Wait({trigger.Done()}, duration, clock, Action::Triggered);
}

Action WaitWithContextAndTrigger(const Context& ctx, Duration duration, Trigger& trigger, Clock& clock) {
  return Wait({ctx.Done(), trigger.Done()}, duration, clock, Action::ContextDone);
}

}  // namespace corvanesync::trigger
