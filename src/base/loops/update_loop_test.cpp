/*
 * Runs update loops on real threads with small pass lambdas and checks what a caller can see: keys
 * in the group, the size of the trigger group, the pool's tokens, and atomics the passes update.
 * What happens on a loop's thread is awaited with Eventually, while what Add does on the caller's
 * thread is checked straight away. Several passes ask for an hour or ten minutes, so a further
 * pass within the test's time has to come from a trigger.
 */
#include "base/loops/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"

namespace corvanesync::loops {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;

TEST(UpdateLoopGroup, OneLoopPerKeyAndKeyIsFreedWhenLoopEnds) {
  auto group = NewUpdateLoopGroup(nullptr);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  std::atomic<int> started{0}, passes{0};
  std::atomic<bool> stop{false};
  auto pass = [&](const Context&, Duration last) -> std::pair<bool, Duration> {
    // Run hands 1 ms to the first pass only; this pass asks for 1 h, so later ones see that.
    // `started` thus counts loops, `passes` counts runs.
    if (last == 1ms) ++started;  // the first pass of a loop
    ++passes;
    return {!stop, 1h};
  };
  ASSERT_TRUE(group->Add(Background(), "sync-1", pass, triggers));
  // Also Ok, although it starts nothing: a taken key is not an error, so the proof is in `started`
  // and the trigger count.
  ASSERT_TRUE(group->Add(Background(), "sync-1", pass, triggers));
  ASSERT_TRUE(Eventually([&] { return passes >= 1; }));
  EXPECT_TRUE(group->Exists("sync-1"));
  EXPECT_FALSE(group->Exists("sync-2"));
  // No polling needed: Add registers the trigger before it starts the thread, and the second Add
  // returned before reaching that step.
  EXPECT_EQ(triggers->Size(), 1u);

  // Set before firing, so that the woken pass already reads it and returns false.
  stop = true;
  triggers->Fire();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("sync-1"); }));
  EXPECT_EQ(started, 1) << "the second Add found the first loop running";
  EXPECT_TRUE(Eventually([&] { return triggers->Size() == 0; })) << "the loop's trigger leaves the group";

  // Reset first, or the new loop would end after one pass and Exists below could be false.
  stop = false;
  ASSERT_TRUE(group->Add(Background(), "sync-1", pass, triggers));
  ASSERT_TRUE(Eventually([&] { return started == 2; }));
  EXPECT_TRUE(group->Exists("sync-1"));
}

TEST(UpdateLoopGroup, PassesNeverExceedTheTokensOfThePool) {
  auto pool = NewWorkerPool(2);
  auto group = NewUpdateLoopGroup(pool);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  std::atomic<int> running{0}, most{0}, passes{0};
  auto pass = [&](const Context& ctx, Duration) -> std::pair<bool, Duration> {
    int now = ++running;
    int prev = most.load();
    // Keeps the maximum under races: a failed exchange reloads `prev`. With now = 2 and prev = 1,
    // if another pass stores 2 first, prev becomes 2 and the loop ends.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // A pass that takes a while; cut short when the loop stops, which is fine.
    (void)trigger::WaitWithContext(ctx, 2ms);
    // Counted down while the pass still holds its token; otherwise the next holder could count
    // itself in first and push `most` to 3.
    --running;
    // The count is shared by all five loops. Values 1 to 39 go on, and each loop stops at its
    // first value of 40 or more, so the stopping passes get 40 to 44.
    return {++passes < 40, 0s};
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(group->Add(Background(), "loop-" + std::to_string(i), pass, triggers));
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 5; ++i) {
      if (group->Exists("loop-" + std::to_string(i))) return false;
    }
    return true;
  }));
  EXPECT_GE(passes, 40);
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
  // Exact without polling: a pass returns its token before its loop can leave the group, and all
  // five keys are gone.
  EXPECT_EQ(pool->Available(), 2u) << "every token came back";
}

TEST(UpdateLoopGroup, LongSleepIsCutShortByTheGroupTrigger) {
  auto group = NewUpdateLoopGroup(nullptr);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  std::atomic<int> passes{0};
  std::atomic<int64_t> last_seen{0};
  ASSERT_TRUE(group->Add(
      Background(), "watch",
      [&](const Context&, Duration last) -> std::pair<bool, Duration> {
        // Stored before `passes` goes up, so whoever sees two passes also sees a delay of the
        // second or a later one, not the initial 1 ms.
        last_seen = last.count();
        ++passes;
        return {true, 10min};
      },
      triggers));
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  triggers->Fire();
  ASSERT_TRUE(Eventually([&] { return passes >= 2; }));
  EXPECT_EQ(Duration(last_seen.load()), 10min) << "each pass is told the delay the previous one asked for";
}

