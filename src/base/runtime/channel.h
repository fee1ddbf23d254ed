// A queue of values between threads that the sending side can close.
//
// Bounded (capacity > 0: Send blocks while full) or unbounded (capacity 0).
// A bounded channel fed only through SendDroppingOldest is a ring: the
// writer never waits and the reader finds the newest values.
// `Readable()` is the channel's side of a select: an event that is
// signalled once a value is waiting or the channel is closed; after it
// fires, `TryReceive` may still find nothing when another receiver won.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while a bounded channel is full. Fails with the context's error,
  // or with "send on closed channel".
  Status Send(const Context& ctx, T value) {
    for (;;) {
      Event space;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(errors::New("send on closed channel"));
        if (capacity_ == 0 || queue_.size() < capacity_) {
          queue_.push_back(std::move(value));
          SignalLocked(readable_);
          return Ok();
        }
        space = Pending(writable_);
      }
      if (WaitAny({ctx.Done(), space}) == 0) return Fail(ctx.Err());
    }
  }

  // Never blocks; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(value));
    SignalLocked(readable_);
    return true;
  }

  // Never blocks: a full bounded channel drops its oldest waiting value to
  // make room. False, and nothing changes, when closed.
  bool SendDroppingOldest(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ != 0 && queue_.size() >= capacity_) queue_.pop_front();
    queue_.push_back(std::move(value));
    SignalLocked(readable_);
    return true;
  }

  // The next value; nullopt when the channel is closed and drained.
  // Fails with the context's error.
  Result<std::optional<T>> Receive(const Context& ctx) {
    for (;;) {
      if (auto v = TryReceive(); v || Drained()) return v;
      if (WaitAny({ctx.Done(), Readable()}) == 0) return Fail(ctx.Err());
    }
  }

  // A waiting value, without blocking.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    SignalLocked(writable_);
    return v;
  }

  Event Readable() {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || closed_) return SignaledEvent();
    return Pending(readable_);
  }

  // Idempotent. Receivers drain what is queued, then see the close.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    SignalLocked(readable_);
    SignalLocked(writable_);
  }

  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && queue_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // Called with mu_ held.
  static Event Pending(std::optional<Event>& slot) {
    if (!slot) slot.emplace();
    return *slot;
  }
  static void SignalLocked(std::optional<Event>& slot) {
    if (slot) {
      slot->Signal();
      slot.reset();
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> queue_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::optional<Event> readable_;  // guarded by mu_
  std::optional<Event> writable_;  // guarded by mu_
};

}  // namespace corvanesync
