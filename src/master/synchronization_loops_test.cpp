// The synchronization service's loops: the delays they choose, the token
// loop's guard on a manual clock, and the rebuild loop starting and
// freeing keyed loops as targets and shards come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/runtime/eventually.h"
#include "fixtures/sync_service.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::SyncServiceTest;
using testutil::Eventually;

constexpr auto kSyncLoopsBound = 30s;

TEST(SynchronizationLoopBackoff, SuccessesGrowByHalfWithinBoundsAndErrorsByAQuarterSecond) {
  Duration d = 1ms;
  for (Duration want : {Duration(60s), Duration(90s), Duration(135s), Duration(202500ms), Duration(303750ms),
                        Duration(455625ms), Duration(600s), Duration(600s)}) {
    d = synchronizationUpdateLoopBackoff(d);
    EXPECT_EQ(d, want);
  }
  // After a failed target pass (1 s) or a shard pass that asked for 1 ms,
  // 1 s or 10 s, the next success starts again at the bottom.
  for (Duration last : {Duration(1ms), Duration(1s), Duration(10s)}) {
    EXPECT_EQ(synchronizationUpdateLoopBackoff(last), 60s);
  }
  EXPECT_EQ(synchronizationUpdateLoopErrorBackoff(1), 5250ms);
  EXPECT_EQ(synchronizationUpdateLoopErrorBackoff(10), 7500ms);
  EXPECT_EQ(synchronizationUpdateLoopErrorBackoff(99), 29750ms);
  EXPECT_EQ(synchronizationUpdateLoopErrorBackoff(100), 30s);
  EXPECT_EQ(synchronizationUpdateLoopErrorBackoff(100000), 30s);
}

class SynchronizationLoopsTest : public SyncServiceTest {
 protected:
  void TearDown() override {
    loops_.cancel()();
    rebuild_ = {};
    SyncServiceTest::TearDown();
  }
  const Context& ctx() { return ctx_.ctx(); }
  // Wakes every loop until `cond` holds.
  bool WokenUntil(const std::function<bool()>& cond) {
    return Eventually(
        [&] {
          service_->TriggerUpdate();
          return cond();
        },
        kSyncLoopsBound);
  }
  bool Loop(const std::string& key) { return service_->LoopExists(key); }

  ScopedContext loops_{WithCancel(Background())};
  std::jthread rebuild_;
};

TEST_F(SynchronizationLoopsTest, AShardLoopAsksForTheDriversDelaysThenBacksOff) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, {.Control = "c0", .Data = "d0"}));
  auto pass = service_->outgoingShardLoop("t1", "db:col:0");

  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(1ms)));  // task registered
  EXPECT_EQ(tasks_.Registered(), 1);
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(1s)));  // no worker yet
  tasks_.SetAssigned(true);
  EXPECT_EQ(pass(ctx(), 1s), std::make_pair(true, Duration(60s)));
  EXPECT_EQ(Target("t1")->Shards.Find("db:col:0")->Status, syncapi::SyncStatusInitialSync);
  EXPECT_EQ(pass(ctx(), 60s), std::make_pair(true, Duration(90s)));

  // A target that is being cancelled keeps no shard loop.
  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
  EXPECT_FALSE(pass(ctx(), 90s).first);
}

TEST_F(SynchronizationLoopsTest, ATokenLoopWorksAtMostOnceAMinute) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  auto pass = service_->outgoingTokenLoop("t1");
  ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
    // A token that needs no renewal yet.
    s.UpdateTarget("t1", [&](OutgoingSynchronizationState& t) {
      t.ClientTokenExpiresAt = NewClientTokenExpiration(3h, clock_).ClientTokenExpiresAt;
    });
    return ShardChanges{};
  }));
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
  ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.RemoveTarget("t1");
    return ShardChanges{};
  }));
  // The target is gone, but the loop only looks more than 60 s after its last work.
  EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(300s)));
  clock_.Advance(60s);
  EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(300s)));
  clock_.Advance(1ns);
  EXPECT_FALSE(pass(ctx(), 300s).first);
}

TEST_F(SynchronizationLoopsTest, TheRebuildLoopStartsAndFreesKeyedLoopsAsTargetsComeAndGo) {
  tasks_.SetAssigned(true);
  rebuild_ = std::jthread([this] { service_->RunSynchronizationLoop(loops_.ctx()); });
  ASSERT_TRUE(WokenUntil([&] { return Loop("metrics"); }));
  EXPECT_FALSE(Loop("outgoing-t1"));

  ASSERT_TRUE(service_->OutgoingSynchronization(loops_.ctx(), TargetRequest("t1")));
  ASSERT_TRUE(WokenUntil([&] { return Loop("outgoing-t1") && Loop("outgoing-mq-token-t1"); }));
  ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, {.Control = "c0", .Data = "d0"}));
  ASSERT_TRUE(WokenUntil([&] { return Loop("outgoing-t1-db:col:0"); }));
  // The target driver registered the inventory task, the shard driver its own.
  ASSERT_TRUE(WokenUntil([&] { return tasks_.Tasks().size() == 2; }));

  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
  ASSERT_TRUE(WokenUntil([&] { return !Target("t1") && !Loop("outgoing-t1") && !Loop("outgoing-t1-db:col:0"); }));
  // Also a send-shard task registered while the target was being torn down.
  ASSERT_TRUE(WokenUntil([&] { return tasks_.Tasks().empty(); }));
  // The token loop looks again only a minute after its last work.
  EXPECT_TRUE(Loop("outgoing-mq-token-t1"));
  clock_.Advance(61s);
  ASSERT_TRUE(WokenUntil([&] { return !Loop("outgoing-mq-token-t1"); }));

  // The keys are free again for a target of the same ID.
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  ASSERT_TRUE(WokenUntil([&] { return Loop("outgoing-t1") && Loop("outgoing-mq-token-t1"); }));
}

TEST_F(SynchronizationLoopsTest, AWaitForAWorkerEndsWhenTheTargetIsCancelled) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  const OutgoingSynchronizationState copy = *Target("t1");
  std::atomic<bool> passEnded = false;
  std::jthread pass([&] {
    EXPECT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), copy));
    passEnded = true;
  });
  // A test that stops early ends the pass's context: its wait runs on the
  // manual clock.
  struct cancelFirst {
    const CancelFunc& cancel;
    ~cancelFirst() { cancel(); }
  } ending{ctx_.cancel()};
  ASSERT_TRUE(Eventually([&] { return tasks_.Registered() == 1; }, kSyncLoopsBound));
  // No worker is coming; the target is cancelled meanwhile.
  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
  // At the end of the slice under way, well before the wait's own bound
  // of a minute (the slices run on the manual clock).
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers(outgoingAssignmentWaitSlice) == 1; }, kSyncLoopsBound));
  clock_.Advance(outgoingAssignmentWaitSlice);
  ASSERT_TRUE(Eventually([&] { return passEnded.load(); }, kSyncLoopsBound));
  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusCancelling);
  ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), *Target("t1")));
  EXPECT_FALSE(Target("t1"));
  EXPECT_TRUE(tasks_.Tasks().empty());
}

}  // namespace
}  // namespace corvanesync::syncmaster