TEST(UpdateLoopGroup, ZeroDelayRunsAtOnceUntilTheContextEnds) {
  auto group = NewUpdateLoopGroup(nullptr);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> passes{0};
  ASSERT_TRUE(group->Add(
      ctx, "busy",
      [&](const Context&, Duration) -> std::pair<bool, Duration> {
        ++passes;
        return {true, 0s};
      },
      triggers));
  // With a zero delay Run skips the wait and checks the context itself; that check is what lets
  // cancel() stop a pass that always says go on.
  ASSERT_TRUE(Eventually([&] { return passes >= 100; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return !group->Exists("busy"); }));
}

TEST(UpdateLoopGroup, CloseShutsThePoolOnceTheLastLoopEnds) {
  auto pool = NewWorkerPool(1);
  auto group = NewUpdateLoopGroup(pool);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_TRUE(group->Add(
      ctx, "a",
      [](const Context&, Duration) {
        return std::pair<bool, Duration>{true, 1h};
      },
      triggers));
  ASSERT_TRUE(Eventually([&] { return group->Exists("a"); }));
  // Loop "a" is still in the map, so this only marks the group closed; the pool is left to a's
  // thread.
  group->Close();
  ASSERT_TRUE(group->Add(
      ctx, "b",
      [](const Context&, Duration) {
        return std::pair<bool, Duration>{true, 1h};
      },
      triggers));
  EXPECT_FALSE(group->Exists("b")) << "a closed group starts no loop";
  {
    // The only token can be had because "a" gives it back before its one-hour sleep.
    auto r = pool->Take(ctx);
    ASSERT_TRUE(r) << "the pool stays open while a loop runs";
    // Must happen before the pool shuts, since a token returned later is dropped and the drain
    // below would find none.
    pool->Give(*r);
  }
  cancel();
  // The thread erases the key and closes the pool under one lock, so once Exists is false the pool
  // is shut.
  ASSERT_TRUE(Eventually([&] { return !group->Exists("a"); }));
  // Tokens still queued can be drained; then the shut queue answers.
  ASSERT_TRUE(pool->Take(Background()));
  auto r = pool->Take(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "worker pool closed");
}

TEST(UpdateLoopGroup, DestroyingTheGroupEndsItsLoops) {
  auto group = NewUpdateLoopGroup(nullptr);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  std::atomic<int> passes{0};
  ASSERT_TRUE(group->Add(
      Background(), "forever",
      [&](const Context&, Duration) -> std::pair<bool, Duration> {
        ++passes;
        return {true, 1h};
      },
      triggers));
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  // Destroyed on another thread so that a join that hangs is reported after 5 s; the future's
  // destructor still waits for it.
  auto destroyed = std::async(std::launch::async, [&] { group.reset(); });
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
}

TEST(UpdateLoop, WaitingForATokenEndsWithTheContext) {
  auto pool = NewWorkerPool(1);
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_TRUE(pool->Take(ctx));  // the only token is busy
  // This pass would end the loop with Ok if it ever ran, so an error shows that Run stopped in
  // Take.
  UpdateLoop loop{[](const Context&, Duration) { return std::pair<bool, Duration>{false, 0s}; }, pool};
  trigger::Trigger t;
  auto run = std::async(std::launch::async, [&] { return loop.Run(ctx, t); });
  // May come before or after the loop reaches Take; with the token gone, both end in the context's
  // error.
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsContextCanceled(st.error()));
}

TEST(UpdateLoopGroup, ALoopWhoseThreadCannotStartIsAnErrorAndLeavesTheKeyFree) {
  auto group = NewUpdateLoopGroup(nullptr);
  auto triggers = std::make_shared<trigger::TriggerGroup>();
  std::atomic<int> passes{0};
  auto pass = [&](const Context&, Duration) -> std::pair<bool, Duration> {
    ++passes;
    return {true, 1h};
  };
  {
    // Thread starts are refused until this block ends, so the Add after it gets a real thread.
    testutil::ThreadStartsFail refuse;
    Status st = group->Add(Background(), "k", pass, triggers);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("cannot start a thread"), std::string::npos) << st.error().Message();
  }
  // Add had already entered the key and the trigger when the start failed; both were taken out
  // again before it returned.
  EXPECT_FALSE(group->Exists("k"));
  EXPECT_EQ(triggers->Size(), 0u);
  ASSERT_TRUE(group->Add(Background(), "k", pass, triggers));
  // Exactly one: the refused loop never ran its pass, and the new one sleeps for an hour after its
  // first.
  EXPECT_TRUE(Eventually([&] { return passes == 1; }));
}

}  // namespace
}  // namespace corvanesync::loops
