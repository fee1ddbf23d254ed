/*
 * Checks the runtime primitives against each other: events and WaitAny, the manual and real
 * clocks, contexts, channels and error groups. Time rules run on a ManualClock that the test
 * advances itself, while wake-ups between threads run on real threads and are watched through
 * futures with a time limit. The race tests repeat a short scenario many times and accept any
 * interleaving that keeps the rule. Locals that a thread refers to must outlive it, so the order
 * of declarations, and thus of destruction, matters in several tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/error_group.h"
#include "base/runtime/event.h"
#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"

namespace corvanesync {
namespace {

using namespace std::chrono_literals;

// Limit for waits that should end almost at once. It also serves as the way out for helper
// threads, so that a failed assertion does not leave one blocked for good.
constexpr auto kBound = 5s;

// Both keys hold the same type on purpose: a lookup goes by the address of the key object, so only
// identity can tell them apart.
inline const ContextKey<std::string> kUserKey{"user"};
inline const ContextKey<std::string> kOtherKey{"other"};

TEST(WaitAny, ReportsLowestSignalledIndexOrDeadline) {
  Event a, b, c;
  b.Signal();
  c.Signal();
  // The first scan skips a at index 0 and stops at b, index 1, although c at index 2 is signalled
  // too.
  EXPECT_EQ(WaitAny({a, b, c}), 1);
  // Here a is really registered with and then removed again, as nothing is signalled when the call
  // starts and the deadline is still ahead.
  EXPECT_EQ(WaitAny({a}, std::chrono::steady_clock::now() + 5ms), -1);
  // The flags are scanned before the deadline is compared, so a deadline one second in the past
  // still yields index 1.
  EXPECT_EQ(WaitAny({a, b}, std::chrono::steady_clock::now() - 1s), 1) << "ready events win over a passed deadline";
  EXPECT_EQ(WaitAny({a, a, SignaledEvent()}), 2);
  EXPECT_FALSE(NeverEvent().Signaled());
}

TEST(WaitAny, SignalFromAnotherThreadWakesEveryWaiter) {
  Event e, other;
  // Declared after the events: a future from std::async joins its thread when destroyed, so the
  // events are still alive if an assertion leaves the test early.
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(std::async(std::launch::async, [&] { return WaitAny({other, e}); }));
  // Some of the eight threads may not have reached WaitAny yet. Those find the flag set in the
  // first scan, the others are woken, and both ways must report index 1.
  e.Signal();
  e.Signal();  // idempotent
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(w.get(), 1);
  }
}

TEST(WaitAny, ContextCancelledFromAnotherThreadWakesBlockedWait) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    auto [child, unused] = WithCancel(parent);
    // NeverEvent is skipped when the waiter registers but keeps its place in the list, so the
    // child's event is still reported as index 1.
    auto waiting = std::async(std::launch::async, [&] { return WaitAny({NeverEvent(), child.Done()}); });
    // The parent's Cancel runs the callback that the child registered, which cancels the child and
    // signals the event waited for. Repeating the round varies whether the wait has blocked by
    // then.
    cancel();
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready) << "round " << round;
    EXPECT_EQ(waiting.get(), 1);
  }
}

TEST(Event, MayBeDestroyedAsSoonAsItIsSeenSignalled) {
  // The signalling thread is still inside Signal when the flag becomes
  // visible; the last copy going away then must not free what it uses.
  // There is nothing to assert: the fault is a use after free, which only
  // AddressSanitizer (`make test`'s build) reports; `make tsan` does not run
  // this program. Without it this passes either way.
  for (int i = 0; i < 2000; ++i) {
    auto* event = new Event();
    // Joined only at the end of the iteration, after the delete below, so Signal may still be
    // running while the event goes away.
    std::jthread signaller([event] { event->Signal(); });
    while (!event->Signaled()) std::this_thread::yield();
    delete event;
  }
}

TEST(WaitAny, AWaitThatEndsWhileItIsBeingSignalledReturnsSafely) {
  // The signal wakes its waiters after letting go of the event: a waiter
  // whose deadline passes meanwhile returns and goes away while the signal
  // may still be reaching it.
  for (int i = 0; i < 2000; ++i) {
    // Declared before the signaller, whose destructor joins, so the event and the flag outlive the
    // thread that uses them.
    Event e;
    std::atomic<bool> go{false};
    std::jthread signaller([&] {
      while (!go) std::this_thread::yield();
      e.Signal();
    });
    // Sweeps the deadline from 0 to 49 microseconds, for example 20 when i is 120, so that it
    // falls before, during and after the signal in different rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50);
    go = true;
    const int fired = WaitAny({NeverEvent(), e}, deadline);
    ASSERT_TRUE(fired == 1 || fired == -1) << fired;
  }
}

TEST(ManualClock, TimersFireInOrderOnlyWhenAdvancedAndStopCancels) {
  ManualClock clock;
  std::vector<int> fired;
  // Set before the one-second timer, so firing in due order differs from firing in the order of
  // creation.
  Timer t2 = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  Timer t1 = clock.AfterFunc(1s, [&] { fired.push_back(1); });
  Timer t3 = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  Timer done = clock.NewTimer(2s);
  EXPECT_EQ(clock.PendingTimers(), 4u);
  // Two timers were set for 2s: t2 and the event timer.
  EXPECT_EQ(clock.PendingTimers(2s), 2u);
  EXPECT_TRUE(t3.Stop());
  EXPECT_FALSE(t3.Stop()) << "already stopped";
  EXPECT_EQ(clock.PendingTimers(3s), 0u);
  WallTime start = clock.Now();
  clock.Advance(1500ms);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  EXPECT_FALSE(done.Done().Signaled());
  // Counted by the time they were set for, not by the time left.
  EXPECT_EQ(clock.PendingTimers(2s), 2u);
  // At 1.5 s both remaining timers have 500 ms to go, yet a count by that figure finds none.
  EXPECT_EQ(clock.PendingTimers(500ms), 0u);
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_TRUE(done.Done().Signaled());
  EXPECT_FALSE(t1.Stop()) << "already fired";
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The wall clock moves with the monotonic one: 1500 ms plus 10 s.
  EXPECT_EQ(clock.Now() - start, 11500ms);
}

TEST(ManualClock, AdvanceToNextTimerStopsAtTheEarliestDueTime) {
  ManualClock clock;
  std::vector<int> fired;
  Timer late = clock.AfterFunc(1001ms, [&] { fired.push_back(2); });
  Timer early = clock.AfterFunc(700ms, [&] { fired.push_back(1); });
  Timer tie = clock.AfterFunc(700ms, [&] { fired.push_back(3); });
  const MonoTime start = clock.Monotonic();
  ASSERT_TRUE(clock.AdvanceToNextTimer());
  // One step fires both timers due at 700 ms, in the order they were set, and leaves the one at
  // 1001 ms alone.
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.Monotonic() - start, 700ms);
  // This step covers only the remaining 301 ms, from 700 to 1001.
  ASSERT_TRUE(clock.AdvanceToNextTimer());
  EXPECT_EQ(fired, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(clock.Monotonic() - start, 1001ms);
  EXPECT_FALSE(clock.AdvanceToNextTimer());
  EXPECT_EQ(clock.Monotonic() - start, 1001ms);
}

// A deadline read from the clock holds however far the clock has moved
// since: one already passed fires at once, the others at their time.
TEST(ManualClock, ATimerAtAPassedTimeFiresAtOnceAndAloneOthersAtTheirTime) {
  ManualClock clock;
  std::vector<int> fired;
  // Read before the advance, so the times built from it below are fixed points: at 2 s, start + 1s
  // lies one second back and start + 3s one second ahead.
  const MonoTime start = clock.Monotonic();
  clock.Advance(2s);
  Timer waiting = clock.AfterFunc(0s, [&] { fired.push_back(1); });
  // Fires inside this call, on this thread, which is why the vector can be read right after
  // without any synchronisation.
  Timer passed = clock.AtFunc(start + 1s, [&] { fired.push_back(2); });
  Timer ahead = clock.AtFunc(start + 3s, [&] { fired.push_back(3); });
  // A timer set with no time left waits for the next advance, as ever.
  EXPECT_EQ(fired, (std::vector<int>{2}));
  EXPECT_FALSE(passed.Stop()) << "already fired";
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(1s);
  // The advance ends at 3 s and fires the timer due at 2 s before the one due at 3 s.
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
}

TEST(RealClock, TimerFiresAndStoppedTimerDoesNot) {
  Timer soon = RealClock().NewTimer(1ms);
  // On the real clock a zero delay fires without further help, while on a manual clock it waits
  // for the next advance.
  Timer now = RealClock().NewTimer(0s);
  std::atomic<bool> ran{false};
  Timer later = RealClock().AfterFunc(50ms, [&] { ran = true; });
  EXPECT_TRUE(later.Stop());
  EXPECT_EQ(WaitAny({soon.Done()}, std::chrono::steady_clock::now() + kBound), 0);
  EXPECT_EQ(WaitAny({now.Done()}, std::chrono::steady_clock::now() + kBound), 0);
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesFromParentToChildrenOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value context has a node of its own but shares the child's cancellation state, so the
  // grandchild hangs off the child and ends with it.
  auto [grandchild, unused] = WithCancel(WithValue(child, kUserKey, std::string("root")));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(errors::IsContextCanceled(child.Err()));
  EXPECT_TRUE(grandchild.Done().Signaled());
  EXPECT_FALSE(parent.Err()) << "a child never ends its parent";
  EXPECT_FALSE(sibling.Err());

  Error reason = errors::New("shutting down");
  // The reason travels as the cause only: Err still says canceled, and each child copies both from
  // its parent when it ends.
  cancel_parent(reason);
  EXPECT_TRUE(sibling.Done().Signaled());
  EXPECT_TRUE(errors::IsContextCanceled(sibling.Err()));
  EXPECT_TRUE(sibling.Cause().Is(reason)) << "the reason reaches the children";
  EXPECT_TRUE(Background().Done() == NeverEvent());
  EXPECT_FALSE(Background().Err());

  // Registering on an ended parent runs the callback at once, so the child is already cancelled
  // when WithCancel returns.
  auto [late, unused2] = WithCancel(parent);
  EXPECT_TRUE(errors::IsContextCanceled(late.Err())) << "a child of an ended context is born ended";
}

TEST(Context, DeadlineEndsWithDeadlineErrorNotCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeoutOn(Background(), 10s, clock);
  // Gets no timer of its own: it copies the deadline for reporting and ends through the callback
  // registered with ctx.
  auto [child, unused] = WithCancel(ctx);
  EXPECT_EQ(*ctx.Remaining(), 10s);
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "children inherit the deadline";
  clock.Advance(9s);
  EXPECT_FALSE(ctx.Err());
  // Reaches the deadline exactly, 9 s plus 1 s, and the timer must fire at its due time, not only
  // past it.
  clock.Advance(1s);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(ctx.Err()));
  EXPECT_FALSE(errors::IsContextCanceled(ctx.Err()));
  EXPECT_TRUE(errors::IsContextDeadlineExpired(child.Err()));
  EXPECT_TRUE(errors::IsTimeout(child.Err()));
  EXPECT_EQ(*ctx.Remaining(), 0s);
  // The state keeps the first error it was given, so a cancel that comes after the deadline
  // returns without changing anything.
  cancel();
  EXPECT_TRUE(errors::IsContextDeadlineExpired(ctx.Err())) << "the first reason stays";

  auto [later, c2] = WithTimeoutOn(Background(), 1h, clock);
  // The parent's deadline of 1h comes first on the same clock, so this becomes a plain cancelable
  // child without a timer.
  auto [sooner, c3] = WithTimeoutOn(later, 2h, clock);
  EXPECT_EQ(sooner.Deadline(), later.Deadline()) << "a child's deadline never extends its parent's";
  c2();
  EXPECT_TRUE(errors::IsContextCanceled(sooner.Err()));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "ended contexts leave no timer";

  // The deadline is one second before now, so the context is ended while it is being made and no
  // timer is set.
  auto [past, c4] = WithTimeoutOn(Background(), -1s, clock);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(past.Err()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, TimeoutsBeyondTheClockRangeMeanNeverNotNow) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &RealClock()}) {
    // Adding the largest duration to a positive clock reading would overflow; the sum is held at
    // MonoTime::max() instead.
    auto [ctx, cancel] = WithTimeoutOn(Background(), Duration::max(), *clock);
    EXPECT_FALSE(ctx.Err());
    EXPECT_EQ(*ctx.Deadline(), MonoTime::max());
    cancel();
  }
  // Moves the clock on first, so that now plus Duration::max() lies beyond the range and the timer
  // has to be held at its end.
  manual.Advance(std::chrono::hours(24 * 365));
  Timer t = manual.NewTimer(Duration::max());
  manual.Advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(t.Done().Signaled());
  EXPECT_TRUE(t.Stop());
}

TEST(Context, RealDeadlineWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // The context's own timer must end this wait: if only the wait's bound passed, the result would
  // be -1.
  EXPECT_EQ(WaitAny({ctx.Done()}, std::chrono::steady_clock::now() + kBound), 0);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(ctx.Err()));
}

TEST(Context, OnDoneRunsOnceAndRemovedCallbacksNever) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, removed_runs = 0;
  // The registration has to be kept in a variable, since its destructor removes the callback, as
  // the inner block below relies on.
  DoneRegistration kept = ctx.OnDone([&] { ++runs; });
  {
    DoneRegistration removed = ctx.OnDone([&] { ++removed_runs; });
  }
  DoneRegistration reset = ctx.OnDone([&] { ++removed_runs; });
  reset.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Nothing is stored in this case: the callback has run by the time OnDone returns, and the
  // registration is empty.
  DoneRegistration after = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2) << "registering on an ended context runs at once";
}

TEST(Context, ResetWaitsForCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> in_callback{false}, callback_done{false};
  Event release;
  DoneRegistration reg = ctx.OnDone([&] {
    in_callback = true;
    // Holds the callback open until the test lets go. The bound lets the canceller's join finish
    // if an assertion fails before that.
    WaitAny({release}, std::chrono::steady_clock::now() + kBound);
    callback_done = true;
  });
  // Must be another thread: Reset called from the thread that runs the callbacks returns without
  // waiting, as it would otherwise wait for itself.
  std::jthread canceller([&] { cancel(); });
  // Once the callback runs, Cancel has taken it out of the map, so Reset finds nothing to erase
  // and has to wait for the callbacks to end.
  ASSERT_TRUE(testutil::Eventually([&] { return in_callback.load(); }));
  auto resetting = std::async(std::launch::async, [&] {
    reg.Reset();
    return callback_done.load();
  });
  // Reset may start before or after this; in both cases the callback must have finished when it
  // returns.
  release.Signal();
  ASSERT_EQ(resetting.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(resetting.get()) << "after Reset the callback is not running";
}

TEST(Context, ValuesAreFoundByKeyThroughDerivedContexts) {
  Context ctx = WithValue(Background(), kUserKey, std::string("alice"));
  auto [child, cancel] = WithTimeout(ctx, 1h);
  Context shadow = WithValue(child, kUserKey, std::string("bob"));
  ASSERT_NE(child.Value(kUserKey), nullptr);
  EXPECT_EQ(*child.Value(kUserKey), "alice");
  // The lookup walks from the nearest node towards the root, so the inner value hides the outer
  // one without changing it for child.
  EXPECT_EQ(*shadow.Value(kUserKey), "bob");
  EXPECT_EQ(shadow.Value(kOtherKey), nullptr) << "keys compare by identity, not name or type";
  cancel();
  EXPECT_TRUE(shadow.Done().Signaled()) << "value contexts share their parent's end";
}

TEST(Context, ConcurrentCancelAndChildCreationAreSafe) {
  // Children made while the parent is being cancelled either start ended or
  // end with it; none is left running, none leaks a timer.
  ManualClock clock;
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::jthread canceller([&] { cancel(); });
    std::vector<std::pair<Context, CancelFunc>> children;
    // Each child sets a timer on the manual clock unless the parent's end has already reached it.
    for (int i = 0; i < 20; ++i) children.push_back(WithTimeoutOn(parent, 1h, clock));
    // After the join, Cancel has run all callbacks it took, and a child registered later ran its
    // own at once, so each child must have ended.
    canceller.join();
    for (auto& [child, c] : children) EXPECT_TRUE(child.Done().Signaled());
  }
  // The clock was never advanced, so no timer of the 1000 children can have fired; those that were
  // set must have been stopped.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Channel, BoundedSendBlocksUntilSpaceAndCloseDrains) {
  Channel<int> ch(1);
  auto ctx = Background();
  ASSERT_TRUE(ch.Send(ctx, 1));
  EXPECT_FALSE(ch.TrySend(2)) << "full";
  auto sending = std::async(std::launch::async, [&] { return ch.Send(ctx, 2); });
  // Still pending because the only slot holds 1; the Receive below makes room.
  EXPECT_EQ(sending.wait_for(10ms), std::future_status::timeout);
  EXPECT_EQ(*ch.Receive(ctx), 1);
  ASSERT_EQ(sending.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(sending.get());
  ch.Close();
  ch.Close();
  EXPECT_EQ(*ch.Receive(ctx), 2) << "queued values survive the close";
  // The end of a closed channel is a successful result that holds no value, not an error, hence
  // the dereference before comparing.
  EXPECT_EQ(*ch.Receive(ctx), std::nullopt);
  EXPECT_TRUE(ch.Drained());
  Status st = ch.Send(ctx, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "send on closed channel");
  EXPECT_TRUE(ch.Readable().Signaled());
}

TEST(Channel, UnboundedNeverBlocksAndBlockedCallsEndWithContext) {
  Channel<int> unbounded;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.TrySend(i));
  EXPECT_EQ(unbounded.Size(), 1000u);

  Channel<int> empty;
  auto [ctx, cancel] = WithCancel(Background());
  auto receiving = std::async(std::launch::async, [&] { return empty.Receive(ctx); });
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  auto sending = std::async(std::launch::async, [&] { return full.Send(ctx, 1); });
  // One cancel has to end both calls, the receive on an empty channel and the send on a full one.
  cancel();
  ASSERT_EQ(receiving.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(sending.wait_for(kBound), std::future_status::ready);
  auto r = receiving.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::IsContextCanceled(r.error()));
  auto s = sending.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::IsContextCanceled(s.error()));
}

TEST(Channel, CloseWakesBlockedReceiver) {
  Channel<int> ch;
  // Background never ends, so only Close can finish this receive.
  auto receiving = std::async(std::launch::async, [&] { return ch.Receive(Background()); });
  ch.Close();
  ASSERT_EQ(receiving.wait_for(kBound), std::future_status::ready);
  auto r = receiving.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(Channel, SendDroppingOldestKeepsOnlyTheNewestAndNeverBlocks) {
  Channel<int> ring(1);
  auto ctx = Background();
  // With room for one value, 2 displaces 1 and 3 displaces 2.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ring.SendDroppingOldest(i));
  EXPECT_EQ(ring.Size(), 1u);
  EXPECT_EQ(*ring.Receive(ctx), 3);
  ASSERT_TRUE(ring.SendDroppingOldest(4));
  ring.Close();
  EXPECT_FALSE(ring.SendDroppingOldest(5)) << "closed";
  EXPECT_EQ(*ring.Receive(ctx), 4) << "the unread value survives the close";
  EXPECT_EQ(*ring.Receive(ctx), std::nullopt);
}

TEST(ErrorGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  ErrorGroup group(Background());
  Error boom = errors::New("boom");
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) -> Status {
      WaitAny({ctx.Done()});
      ++cancelled;
      // These members fail too, but they wake only after the group has recorded the first error
      // and cancelled, so theirs cannot replace it.
      return Fail(ctx.Err());
    });
  }
  group.Go([&](const Context&) -> Status { return Fail(boom); });
  Status st = group.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(group.ctx().Cause().Is(boom));
}

TEST(ErrorGroup, MembersAddedWhileWaitRunsAreWaitedFor) {
  ErrorGroup group(Background());
  std::atomic<bool> second_done{false};
  Event go;
  group.Go([&](const Context&) -> Status {
    // The outer member is still counted while it adds the inner one, so the count goes from 1 to 2
    // and cannot touch zero in between.
    group.Go([&](const Context&) -> Status {
      WaitAny({go}, std::chrono::steady_clock::now() + kBound);
      second_done = true;
      return Ok();
    });
    return Ok();
  });
  auto waiting = std::async(std::launch::async, [&] { return group.Wait(); });
  go.Signal();
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(second_done) << "the member added by a member kept the group busy";
}

TEST(ErrorGroup, MembersThatReturnedAreJoinedWhileTheGroupGoesOn) {
  ErrorGroup group(Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    Event done;
    // The event is captured by copy, because the local handle goes away at the end of the
    // iteration while the member may still be inside Signal.
    group.Go([&, done](const Context&) {
      ++ran;
      done.Signal();
      return Ok();
    });
    ASSERT_EQ(WaitAny({done}, std::chrono::steady_clock::now() + kBound), 0);
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(ran.load(), 500);
}

// Many members end at once and no other comes after them: their threads
// (each with its stack) are joined all the same, but for the last one.
TEST(ErrorGroup, MembersThatReturnedAreJoinedWithoutAnotherMember) {
  constexpr int kMembers = 64;
  // Stacks of a known size, whatever the stack limit the test runs under:
  // all of them kept would add 512 MiB.
  constexpr long kStackMiB = 8;
  // The shift turns MiB into bytes: 8 << 20 is 8388608.
  const testutil::DefaultThreadStack stacks(kStackMiB << 20);
  ErrorGroup group(Background());
  const testutil::AddressSpace before = testutil::MeasureAddressSpace();
  ASSERT_GT(before.usable, 0);
  Event go;
  std::atomic<int> ran{0};
  for (int i = 0; i < kMembers; ++i) {
    group.Go([&](const Context&) {
      // Holds all members until the last one is started, so that their 64 stacks exist together.
      WaitAny({go});
      ++ran;
      return Ok();
    });
  }
  go.Signal();
  ASSERT_TRUE(testutil::Eventually([&] { return ran.load() == kMembers; }));
  // The limit is 64 * 8 / 4 = 128 MiB, the size of 16 stacks. It is polled because the last joins
  // happen after the count is full, and before Wait, which would join everything itself.
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::AddressSpaceGrowthMiB(before) < kMembers * kStackMiB / 4; }))
      << testutil::AddressSpaceGrowthMiB(before) << " MiB more after " << kMembers << " members ended";
  EXPECT_TRUE(group.Wait().has_value());
}

TEST(ErrorGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> ended{false};
  {
    // The inner block ends the group's life before the check, and the destructor's join makes the
    // member's write visible by then.
    ErrorGroup group(Background());
    group.Go([&](const Context& ctx) -> Status {
      WaitAny({ctx.Done()});
      ended = true;
      return Ok();
    });
  }
  EXPECT_TRUE(ended);
}

TEST(ErrorGroup, AMemberWhoseThreadCannotStartFailsTheGroup) {
  ErrorGroup group(Background());
  bool ran = false;
  {
    // Covers only the call to Go, so that threads can start again for the rest of the test.
    testutil::ThreadStartsFail refuse;
    group.Go([&](const Context&) {
      ran = true;
      return Ok();
    });
  }
  // Go records the error and cancels on the calling thread, so the context has ended when it
  // returns.
  EXPECT_TRUE(group.ctx().Err()) << "the group's context ends as on any member's failure";
  Status st = group.Wait();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cannot start a thread"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(ran);
}

// An object destroyed at exit may still make, cancel and wait for contexts
// while it stops, even when Background, the shared events and the
// cancellation error were first used after it was registered (so that, as ordinary statics, they would
// already be gone).
TEST(ExitHandlers, MayStillMakeCancelAndWaitForContexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing made yet
  EXPECT_EXIT(
      {
        std::atexit([] {
          // Runs at exit, registered before the shared objects are first used below.
          auto [ctx, cancel] = WithCancel(Background());
          cancel();
          // Index 1 shows that the new context ended by its own cancel, since the signalled event
          // comes after it in the list.
          const bool ok =
              WaitAny({NeverEvent(), ctx.Done(), SignaledEvent()}) == 1 && errors::IsContextCanceled(ctx.Err());
          std::_Exit(ok ? 0 : 3);
        });
        (void)Background();
        (void)NeverEvent();
        (void)SignaledEvent();
        (void)errors::ContextCanceled();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EventuallyWhileProgressing, WaitsPastTheIdleBoundWhileProgressMovesAndGivesUpWhenItStands) {
  // Progress moves at every look, so the wait outlasts its idle bound.
  const auto end = std::chrono::steady_clock::now() + 60ms;
  int looks = 0;
  // The wait lasts 60 ms, three times its idle limit of 20 ms, and succeeds because the count of
  // looks moves each round.
  EXPECT_TRUE(testutil::EventuallyWhileProgressing(
      [&] {
        ++looks;
        return std::chrono::steady_clock::now() > end;
      },
      [&] { return looks; }, 20ms));
  // Here the count stands at 0, so the wait gives up soon after 20 ms and returns its last look,
  // which is false.
  EXPECT_FALSE(testutil::EventuallyWhileProgressing([] { return false; }, [] { return 0; }, 20ms));
}

}  // namespace
}  // namespace corvanesync
