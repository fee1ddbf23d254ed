// Waitable events and the one wait primitive every timed wait is built on.
//
// An `Event` is a shared handle to a one-shot signal: once signalled it stays
// signalled. `WaitAny` blocks until one of several events is signalled or an
// optional deadline passes; it is the C++ form of a select over channels.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace corvanesync {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

class Event {
 public:
  // A fresh, unsignalled event.
  Event();

  // Signals the event and wakes every waiter. Idempotent.
  void Signal() const;
  bool Signaled() const;

  bool operator==(const Event& other) const { return state_ == other.state_; }

  struct State;

 private:
  friend int WaitAny(std::span<const Event> events, std::optional<MonoTime> deadline);
  std::shared_ptr<State> state_;
};

// An event that is already signalled; shared, allocation-free to obtain.
const Event& SignaledEvent();
// An event that is never signalled (the done event of a context that cannot
// end); shared.
const Event& NeverEvent();

// Blocks until one of `events` is signalled, returning its index (the lowest
// index when several already are), or -1 once `deadline` (steady clock)
// passes. Holds no lock of the events while blocked.
int WaitAny(std::span<const Event> events, std::optional<MonoTime> deadline = std::nullopt);

inline int WaitAny(std::initializer_list<Event> events, std::optional<MonoTime> deadline = std::nullopt) {
  return WaitAny(std::span<const Event>(events.begin(), events.size()), deadline);
}

}  // namespace corvanesync
