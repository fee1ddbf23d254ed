// The synchronization service's read-only operations over a state made by
// the outgoing operations.
#include <gtest/gtest.h>

#include "fixtures/sync_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using testing::SyncServiceTest;

// Checks what the service reports about one outgoing target and its single shard. Each test starts
// from the state SetUp builds through the service's own operations: target t1, still
// "initializing", then shard 0 of db/col under it, with control channel c0 and data channel d0.
// Tests that need another status write it straight into the state, so no driver pass has to bring
// it about.
class SynchronizationServiceTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
    ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, {.Control = "c0", .Data = "d0"}));
  }
  const Context& ctx() { return ctx_.ctx(); }
  // Changes only the status and returns an empty ShardChanges, as no shard is touched. A failed
  // ASSERT here leaves this helper but not the calling test, which runs on with the old status.
  void SetTargetStatus(const syncapi::SyncStatus& status) {
    ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.UpdateTarget("t1", [&](OutgoingSynchronizationState& t) { t.Status = status; });
      return ShardChanges{};
    }));
  }
};

TEST_F(SynchronizationServiceTest, StatusReportsTargetsWithOrWithoutTheirShards) {
  const syncapi::SyncInfo full = service_->Status("full");
  EXPECT_EQ(full.Status, syncapi::SyncStatusInactive);
  ASSERT_EQ(full.Outgoing.size(), 1u);
  EXPECT_EQ(full.Outgoing[0].ID, "t1");
  EXPECT_EQ(full.Outgoing[0].Status, syncapi::SyncStatusInitializing);
  EXPECT_EQ(full.Outgoing[0].ShardsCount, 1);
  ASSERT_EQ(full.Outgoing[0].Shards.size(), 1u);
  EXPECT_EQ(full.Outgoing[0].Shards[0].Collection, "col");
  // The count stays 1 while the list is empty, so a reader of the short form must not derive the
  // count from the list.
  const syncapi::SyncInfo brief = service_->Status("short");
  EXPECT_EQ(brief.Outgoing[0].ShardsCount, 1);
  EXPECT_TRUE(brief.Outgoing[0].Shards.empty());
}

TEST_F(SynchronizationServiceTest, HealthNeedsEveryTargetRunning) {
  auto st = service_->Health(ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(st.error()));
  EXPECT_EQ(st.error().Message(), "Outgoing status for t1: initializing: precondition failed");
  // The incoming side is still inactive here, so an inactive side does not count against health.
  SetTargetStatus(syncapi::SyncStatusRunning);
  EXPECT_TRUE(service_->Health(ctx()));
}

TEST_F(SynchronizationServiceTest, ShardsTopicsAndQueueConfigurationsAreFoundByTheirNames) {
  auto [shard, found] = service_->GetShardStateByChannel("d0", "db", "col", 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(shard.Channels.Control, "c0");
  // An outgoing shard is read on its data channel only.
  EXPECT_FALSE(service_->GetShardStateByChannel("c0", "db", "col", 0).second);
  // The channel matches but the shard index does not: both have to.
  EXPECT_FALSE(service_->GetShardStateByChannel("d0", "db", "col", 1).second);

  EXPECT_TRUE(service_->IsTopicInUse("inventory-t1"));
  EXPECT_TRUE(service_->IsTopicInUse("c0"));
  EXPECT_FALSE(service_->IsTopicInUse("other"));

  EXPECT_EQ(service_->getMessageQueueConfig("t1")->Authentication.ClientToken, "target-token-t1");
  // The empty ID names the incoming side, which has no queue yet.
  EXPECT_TRUE(service_->getMessageQueueConfig("")->Endpoints.IsEmpty());
  // The message's prefix shows that the lookup of the target fails first, before a client for the
  // remote master is needed.
  auto unknown = service_->RemoteMessageQueueConfig(ctx(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "getMessageQueueConfig failed: unknown target 'nope'");

  // A target in "cancelling" hands out no shard.
  SetTargetStatus(syncapi::SyncStatusCancelling);
  // This same lookup succeeded above; only the target's status has changed since.
  EXPECT_FALSE(service_->GetShardStateByChannel("d0", "db", "col", 0).second);
  EXPECT_FALSE(service_->getOutgoingShardState("t1", "db:col:0"));
}

}  // namespace
}  // namespace corvanesync::syncmaster
