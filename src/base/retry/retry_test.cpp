/*
 * Checks the retry functions on a manual clock, so that long budgets pass in little real time.
 * Where delays must elapse, Drive runs the retry on a second thread and steps the clock whenever a
 * predicate on the pending timers says that thread is waiting. Where only a context should end the
 * wait, the clock stands still and the test cancels the context once the expected timers are
 * pending. Attempt counts, clock readings and error messages then show how the retry ended.
 */
#include "base/retry/retry.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"

namespace corvanesync::retry {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on another thread and, whenever `waiting` says it waits on
// `clock`, moves the clock on by `step`, until it returns (bounded in wall
// time).
Status Drive(ManualClock& clock, Duration step, const std::function<bool()>& waiting, std::function<Status()> fn) {
  // The async policy is needed: a deferred task would never become ready under wait_for, and the
  // loop below would run into its time limit.
  auto result = std::async(std::launch::async, std::move(fn));
  auto end = std::chrono::steady_clock::now() + 30s;
  while (result.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "retry did not end";
      // Far past the budgets used here, so that pending timers fire and the get() below can return
      // instead of blocking the test run.
      clock.Advance(1000000h);
      break;
    }
    if (waiting()) {
      clock.Advance(step);
    } else {
      // The retry is between waits. Advancing now would add time that no delay asked for and
      // distort the measured gaps.
      std::this_thread::yield();
    }
  }
  return result.get();
}

TEST(Permanent, MarkIsSeenThroughAndFoundUnderWrapping) {
  Error x = errors::New("bad request");
  Error marked = Permanent(x);
  EXPECT_EQ(marked.Message(), "bad request");
  EXPECT_TRUE(errors::Cause(marked).Is(x));
  EXPECT_TRUE(GetCausePermanentError(marked).Is(x));
  // Two layers lie above the marker here, a message and a stack, so the search has to follow the
  // cause links.
  EXPECT_TRUE(GetCausePermanentError(errors::Wrap(errors::WithStack(marked), "calling")).Is(x));
  EXPECT_TRUE(GetCausePermanentError(x).Is(x)) << "unmarked errors come back as they are";
  EXPECT_FALSE(Permanent({})) << "marking no error is no error";
  EXPECT_TRUE(errors::IsContextCanceled(Permanent(errors::WithStack(errors::ContextCanceled()))));
}

