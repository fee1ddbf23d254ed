// The whole synchronization between two simulated clusters through real
// sync masters and workers over loopback: B's master is asked, through its
// REST API as a client asks it, to synchronize from A; every shard reaches
// "running" and B holds A's data; A's later writes follow, also after B
// asks A again with a fresh token as a retry does; one shard is
// reset and one cancelled on their own, and one whose cancellation A keeps
// refusing is given up after six failed passes; the barrier makes A
// read-only and every shard in sync; the cancellation leaves B inactive
// and both clusters in the server modes it asked for.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "shardpair/pair_data.h"
#include "syncapi/errors.h"
#include "syncapi/task_data.h"
#include "twoclusters/two_clusters.h"

namespace corvanesync::twoclusters {
namespace {

using namespace std::chrono_literals;

// Every wait of the run is bounded by one of these; under the sanitizers
// on two cores a step takes a few seconds.
constexpr auto kStepBound = 90s;
constexpr auto kCallBound = 60s;

class TwoClustersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : two_.LogTail()) std::cerr << line;
    }
  }

  // The context of one call.
  static ScopedContext Call() { return ScopedContext{WithTimeout(Background(), kCallBound)}; }
  Progress Observe() {
    auto p = two_.Observe(Call().ctx());
    if (!p) {
      last_ = p.error().Message();
      return {};
    }
    last_ = p->Line();
    return *p;
  }
  // Waits for `done`, remembering the last state seen for the failure.
  bool Await(const std::function<bool(const Progress&)>& done, Duration bound = kStepBound) {
    return WaitUntil([&] { return done(Observe()); }, bound);
  }
  std::shared_ptr<syncapi::MasterAPI> B() { return two_.B().Client()->Master(); }
  // The ID of B's receive-shard task of the shard; empty for none.
  std::string ReceiveTaskOf(const std::string& db, const std::string& col, int index) {
    auto tasks = B()->Tasks(Call().ctx());
    if (!tasks) return {};
    for (const auto& t : *tasks) {
      if (t.Task.Type == syncapi::TaskTypeReceiveShard && t.Task.Database == db && t.Task.Collection == col &&
          t.Task.ShardIndex == index) {
        return t.ID;
      }
    }
    return {};
  }
  // Whether A still sends the shard ("db/col/index") to B.
  bool SourceHasShard(const std::string& shard) {
    auto status = A()->Status(Call().ctx(), "full");
    if (!status) return true;
    for (const auto& target : status->Outgoing) {
      for (const auto& s : target.Shards) {
        if (fmt::format("{}/{}/{}", s.Database, s.Collection, s.ShardIndex) == shard) return true;
      }
    }
    return false;
  }
  std::shared_ptr<syncapi::MasterAPI> A() { return two_.A().Client()->Master(); }
  // The IDs of A's send tasks (inventory and shards).
  std::set<std::string> SendTasksOfA() {
    std::set<std::string> ids;
    auto tasks = A()->Tasks(Call().ctx());
    if (!tasks) return ids;
    for (const auto& t : *tasks) {
      if (t.Task.Type == syncapi::TaskTypeSendShard || t.Task.Type == syncapi::TaskTypeSendInventory) ids.insert(t.ID);
    }
    return ids;
  }
  // What B's master sends to start the outgoing side, again: the target A
  // knows, B's inventory channel and a queue configuration of B with a
  // token B made just now.
  void AskAAgainWithAFreshToken() {
    auto source = A()->Status(Call().ctx(), "short");
    ASSERT_TRUE(source) << source.error().Message();
    ASSERT_EQ(source->Outgoing.size(), 1u);
    auto tasks = B()->Tasks(Call().ctx());
    ASSERT_TRUE(tasks) << tasks.error().Message();
    syncapi::OutgoingSynchronizationRequest again;
    again.ID = source->Outgoing[0].ID;
    again.Target = source->Outgoing[0].Endpoint;
    for (const auto& t : *tasks) {
      if (t.Task.Type == syncapi::TaskTypeReceiveInventory) again.Channels.Inventory = t.Task.Channels.Data;
    }
    ASSERT_FALSE(again.Channels.Inventory.empty());
    auto fresh = B()->CreateMessageQueueConfig(Call().ctx());
    ASSERT_TRUE(fresh) << fresh.error().Message();
    again.MessageQueueConfig = *fresh;
    ASSERT_TRUE(A()->OutgoingSynchronization(Call().ctx(), again));
  }
  bool Excluded() { return two_.Options().excludeRootUser; }

  // The keys of one shard of a collection, as cluster `c` holds it.
  static std::set<std::string> ShardKeys(fakecluster::Cluster& c, const std::string& db, const std::string& col,
                                         int index) {
    std::set<std::string> keys;
    auto shards = c.documents().Shards(db, col);
    if (!shards || static_cast<size_t>(index) >= shards->size()) return keys;
    auto contents = c.documents().ShardContents(db, (*shards)[index].first);
    if (!contents) return keys;
    for (const auto& d : contents->docs) keys.insert(d.key);
    return keys;
  }

  TwoClusters two_{{.documents = 40, .excludeRootUser = true}};
  std::string last_;
};

