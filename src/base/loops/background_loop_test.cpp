/*
 * Drives the loop with a ManualClock where timing matters and with the real clock where a pass
 * blocks or no thread starts. With the manual clock, a test waits until the loop's timer is
 * pending, moves the time, and then waits for the effect, since the loop runs on another thread.
 * The end of a loop is seen from the reference count of the state its pass function holds, which
 * falls to one when the thread has let go of the function.
 */
#include "base/loops/background_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"

namespace corvanesync::loops {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;

// What a loop's passes saw, shared with the test. The loop holds one
// reference through its pass function while it runs, so the count tells
// whether the loop has ended.
struct Seen {
  std::atomic<int> passes{0};
  std::mutex mu;
  std::vector<Duration> lastDelays;  // guarded by mu

  // Returns a copy, so the test can compare it without holding the lock.
  std::vector<Duration> LastDelays() {
    std::lock_guard lock(mu);
    return lastDelays;
  }
};

// A pass that notes the delay it was told and asks for another pass after `period`, without end.
RunOnceFunc Every(std::shared_ptr<Seen> seen, Duration period) {
  return [seen, period](const Context&, Duration lastDelay) {
    {
      std::lock_guard lock(seen->mu);
      seen->lastDelays.push_back(lastDelay);
    }
    // Raised after the delay is stored, so a test that sees n passes also finds n delays.
    ++seen->passes;
    return std::pair<bool, Duration>{true, period};
  };
}

TEST(BackgroundLoop, TheManualClockDrivesThePeriod) {
  ManualClock clock;
  auto seen = std::make_shared<Seen>();
  auto loop = BackgroundLoop::Start(Background(), clock, 10s, Every(seen, 30s));
  ASSERT_TRUE(loop) << loop.error().Message();

  // The timer must exist before the clock moves; one set after the move would count its 10s from
  // the later time.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers(10s) == 1; })) << "the loop waits for its first pass";
  clock.Advance(9s);
  EXPECT_EQ(seen->passes, 0) << "no pass before the first delay has passed";
  clock.Advance(1s);
  // The pass count rises before the pass returns, so the count alone would let the test move the
  // clock before the next wait has begun.
  ASSERT_TRUE(Eventually([&] { return seen->passes == 1 && clock.PendingTimers(30s) == 1; }));
  clock.Advance(29s);
  EXPECT_EQ(seen->passes, 1) << "no pass before the delay the pass asked for";
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return seen->passes == 2 && clock.PendingTimers(30s) == 1; }));
  // The first pass is told the 10s given to Start, the second the 30s that the first one asked
  // for.
  EXPECT_EQ(seen->LastDelays(), (std::vector<Duration>{10s, 30s})) << "each pass is told the delay before it";
}

TEST(BackgroundLoop, AZeroFirstDelayRunsTheFirstPassAtOnce) {
  ManualClock clock;
  auto seen = std::make_shared<Seen>();
  auto loop = BackgroundLoop::Start(Background(), clock, 0s, Every(seen, 1h));
  ASSERT_TRUE(loop);
  // The clock is never moved in this test, so the pass can only come from the zero delay.
  ASSERT_TRUE(Eventually([&] { return seen->passes == 1 && clock.PendingTimers(1h) == 1; }));
  EXPECT_EQ(seen->LastDelays(), (std::vector<Duration>{0s}));
}

TEST(BackgroundLoop, StopEndsAWaitAtOnceAndLeavesNoTimer) {
  ManualClock clock;
  auto seen = std::make_shared<Seen>();
  auto loop = BackgroundLoop::Start(Background(), clock, 0s, Every(seen, 1h));
  ASSERT_TRUE(loop);
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers(1h) == 1; }));

  // Called on another thread so that the test can put a limit on how long Stop takes.
  auto stopped = std::async(std::launch::async, [&] { (*loop)->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the clock";
  EXPECT_EQ(seen.use_count(), 1) << "the loop has ended and dropped its pass";
  // The clock stood still, so the wait ended by the cancellation, which must also take its timer
  // away.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(seen->passes, 1);
  (*loop)->Stop();  // again: nothing left to do
}

TEST(BackgroundLoop, TheEndOfItsContextEndsTheLoop) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto seen = std::make_shared<Seen>();
  auto loop = BackgroundLoop::Start(ctx, clock, 0s, Every(seen, 1h));
  ASSERT_TRUE(loop);
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers(1h) == 1; }));
  cancel();
  // Nothing calls Stop here: the parent context alone ends the thread, while the loop object still
  // exists.
  EXPECT_TRUE(Eventually([&] { return seen.use_count() == 1; }));
  EXPECT_EQ(seen->passes, 1);
}

TEST(BackgroundLoop, StopWaitsForTheRunningPassAndPassesItTheCancellation) {
  // Declared before the loop, as is the event, because the pass holds them by reference; the loop
  // is destroyed first and joins its thread.
  std::atomic<bool> entered{false}, cancelled{false}, left{false};
  Event finish;
  auto loop = BackgroundLoop::Start(Background(), RealClock(), 0s, [&](const Context& ctx, Duration) {
    entered = true;
    WaitAny({ctx.Done()});
    cancelled = true;
    // Keeps the pass running after it has seen the cancellation, so the test decides when Stop may
    // return.
    WaitAny({finish});
    left = true;
    // Asks for another pass at once; the loop must still end, because its context has ended, or
    // Stop would not return.
    return std::pair<bool, Duration>{true, 0s};
  });
  ASSERT_TRUE(loop);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  auto stopped = std::async(std::launch::async, [&] { loop->reset(); });  // the destructor stops the loop
  ASSERT_TRUE(Eventually([&] { return cancelled.load(); })) << "the pass saw the loop's context end";
  // Held by the pass, Stop cannot return; a Stop that did not join would
  // have returned by now.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  finish.Signal();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(left) << "Stop returned only after the pass";
}

TEST(BackgroundLoop, APassThatSaysStopEndsTheLoop) {
  ManualClock clock;
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto loop = BackgroundLoop::Start(Background(), clock, 0s, [passes](const Context&, Duration) {
    ++*passes;
    // The 1h is ignored when the first value is false, so no timer is set for it.
    return std::pair<bool, Duration>{false, 1h};
  });
  ASSERT_TRUE(loop);
  ASSERT_TRUE(Eventually([&] { return passes.use_count() == 1; })) << "the loop ended and dropped its pass";
  EXPECT_EQ(*passes, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "no wait after the last pass";
}

TEST(BackgroundLoop, AThreadThatCannotStartIsAnError) {
  auto seen = std::make_shared<Seen>();
  // Starts out as an error so that the result can be assigned inside the block and checked after
  // it.
  Result<std::unique_ptr<BackgroundLoop>> loop = Fail(errors::New("not started"));
  {
    // Kept to this block, so the refusal covers only the call to Start.
    testutil::ThreadStartsFail refuse;
    loop = BackgroundLoop::Start(Background(), RealClock(), 0s, Every(seen, 1h));
  }
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("cannot start a thread"), std::string::npos) << loop.error().Message();
  EXPECT_EQ(seen->passes, 0);
  // The failed start must destroy the pass function together with its reference, leaving the
  // test's own.
  EXPECT_EQ(seen.use_count(), 1) << "the pass was not kept";
}

}  // namespace
}  // namespace corvanesync::loops