TEST(Retry, PermanentErrorStopsAtOnceWithoutWaiting) {
  ManualClock clock;
  Error x = errors::New("bad request");
  // A plain int will do: it is read only after Drive has taken the result from the other thread.
  int calls = 0;
  Status st = Drive(
      clock, 1h, [&] { return clock.PendingTimers() > 0; },
      [&] {
        return Retry(
            [&]() -> Status {
              ++calls;
              return Fail(errors::Wrap(Permanent(x), "posting"));
            },
            1h, clock);
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Message(), "permanent error: bad request") << "the wrapping of the marker is dropped";
  // A fresh ManualClock shows the starting time. A single wait would have moved this clock on by
  // Drive's 1 h step.
  EXPECT_EQ(clock.Monotonic(), ManualClock().Monotonic()) << "no wait happened";
  Error result = st.error();
  EXPECT_TRUE(GetCausePermanentError(result).Is(result)) << "the result no longer carries the marker";
  EXPECT_TRUE(errors::Cause(result).Is(x));
}

TEST(Retry, TimeoutThatIsNotPositiveFailsWithoutAnAttempt) {
  // Zero is the boundary and -1 s lies beyond it; both must be refused.
  for (Duration timeout : {Duration::zero(), Duration(-1s)}) {
    int calls = 0;
    // Permanent, so that a retry which did start ends after one attempt
    // instead of looping.
    auto attempt = [&]() -> Status {
      ++calls;
      return Fail(Permanent(errors::New("unavailable")));
    };
    ManualClock clock;
    // Called directly, without Drive, since neither call should reach a wait. Background has no
    // deadline, so the second call is judged by the given timeout alone.
    const Status results[] = {
        Retry(attempt, timeout, clock),
        RetryWithContext(
            Background(), [&](const Context&) { return attempt(); }, timeout),
    };
    for (const Status& st : results) {
      ASSERT_FALSE(st) << timeout.count();
      EXPECT_EQ(st.error().Message(), fmt::format("retry: the timeout {} is not positive", timeout));
    }
    EXPECT_EQ(calls, 0) << timeout.count();
  }
}

TEST(Retry, FollowsExponentialScheduleUntilBudgetIsSpent) {
  ManualClock clock;
  std::vector<MonoTime> attempts;
  Status st = Drive(
      clock, 10ms, [&] { return clock.PendingTimers() > 0; },
      [&] {
        return Retry(
            [&]() -> Status {
              attempts.push_back(clock.Monotonic());
              return Fail(errors::Newf("attempt {}", attempts.size()));
            },
            10s, clock);
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("attempt {}", attempts.size())) << "the last attempt's error";
  // Even with the longest delays (750 + 1125 + 1687.5 + 2531.25 ms) the fifth attempt comes after
  // about 6.1 s, within the budget. The check also keeps the size() - 2 index below valid.
  ASSERT_GE(attempts.size(), 5u);
  // Intervals 500, 750, 1125, 1687.5, 2531.25 ms, then a third of the budget.
  const double intervals[] = {500, 750, 1125, 1687.5, 2531.25, 3333.3, 3333.3, 3333.3, 3333.3};
  for (size_t i = 1; i < attempts.size(); ++i) {
    double gap = std::chrono::duration<double, std::milli>(attempts[i] - attempts[i - 1]).count();
    // Randomization of 0.5 puts a delay between half and one and a half times its interval: 250 to
    // 750 ms for the first. The lower bound allows 1 ms for rounding, the upper one also the 10 ms
    // clock step by which a wait may end late.
    EXPECT_GE(gap, intervals[i - 1] * 0.5 - 1) << "gap " << i;
    EXPECT_LE(gap, intervals[i - 1] * 1.5 + 11) << "gap " << i;
  }
  EXPECT_GT(attempts.back() - attempts.front(), 10s) << "the budget is spent before giving up";
  // Together with the check above: the last attempt is the first one past 10 s, and the one before
  // it still lay within the budget.
  EXPECT_LE(attempts[attempts.size() - 2] - attempts.front(), 10s) << "no attempt more than needed";
}

TEST(Retry, BoundToAContextEndsWhenItEndsDuringAWait) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls = 0;
  auto result = std::async(std::launch::async, [&] {
    return Retry(
        ctx,
        [&]() -> Status {
          ++calls;
          return Fail(errors::New("unavailable"));
        },
        1h, clock);
  });
  // The clock never moves: only the context ends the wait.
  EXPECT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() >= 1; }, 5s));
  // A pending timer means the first attempt has failed and its wait is set up, so the cancellation
  // meets a wait and not an attempt.
  cancel();
  const bool ended = result.wait_for(5s) == std::future_status::ready;
  // Needed before the assertion: on failure it leaves the test, and the destructor of a future
  // from std::async blocks until its thread ends.
  if (!ended) clock.Advance(2h);  // ends a retry that ignored its context
  ASSERT_TRUE(ended) << "the wait outlasted its context";
  Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsContextCanceled(st.error())) << st.error().Message();
  EXPECT_EQ(calls.load(), 1);

  // Ended before: one attempt, no wait.
  Status late = Retry(
      ctx, [&]() -> Status { return Fail(errors::New("unavailable")); }, 1h, clock);
  ASSERT_FALSE(late);
  // The attempt's own error, not the context's: the schedule is bound to the ended context and
  // stops before a wait begins.
  EXPECT_EQ(late.error().Message(), "unavailable");
}

