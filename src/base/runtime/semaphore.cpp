/*
 * Hands out counted tokens, first come first served once none are free. Acquire takes a free token
 * or queues an event and waits without mu_; Release signals the front event instead of raising
 * free_, so the token passes straight to that waiter. Close signals closed_, which wakes everyone
 * queued.
 */
#include "base/runtime/semaphore.h"

#include <algorithm>

namespace corvanesync {

Semaphore::Semaphore(int tokens) : free_(static_cast<size_t>(std::max(tokens, 0))) {}

Status Semaphore::Acquire(const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  Event granted;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return Ok();
    }
    if (closed_.Signaled()) return Fail(close_reason_);
    waiters_.push_back(granted);
  }
  WaitAny({granted, ctx.Done(), closed_});
  std::lock_guard lock(mu_);
  // A token handed over while the context ended is kept: giving it on
  // would only hand the same race to the next waiter.
  if (granted.Signaled()) return Ok();
  // The event is still queued, so no token was granted. Removing it under mu_ keeps a later
  // Release from handing a token to a caller that has left.
  std::erase(waiters_, granted);
  if (Error err = ctx.Err()) return Fail(err);
  return Fail(close_reason_);
}

Result<SemaphoreToken> Semaphore::Hold(const Context& ctx) {
  CS_CHECK(Acquire(ctx));
  return SemaphoreToken(this);
}

std::optional<SemaphoreToken> Semaphore::TryHold() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return SemaphoreToken(this);
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  if (closed_.Signaled()) return;
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  waiters_.front().Signal();
  waiters_.pop_front();
}

void Semaphore::Close(Error reason) {
  std::lock_guard lock(mu_);
  if (closed_.Signaled()) return;
  close_reason_ = std::move(reason);
  closed_.Signal();
}

size_t Semaphore::Available() const {
  std::lock_guard lock(mu_);
  return free_;
}

size_t Semaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

SemaphoreToken& SemaphoreToken::operator=(SemaphoreToken&& other) noexcept {
  if (this != &other) {
    Reset();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

void SemaphoreToken::Reset() {
  // sem_ is cleared before Release runs, so a second Reset finds null.
  if (sem_) std::exchange(sem_, nullptr)->Release();
}

}  // namespace corvanesync
