/*
 * Calls an operation until it succeeds, fails for good or runs out of time. The public entry
 * points check or derive a time budget, turn it into an exponential schedule and pass both
 * operation and schedule to Loop, which alternates attempts and waits. A permanent error is a node
 * with a marker payload in the cause chain: Permanent adds it, and Loop looks for it after each
 * failure.
 */
#include "base/retry/retry.h"

#include <fmt/chrono.h>

#include "base/backoff/exponential.h"
#include "base/trigger/trigger.h"

namespace corvanesync::retry {

namespace {

// The mark on a permanent node; the marked error is the node's cause.
class PermanentMarker final : public ErrorPayload {};

// The node carrying the marker, following cause links only.
Error FindMarker(Error err) {
  for (; err; err = err.CauseLink()) {
    // A node without a payload is passed over, since dynamic_cast of a null pointer gives null.
    if (dynamic_cast<const PermanentMarker*>(err.Payload())) return err;
  }
  return {};
}

// The cap follows the budget: with 6 s it is 2 s, so the delays before randomization are 500, 750,
// 1125 and 1687.5 ms, then 2 s.
backoff::ExponentialBackOff Schedule(Duration budget, Clock& clock, std::optional<Context> ctx) {
  return backoff::ExponentialBackOff({.initialInterval = std::chrono::milliseconds(500),
                                      .randomizationFactor = 0.5,
                                      .multiplier = 1.5,
                                      .maxInterval = budget / 3,
                                      .maxElapsedTime = budget},
                                     clock, std::move(ctx));
}

Status Loop(const std::function<Status()>& attempt, backoff::ExponentialBackOff schedule,
            const std::optional<Context>& ctx) {
  schedule.Reset();
  for (;;) {
    // Runs before the context or the budget is looked at, so there is one attempt even on a
    // context that has already ended.
    Status st = attempt();
    if (st) return Ok();
    if (Error marker = FindMarker(st.error())) {
      // Built from the marked error, below the marker, so an enclosing retry sees an ordinary
      // failure unless the error was marked twice.
      return Fail(errors::WithMessage(marker.CauseLink(), "permanent error"));
    }
    std::optional<Duration> delay = schedule.NextBackOff();
    if (!delay) return st;
    const Context& wait_ctx = ctx ? *ctx : Background();
    if (trigger::WaitWithContext(wait_ctx, *delay, schedule.clock()) == trigger::Action::ContextDone) {
      return Fail(wait_ctx.Err());
    }
  }
}

Status CheckTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return Fail(errors::Newf("retry: the timeout {} is not positive", timeout));
  return Ok();
}

}  // namespace

Error Permanent(Error err) { return errors::Mark(std::move(err), std::make_shared<PermanentMarker>()); }

Error GetCausePermanentError(Error err) {
  if (Error marker = FindMarker(err)) return marker.CauseLink();
  return err;
}

Status Retry(const std::function<Status()>& operation, Duration timeout, Clock& clock) {
  CS_CHECK(CheckTimeout(timeout));
  return Loop(operation, Schedule(timeout, clock, std::nullopt), std::nullopt);
}

Status Retry(const Context& ctx, const std::function<Status()>& operation, Duration timeout, Clock& clock) {
  CS_CHECK(CheckTimeout(timeout));
  return Loop(operation, Schedule(timeout, clock, ctx), ctx);
}

Status Retry(const Context& ctx, const std::function<Status()>& operation, Duration timeout) {
  return Retry(ctx, operation, timeout, ctx.GetClock());
}

Status RetryWithContext(const Context& ctx, const Func& operation, Duration timeout, std::optional<int> minAttempts) {
  CS_CHECK(CheckTimeout(timeout));
  if (auto left = ctx.Remaining(); left && *left < timeout) timeout = *left;
  // Callers give 1 or 2; anything below 1 would divide by zero.
  int divider = minAttempts ? std::max(*minAttempts, 1) : 2;
  // For example, a 60 s timeout on a context with 10 s left becomes 10 s, and the default divider
  // of 2 gives each attempt 5 s.
  Duration per_attempt = timeout / divider;
  auto attempt = [&]() -> Status {
    ScopedContext attempt_ctx(WithTimeout(ctx, per_attempt));
    Status st = operation(attempt_ctx.ctx());
    // The stack goes around the error as another link, so Loop still finds a permanent marker
    // beneath it.
    if (!st) return Fail(errors::WithStack(st.error()));
    return Ok();
  };
  Status st = Loop(attempt, Schedule(timeout, ctx.GetClock(), ctx), ctx);
  if (!st) return Fail(errors::WithStack(st.error()));
  return Ok();
}

Status WithTimeoutContext(const Context& ctx, const Func& operation) {
  std::optional<Duration> budget = ctx.Remaining();
  if (!budget) return operation(ctx);
  return Loop([&] { return operation(ctx); }, Schedule(*budget, ctx.GetClock(), ctx), ctx);
}

}  // namespace corvanesync::retry
