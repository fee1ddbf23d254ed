// Running an operation again and again until it succeeds.
//
// Attempts run one after another on the caller's thread, separated by the
// delays of an exponential schedule (initial interval 500 ms,
// randomization 0.5, multiplier 1.5, maximum interval a third of the time
// budget, maximum elapsed time the budget). A retry ends:
// - on success;
// - at once when an attempt's error carries the permanent marker
//   (`Permanent`) in its cause chain, with "permanent error: <message of
//   the marked error>"; whatever wrapped the marker is dropped;
// - when the schedule stops (budget spent, or the context ended or its
//   deadline is closer than the next delay), with the last attempt's error;
// - when the context ends during a wait, with the context's error.
// A timeout given to Retry or RetryWithContext that is not positive fails at
// once, before any attempt: the schedule reads a zero budget as "no limit",
// so it would otherwise never stop.
#pragma once

#include <functional>
#include <optional>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"

namespace corvanesync::retry {

using Func = std::function<Status(const Context&)>;

// err marked as permanent: same message, err as its cause, so Cause and the
// predicates see through the mark.
Error Permanent(Error err);
// The marked error when err carries the permanent marker somewhere in its
// cause chain, else err itself.
Error GetCausePermanentError(Error err);

// Retries `operation` for up to `timeout`, bound to no context.
// Delays are measured on `clock`.
Status Retry(const std::function<Status()>& operation, Duration timeout, Clock& clock = RealClock());
// The same, and bound to `ctx`: no attempt follows once it has ended, and
// a wait ends with it (with its error). The operation takes its context
// from the caller, so attempts have no deadline of their own.
Status Retry(const Context& ctx, const std::function<Status()>& operation, Duration timeout, Clock& clock);
// The same, with delays measured on the context's clock.
Status Retry(const Context& ctx, const std::function<Status()>& operation, Duration timeout);

// Retries `operation` within `timeout`, shortened to the context's deadline
// when that comes sooner. Each attempt gets a child context with a timeout
// of timeout / minAttempts (2 when not given), cancelled when the attempt
// returns. Errors are wrapped with a stack. Time is the context's clock.
Status RetryWithContext(const Context& ctx, const Func& operation, Duration timeout,
                        std::optional<int> minAttempts = std::nullopt);

// With a deadline on ctx: retries within the time left, every attempt
// getting ctx itself. Without one: calls operation once and returns its
// result unchanged.
Status WithTimeoutContext(const Context& ctx, const Func& operation);

}  // namespace corvanesync::retry