TEST_F(TwoClustersTest, TheTargetFollowsTheSourceThroughItsShardsBarrierAndCancellation) {
  const int shards = SampleShardCount();

  // The agent's master serves as a source only.
  const auto refused = A()->Synchronize(Call().ctx(), two_.SyncRequest());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(refused.error(), 412)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("incoming sync is not allowed for this instance"), std::string::npos);

  // --- B synchronizes from A: every shard running, the data alike.
  ASSERT_TRUE(B()->Synchronize(Call().ctx(), two_.SyncRequest()));
  ASSERT_TRUE(Await([&](const Progress& p) { return p.AllRunning(shards); })) << last_;
  ASSERT_TRUE(WaitUntil([&] { return DocumentDifferences(two_.A().Cluster(), two_.B().Cluster(), Excluded()).empty(); },
                        kStepBound))
      << testing::PrintToString(DocumentDifferences(two_.A().Cluster(), two_.B().Cluster(), Excluded()));
  EXPECT_EQ(ChecksumDifferences(Call().ctx(), *B()), std::vector<std::string>{});
  // The root user is B's own; the others are A's.
  auto root = two_.B().Cluster().documents().Read("_system", "_users", "root");
  ASSERT_TRUE(root);
  auto rootBody = nlohmann::json::parse(root->text.View());
  EXPECT_EQ(rootBody["authData"], TargetRootUser()["authData"]);
  // A target is read-only while it receives.
  EXPECT_EQ(two_.B().Cluster().admin().Mode(), "readonly");
  EXPECT_EQ(two_.A().Cluster().admin().Mode(), "default");

  // --- A's writes keep arriving: inserts, replacements, removals, a truncate.
  fakecluster::Cluster& a = two_.A().Cluster();
  ASSERT_TRUE(shardpair::WriteDocuments(a, "shop", "orders", fakecluster::WriteOp::kInsert, "orders-", 40, 60));
  ASSERT_TRUE(shardpair::WriteDocuments(a, "crm", "contacts", fakecluster::WriteOp::kReplace, "contacts-", 0, 20, 8));
  ASSERT_TRUE(shardpair::WriteDocuments(a, "shop", "customers", fakecluster::WriteOp::kRemove, "customers-", 0, 10));
  ASSERT_TRUE(a.documents().Truncate("crm", "notes"));
  ASSERT_TRUE(shardpair::WriteDocuments(a, "crm", "notes", fakecluster::WriteOp::kInsert, "after-truncate-", 0, 5));
  const auto converged = [&] { return DocumentDifferences(a, two_.B().Cluster(), Excluded()).empty(); };
  ASSERT_TRUE(WaitUntil(converged, kStepBound))
      << testing::PrintToString(DocumentDifferences(a, two_.B().Cluster(), Excluded()));
  EXPECT_EQ(two_.B().Cluster().documents().Count("crm", "notes").value(), 5);

  // --- B's master asks A again, as it does after a lost answer or a change
  // of its leader, with a fresh token of its queue: A's target, its shards
  // and its send tasks go on as they were, and A's writes still arrive.
  const std::set<std::string> sendingBefore = SendTasksOfA();
  ASSERT_FALSE(sendingBefore.empty());
  const auto sourceSide = [&] {
    auto status = A()->Status(Call().ctx(), "short");
    if (!status || status->Outgoing.size() != 1) return std::string("no single target");
    return fmt::format("{} with {} shards", status->Outgoing[0].Status.String(), status->Outgoing[0].ShardsCount);
  };
  // A's record of the target follows B's shards, a little later.
  const std::string sourceBefore = fmt::format("running with {} shards", shards);
  ASSERT_TRUE(WaitUntil([&] { return sourceSide() == sourceBefore; }, kStepBound)) << sourceSide();
  ASSERT_NO_FATAL_FAILURE(AskAAgainWithAFreshToken());
  EXPECT_EQ(sourceSide(), sourceBefore);
  ASSERT_TRUE(shardpair::WriteDocuments(a, "shop", "orders", fakecluster::WriteOp::kInsert, "after-retry-", 0, 20));
  ASSERT_TRUE(WaitUntil(converged, kStepBound))
      << testing::PrintToString(DocumentDifferences(a, two_.B().Cluster(), Excluded()));
  EXPECT_EQ(SendTasksOfA(), sendingBefore);
  EXPECT_TRUE(Observe().AllRunning(shards)) << last_;

  // --- One shard reset: B's copy of it, damaged behind the synchronization's
  // back, is received again from the start by a new task.
  fakecluster::Cluster& b = two_.B().Cluster();
  const std::set<std::string> resetKeys = ShardKeys(b, "shop", "orders", 1);
  ASSERT_FALSE(resetKeys.empty());
  const std::string damaged = *resetKeys.begin();
  const std::vector<fakecluster::InputDocument> removal = {{.key = damaged, .rev = {}, .members = {}, .error = {}}};
  ASSERT_TRUE(b.documents().Write("shop", "orders", fakecluster::WriteOp::kRemove, removal, {}));
  const std::string taskBefore = ReceiveTaskOf("shop", "orders", 1);
  ASSERT_FALSE(taskBefore.empty());
  ASSERT_TRUE(B()->ResetShardSynchronization(Call().ctx(), "shop", "orders", 1));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string task = ReceiveTaskOf("shop", "orders", 1);
        return !task.empty() && task != taskBefore && converged() && Observe().AllRunning(shards);
      },
      kStepBound))
      << last_ << testing::PrintToString(DocumentDifferences(a, b, Excluded()));

  // --- One shard cancelled on its own: gone on both sides, and A's writes
  // to it no longer arrive while those to its sibling do.
  ASSERT_TRUE(B()->CancelSynchronizeShard(Call().ctx(), "crm", "contacts", 0));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Observe().shardStates.contains("crm/contacts/0") && !SourceHasShard("crm/contacts/0") &&
               ReceiveTaskOf("crm", "contacts", 0).empty();
      },
      kStepBound))
      << last_;
  ASSERT_TRUE(shardpair::WriteDocuments(a, "crm", "contacts", fakecluster::WriteOp::kInsert, "late-", 0, 20));
  const std::set<std::string> stopped = ShardKeys(a, "crm", "contacts", 0);
  const std::set<std::string> flowing = ShardKeys(a, "crm", "contacts", 1);
  const auto lateIn = [](const std::set<std::string>& keys, fakecluster::Cluster& c) {
    int n = 0;
    for (const auto& k : keys) n += k.starts_with("late-") && c.documents().Read("crm", "contacts", k).has_value();
    return n;
  };
  ASSERT_GT(lateIn(flowing, a), 0);
  ASSERT_GT(lateIn(stopped, a), 0);
  ASSERT_TRUE(WaitUntil([&] { return lateIn(flowing, b) == lateIn(flowing, a); }, kStepBound));
  EXPECT_EQ(lateIn(stopped, b), 0);
  EXPECT_EQ(Observe().shards, shards - 1) << last_;

  // --- A shard whose cancellation A keeps refusing: B tries six times and
  // removes it on the seventh pass all the same; A goes on sending it.
  // Each failed pass waits five seconds or more, or until the update
  // trigger wakes the loops: the test wakes them.
  two_.A().Refusal().Set("shop", "customers", 0);
  ASSERT_TRUE(B()->CancelSynchronizeShard(Call().ctx(), "shop", "customers", 0));
  bool seenCancelling = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Progress p = Observe();
        const auto it = p.shardStates.find("shop/customers/0");
        if (it == p.shardStates.end()) return true;
        seenCancelling = seenCancelling || it->second == "cancelling";
        two_.B().Master().synchronization().TriggerUpdate();
        return false;
      },
      kStepBound))
      << last_;
  EXPECT_TRUE(seenCancelling);
  EXPECT_EQ(two_.A().Refusal().Count(), 7);
  EXPECT_TRUE(SourceHasShard("shop/customers/0"));
  const int left = shards - 2;
  EXPECT_EQ(Observe().shards, left) << last_;

  // --- The barrier: A read-only, and every shard left in sync.
  ASSERT_TRUE(B()->CreateSynchronizationBarrier(Call().ctx()));
  EXPECT_EQ(a.admin().Mode(), "readonly");
  ASSERT_TRUE(Await([&](const Progress& p) { return p.shards == left && p.inSync == left; })) << last_;
  const auto barrier = B()->GetSynchronizationBarrierStatus(Call().ctx());
  ASSERT_TRUE(barrier) << barrier.error().Message();
  EXPECT_EQ(barrier->InSyncShards, left);
  EXPECT_EQ(barrier->NotInSyncShards, 0);
  EXPECT_TRUE(barrier->SourceServerReadonly);

  // --- The end: A's side of it removed, B inactive, A writable again as
  // asked and B left read-only as asked, B's "_jobs" restored from the
  // backup it received.
  syncapi::CancelSynchronizationRequest cancel;
  cancel.SourceServerMode = "default";
  cancel.TargetServerMode = "readonly";
  ASSERT_TRUE(B()->CancelSynchronization(Call().ctx(), cancel));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto source = A()->Status(Call().ctx(), "full");
        return source && source->IsInactive() && Observe().status.IsInactiveOrEmpty();
      },
      kStepBound))
      << last_;
  const auto status = B()->Status(Call().ctx(), "full");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status.Normalize(), syncapi::SyncStatusInactive);
  EXPECT_FALSE(status->CancellationAborted);
  EXPECT_TRUE(status->Shards.empty());
  EXPECT_EQ(a.admin().Mode(), "default");
  EXPECT_EQ(b.admin().Mode(), "readonly");
  std::set<std::string> jobs;
  const auto restored = b.documents().Documents("_system", "_jobs");
  ASSERT_TRUE(restored);
  for (const auto& d : *restored) jobs.insert(d.key);
  EXPECT_EQ(jobs, (std::set<std::string>{"job-1", "job-2"}));
  const auto job = b.documents().Read("_system", "_jobs", "job-1");
  ASSERT_TRUE(job);
  EXPECT_EQ(nlohmann::json::parse(job->text.View())["type"], "backup");
  EXPECT_EQ(b.documents().Count("_system", "_jobsbackup").value(), 0);
}

}  // namespace
}  // namespace corvanesync::twoclusters