TEST(RetryWithContext, AttemptsShareTheTimeLeftBeforeTheDeadline) {
  struct Case {
    std::optional<int> minAttempts;
    Duration firstAttempt;
  };
  // The 60 s timeout is cut to the 10 s left on the context, then divided: by 2 when not given or
  // given as 2, which makes 5 s, and by 1, which makes 10 s.
  for (const Case& c : {Case{std::nullopt, 5s}, Case{2, 5s}, Case{1, 10s}}) {
    ManualClock clock;
    auto [ctx, cancel] = WithTimeoutOn(Background(), 10s, clock);
    MonoTime start = clock.Monotonic();
    std::vector<Duration> budgets;
    // Besides the deadline's timer: an attempt's timer, or the wait's. The
    // clock stands still until the first attempt has read its budget; later
    // ones may see the clock a step on.
    std::atomic<bool> in_attempt{true};
    auto waiting = [&] { return !in_attempt && clock.PendingTimers() > 1; };
    Status st = Drive(clock, 10ms, waiting, [&] {
      return RetryWithContext(
          ctx,
          [&](const Context& attempt) -> Status {
            budgets.push_back(*attempt.Remaining());
            in_attempt = false;
            return Fail(errors::New("unavailable"));
          },
          60s, c.minAttempts);
    });
    ASSERT_FALSE(st);
    ASSERT_FALSE(budgets.empty());
    EXPECT_EQ(budgets.front(), c.firstAttempt);
    // The attempts fail at once instead of using up their budget, and the first delay is at most
    // 750 ms, so a second attempt fits before the deadline.
    EXPECT_GE(budgets.size(), 2u);
    EXPECT_LE(clock.Monotonic() - start, 10s) << "ends by the deadline";
    // Both endings are valid: the schedule may stop because the deadline is closer than the next
    // delay, or the deadline may pass during a wait.
    EXPECT_TRUE(st.error().Message() == "unavailable" || errors::IsContextDeadlineExpired(st.error()))
        << st.error().Message();
  }
}

TEST(RetryWithContext, ContextEndingDuringWaitReturnsItsError) {
  ManualClock clock;
  // The deadline also ties the context to the manual clock, which RetryWithContext takes from it
  // for its waits.
  auto [parent, unused] = WithTimeoutOn(Background(), 1h, clock);
  auto [ctx, cancel] = WithCancel(parent);
  // One attempt per budget: the attempt's deadline is the parent's, so it
  // needs no timer of its own and a second pending timer is the wait's.
  auto result = std::async(std::launch::async, [&] {
    return RetryWithContext(
        ctx, [](const Context&) -> Status { return Fail(errors::New("unavailable")); }, 1h, 1);
  });
  EXPECT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() >= 2; }, 5s));
  cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  Status st = result.get();
  ASSERT_FALSE(st);
  // The cancellation wins over the attempt's "unavailable", and is still recognised under the
  // stack that RetryWithContext adds.
  EXPECT_TRUE(errors::IsContextCanceled(st.error())) << st.error().Message();
}

// Without a clock of its own, the context-bound Retry waits on the
// context's clock and ends when the context does, long before its budget
// is spent.
TEST(Retry, BoundToAContextWithoutAClockWaitsOnTheContextsClock) {
  ManualClock clock;
  auto [parent, unused] = WithTimeoutOn(Background(), 1h, clock);
  auto [ctx, cancel] = WithCancel(parent);
  // Atomic because the test reads it while the retry is still running on the other thread.
  std::atomic<int> attempts{0};
  auto result = std::async(std::launch::async, [&] {
    return Retry(
        ctx,
        [&]() -> Status {
          ++attempts;
          return Fail(errors::New("unavailable"));
        },
        2min);
  });
  // The parent's deadline and the wait between attempts.
  ASSERT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() >= 2; }, 5s));
  // With the clock at rest the first delay cannot elapse, so no second attempt can have started.
  EXPECT_EQ(attempts.load(), 1);
  cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsContextCanceled(st.error())) << st.error().Message();
}

TEST(WithTimeoutContext, WithoutDeadlineCallsOnceAndReturnsErrorUnchanged) {
  Error x = errors::New("unavailable");
  int calls = 0;
  Status st = WithTimeoutContext(Background(), [&](const Context&) -> Status {
    ++calls;
    return Fail(x);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st);
  // Identity, not just equal text: the error comes back without a stack or a message around it.
  EXPECT_TRUE(st.error().Is(x));
}

TEST(WithTimeoutContext, WithDeadlineRetriesOnTheContextItself) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeoutOn(Background(), 30s, clock);
  int calls = 0;
  Status st = Drive(
      clock, 10ms, [&] { return clock.PendingTimers() > 1; },
      [&] {
        return WithTimeoutContext(ctx, [&](const Context& attempt) -> Status {
          EXPECT_EQ(attempt.Done(), ctx.Done()) << "no per-attempt context";
          // Fails twice, then succeeds. The two delays take at most 750 + 1125 ms, far less than
          // the 30 s deadline.
          return ++calls < 3 ? Fail(errors::New("unavailable")) : Ok();
        });
      });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corvanesync::retry
