#include "base/trigger/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include "base/runtime/eventually.h"

namespace corvanesync::trigger {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 5s;

using testutil::Eventually;

// Releases any wait still blocked on the manual clock when a test fails
// early, so the futures of the test can be destroyed.
struct Release {
  ManualClock& clock;
  ~Release() { clock.Advance(1000h); }
};

TEST(Trigger, FiringsWhileNobodyWaitsFoldIntoOneWakeUp) {
  ManualClock clock;
  Trigger t;
  t.Fire();
  t.Fire();
  t.Fire();

  std::future<Action> first, waiting;
  Release release{clock};
  first = std::async(std::launch::async, [&] { return WaitWithTrigger(1h, t, clock); });
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get(), Action::Triggered);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // The second wait sleeps its full hour: it is still blocked a minute before.
  waiting = std::async(std::launch::async, [&] { return WaitWithTrigger(1h, t, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(59min);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.Advance(1min);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Action::Expired);
}

TEST(Trigger, FiringDuringWaitGivesExactlyOneExtraPass) {
  ManualClock clock;
  Trigger t;
  auto [ctx, cancel] = WithCancel(Background());

  std::future<Action> waiting, third;
  Release release{clock};
  waiting = std::async(std::launch::async, [&] { return WaitWithContextAndTrigger(ctx, 1h, t, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  t.Fire();
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Action::Triggered);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the winning trigger stops the timer";

  // The firing also left one pending: the next pass is immediate...
  EXPECT_EQ(WaitWithContextAndTrigger(ctx, 1h, t, clock), Action::Triggered);
  // ...and the one after it sleeps.
  third = std::async(std::launch::async, [&] { return WaitWithContextAndTrigger(ctx, 1h, t, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  clock.Advance(1h);
  ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(third.get(), Action::Expired);
}

TEST(Trigger, EndedContextReturnsContextDoneAtOnce) {
  // The real clock: a wait of an hour that does not return at once would
  // hang the test rather than pass.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Trigger t;
  EXPECT_EQ(WaitWithContextAndTrigger(ctx, 1h, t), Action::ContextDone);
  EXPECT_EQ(WaitWithContext(ctx, 1h), Action::ContextDone);
  Channel<int> ch;
  EXPECT_EQ(WaitWithContextAndChannel(ctx, 1h, ch), Action::ContextDone);
}

TEST(Trigger, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = WithCancel(Background());
  Trigger t;
  auto waiting = std::async(std::launch::async, [&] { return WaitWithContextAndTrigger(ctx, 1h, t); });
  cancel();
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Action::ContextDone);
}

TEST(Trigger, MillionTriggeredWaitsLeaveNoTimerBehind) {
  ManualClock clock;
  Trigger t;
  auto ctx = Background();
  // Firings that wait for the loop...
  for (int i = 0; i < 1'000'000; ++i) {
    t.Fire();
    if (WaitWithContextAndTrigger(ctx, 10min, t, clock) != Action::Triggered) FAIL() << "wait " << i;
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // ...and firings that wake a blocked loop, each of which made a timer.
  constexpr int kWakeUps = 1000;
  std::atomic<int> woken{0};
  std::jthread firer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (clock.PendingTimers() > 0) t.Fire();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kWakeUps; ++i) {
    if (WaitWithContextAndTrigger(ctx, 10min, t, clock) == Action::Triggered) ++woken;
  }
  firer.request_stop();
  firer.join();
  EXPECT_EQ(woken, kWakeUps);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Trigger, ShortWaitsExpire) {
  Trigger t;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitWithTrigger(20ms, t), Action::Expired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(WaitWithContext(Background(), 0s), Action::Expired);
  ManualClock clock;
  EXPECT_EQ(WaitWithTrigger(-1s, t, clock), Action::Expired) << "a manual clock need not move for no time";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The thread that advances a manual clock may move it between the wait's
// start and the moment it blocks, even past its end.
TEST(Trigger, AnExpiryEndsAtItsTimeHoweverFarTheClockMovedBeforeItsWaitBlocked) {
  ManualClock clock;
  detail::Expiry passed(5s, clock);
  detail::Expiry partly(clock.Monotonic() + 8s, clock);
  clock.Advance(6s);
  auto waited = std::async(std::launch::async, [&] { return passed.Wait({NeverEvent()}); });
  const bool ended = waited.wait_for(10s) == std::future_status::ready;
  if (!ended) clock.Advance(1s);  // frees the waiter of a failed run
  EXPECT_TRUE(ended);
  EXPECT_EQ(waited.get(), -1);

  auto rest = std::async(std::launch::async, [&] { return partly.Wait({NeverEvent()}); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(2s);
  EXPECT_EQ(rest.get(), -1);
}

TEST(Trigger, ChannelWaitReportsValueCloseAndExpiry) {
  ManualClock clock;
  Channel<std::string> ch;
  auto ctx = Background();

  ASSERT_TRUE(ch.TrySend("a"));
  auto [action, value, ok] = WaitWithContextAndChannelExt(ctx, 1h, ch, clock);
  EXPECT_EQ(action, Action::Triggered);
  EXPECT_EQ(value, "a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ch.Size(), 0u) << "the value is taken off the channel";

  std::future<std::tuple<Action, std::optional<std::string>, bool>> expiring, closing;
  Release release{clock};
  expiring = std::async(std::launch::async, [&] { return WaitWithContextAndChannelExt(ctx, 1s, ch, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(1s);
  ASSERT_EQ(expiring.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(expiring.get(), std::make_tuple(Action::Expired, std::optional<std::string>(), true));

  closing = std::async(std::launch::async, [&] { return WaitWithContextAndChannelExt(ctx, 1h, ch, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  ch.Close();
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(closing.get(), std::make_tuple(Action::Triggered, std::optional<std::string>(), false));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(WaitWithContextAndChannel(ctx, 1h, ch, clock), Action::Triggered) << "a closed channel stays ready";
}

TEST(Trigger, ChannelWaitKeepsWaitingWhenAnotherReceiverWins) {
  ManualClock clock;
  Channel<int> ch;
  std::future<std::tuple<Action, std::optional<int>, bool>> waiting;
  Release release{clock};
  waiting = std::async(std::launch::async, [&] { return WaitWithContextAndChannelExt(Background(), 1h, ch, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  // The value may be taken here before the waiter sees it; either way the
  // waiter ends with the second value or the first, never empty-handed.
  ASSERT_TRUE(ch.TrySend(1));
  (void)ch.TryReceive();
  ASSERT_TRUE(ch.TrySend(2));
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  auto [action, value, ok] = waiting.get();
  EXPECT_EQ(action, Action::Triggered);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(ok);
}

TEST(TriggerGroup, FiresEveryMemberAndRemoveKeepsOthers) {
  TriggerGroup group;
  auto a = group.Add();
  auto b = group.Add();
  auto c = group.Add();
  Event ea = a->Done(), eb = b->Done(), ec = c->Done();

  group.Remove(b);
  group.Remove(b);  // no longer a member: ignored
  group.Remove(std::make_shared<Trigger>());
  EXPECT_EQ(group.Size(), 2u);

  group.Fire();
  EXPECT_TRUE(ea.Signaled());
  EXPECT_FALSE(eb.Signaled());
  EXPECT_TRUE(ec.Signaled());
  // A removed trigger still works on its own.
  b->Fire();
  EXPECT_TRUE(eb.Signaled());
}

TEST(TriggerGroup, FiringWakesSleepingLoops) {
  TriggerGroup group;
  auto ctx = Background();
  std::vector<std::future<Action>> sleepers;
  std::vector<std::shared_ptr<Trigger>> triggers;
  for (int i = 0; i < 4; ++i) {
    triggers.push_back(group.Add());
    sleepers.push_back(
        std::async(std::launch::async, [&, t = triggers.back()] { return WaitWithContextAndTrigger(ctx, 1h, *t); }));
  }
  group.Fire();
  for (auto& s : sleepers) {
    ASSERT_EQ(s.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(s.get(), Action::Triggered);
  }
}

TEST(GroupMember, EachMemberKeepsItsOwnFiringAndLeavesTheGroupWithItsLife) {
  TriggerGroup group;
  auto a = std::make_unique<GroupMember>(group);
  {
    GroupMember b(group);
    EXPECT_EQ(group.Size(), 2u);
    group.Fire();
    // a's firing is not used up by b's wait.
    EXPECT_TRUE(b.Done().Signaled());
    EXPECT_TRUE(a->Done().Signaled());
    EXPECT_FALSE(a->Done().Signaled());
  }
  EXPECT_EQ(group.Size(), 1u);
  a.reset();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(Condition, WaitReturnsOnceSet) {
  Condition done;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&] { done.Wait(); }));
  EXPECT_FALSE(done.IsSet());
  done.Set();
  done.Set();  // harmless
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(kBound), std::future_status::ready);
  done.Wait();  // set before: returns at once
  EXPECT_TRUE(done.IsSet());
}

}  // namespace
}  // namespace corvanesync::trigger
