// A fair counting semaphore whose waits end with a context: the one form
// for every bounded pool of slots or tokens (send slots of a connection,
// worker tokens of update loops, connections per host).
//
// Fair means first come, first served: a released token goes to the waiter
// that has waited longest, never to a caller that arrives later, so a busy
// pool cannot starve anyone. All members are safe to call from several
// threads at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync {

class Semaphore;

// One token of a semaphore, given back when the guard is destroyed or
// Reset. Moved-from and default guards hold nothing. Not thread-safe.
class SemaphoreToken {
 public:
  SemaphoreToken() = default;
  SemaphoreToken(SemaphoreToken&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphoreToken& operator=(SemaphoreToken&& other) noexcept;
  ~SemaphoreToken() { Reset(); }
  void Reset();

 private:
  friend class Semaphore;
  explicit SemaphoreToken(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_ = nullptr;
};

class Semaphore {
 public:
  // A semaphore holding `tokens` free tokens (none when not positive).
  explicit Semaphore(int tokens);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a token, blocking behind every earlier waiter until one is
  // released to it. Fails, holding no token, with `ctx`'s error when ctx
  // ends first (also when it has ended already), or with the reason given
  // to Close once the semaphore is closed and no free token is left. A
  // token handed over in the same moment as the end counts as taken.
  Status Acquire(const Context& ctx);
  // Acquire, with the token held by the returned guard (which must not
  // outlive the semaphore).
  Result<SemaphoreToken> Hold(const Context& ctx);
  // A free token now, without waiting; none when there is none free (or
  // someone is waiting for one).
  std::optional<SemaphoreToken> TryHold();
  // Gives a token back: to the longest waiter if any, else to the free
  // tokens; dropped once the semaphore is closed. Never blocks.
  void Release();
  // Shuts the semaphore: free tokens can still be taken, then Acquire fails
  // with `reason`; current waiters fail at once. Idempotent (the first
  // reason stays).
  void Close(Error reason);
  // Free tokens and blocked callers right now (snapshots).
  size_t Available() const;
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  size_t free_;  // guarded by mu_; zero while anyone waits
  // Guarded by mu_. One event per blocked Acquire, the longest waiting
  // first; a token is handed over by signalling it with mu_ held.
  std::deque<Event> waiters_;
  Event closed_;
  Error close_reason_;  // guarded by mu_; set once, before closed_ is signalled
};

}  // namespace corvanesync
