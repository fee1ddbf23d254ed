#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "base/trigger/trigger.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;
using fakecluster::WriteOp;

const std::string kDB = "shop";
const std::string kCol = "orders";

// A send-shard and a receive-shard task of the real kinds between the
// source and the target; the source's shard holds documents, the
// target's an older, partly different copy, and a live feed writes to the
// source while they synchronize. (Replacements, removals and a truncate
// after the initial synchronization: receive_shard_pair_test.cpp.)
class ShardPairUnderFeed : public ::testing::TestWithParam<PairMasters> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateShardCollection(Source(), kDB, kCol));
    ASSERT_TRUE(CreateShardCollection(Target(), kDB, kCol));
    ASSERT_TRUE(WriteDocuments(Source(), kDB, kCol, WriteOp::kInsert, "doc-", 0, 500, 100));
    // The target holds a tenth of them with other contents and revisions,
    // and documents the source never had. Both clusters count revisions
    // from the same start: the extra documents go first, so that no key
    // has the same revision on both sides with another body.
    ASSERT_TRUE(WriteDocuments(Target(), kDB, kCol, WriteOp::kInsert, "extra-", 0, 30, 10));
    ASSERT_TRUE(WriteDocuments(Target(), kDB, kCol, WriteOp::kInsert, "doc-", 0, 50, 10));
  }

  fakecluster::Cluster& Source() { return pair_.Source().Cluster(); }
  fakecluster::Cluster& Target() { return pair_.Target().Cluster(); }

  // The target's documents equal the source's, key by key and revision
  // (bounded wait); on failure, what differs.
  ::testing::AssertionResult Converges(Duration bound = 60s) {
    std::map<std::string, std::string> source;
    std::map<std::string, std::string> target;
    const bool equal = testutil::Eventually(
        [&] {
          source = KeyRevisions(Source(), kDB, kCol);
          target = KeyRevisions(Target(), kDB, kCol);
          return source == target;
        },
        bound);
    if (equal) return ::testing::AssertionSuccess();
    int missing = 0;
    int extra = 0;
    int other = 0;
    for (const auto& [k, rev] : source) {
      const auto it = target.find(k);
      if (it == target.end()) {
        ++missing;
      } else if (it->second != rev) {
        ++other;
      }
    }
    for (const auto& [k, rev] : target) extra += !source.contains(k);
    return ::testing::AssertionFailure() << "source " << source.size() << " documents, target " << target.size() << ": "
                                         << missing << " missing, " << other << " with another revision, " << extra
                                         << " extra";
  }

  // The receiving side's reports of the shard, in arrival order.
  std::vector<syncapi::SynchronizationStatus> IncomingStatuses() {
    std::vector<syncapi::SynchronizationStatus> out;
    for (const auto& e : pair_.IncomingReports()) {
      if (e.Database == kDB && e.Collection == kCol && e.ShardIndex == 0) out.push_back(e.Status);
    }
    return out;
  }

  ShardPair pair_{RealShardTasks(), GetParam()};
};

TEST_P(ShardPairUnderFeed, ThePairConvergesWhileTheSourceIsWrittenBothSidesRunAndAreInSyncOnceReadOnly) {
  // A live feed writes while the initial synchronization runs.
  std::atomic<int> fed{0};
  ScopedContext feeding(WithCancel(Background()));
  std::jthread feed([&] {
    for (int i = 0; i < 200 && !feeding.ctx().Done().Signaled(); ++i) {
      if (!WriteDocuments(Source(), kDB, kCol, WriteOp::kInsert, "live-", i, i + 1, 50)) break;
      fed.store(i + 1);
      // The feed's pace, not a wait for a condition.
      (void)trigger::WaitWithContext(feeding.ctx(), 5ms);
    }
  });
  ASSERT_TRUE(pair_.StartShardTasks(kDB, kCol, 0));
  feed.join();
  EXPECT_EQ(fed.load(), 200);
  ASSERT_TRUE(Converges());

  // Both sides report the shard as running.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const auto in = IncomingStatuses();
        return !in.empty() && in.back().Status == syncapi::SyncStatusRunning;
      },
      30s));
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const auto out = pair_.OutgoingReports();
        return !out.empty() && out.back().Status.Status == syncapi::SyncStatusRunning;
      },
      30s));

  // Writable source: never in sync.
  const auto before = IncomingStatuses();
  ASSERT_FALSE(before.empty());
  for (const auto& s : before) EXPECT_FALSE(s.InSync);

  SwitchToReadOnly(Source());
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const auto in = IncomingStatuses();
        return !in.empty() && in.back().InSync;
      },
      60s));
  EXPECT_EQ(IncomingStatuses().back().Status, syncapi::SyncStatusRunning);
  EXPECT_TRUE(Converges(0s));
}

INSTANTIATE_TEST_SUITE_P(Masters, ShardPairUnderFeed, ::testing::Values(PairMasters::kFake, PairMasters::kReal),
                         [](const auto& info) { return PairMastersName(info.param); });

}  // namespace
}  // namespace corvanesync::shardpair
