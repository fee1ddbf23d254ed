// The receive-shard task on the target's real worker and cluster service:
// it finds its shard's leader through the inventory monitor and reports
// its status through the worker's batches to the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/runtime/eventually.h"
#include "json/errors.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"
#include "tasks/shard/receive_shard_worker.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;

// The source side stays silent: it validates nothing and sends nothing.
class silentTask final : public syncapi::TaskWorker {
 public:
  Status Run() override {
    WaitAny({root_.ctx().Done()});
    finished_.Set();
    return Ok();
  }
  void Stop(bool waitUntilFinished) override {
    root_.cancel()();
    if (waitUntilFinished) finished_.Wait();
  }
  Status RenewTokens(const Context&) override { return Ok(); }
  Status CleanUp(const Context&) override { return Ok(); }

 private:
  ScopedContext root_{WithCancel(Background())};
  trigger::Condition finished_;
};

// Each test runs with the fake master and with real masters.
class ReceiveShardPair : public ::testing::TestWithParam<PairMasters> {};
class ShardPairSync : public ::testing::TestWithParam<PairMasters> {};

TEST_P(ReceiveShardPair, TheTaskFindsItsLeaderAndReportsItsStatusToTheMaster) {
  ShardPair pair({.send = [](syncapi::CommonConfig, std::shared_ptr<cluster::Cluster>, syncworker::MessageQueuePtr,
                             server::StatusAPI&, syncworker::PublisherPtr) -> syncworker::TaskWorkerPtr {
                    return std::make_shared<silentTask>();
                  },
                  .receive = shard::NewReceiveShardWorker},
                 GetParam());
  for (PairSide* side : {&pair.Source(), &pair.Target()}) {
    ASSERT_TRUE(side->Cluster().databases().Create("db"));
    ASSERT_TRUE(side->Cluster().documents().CreateCollection("db", {{"name", "col"}}));
  }
  // The harness's wait for the leaders leaves the shard to the task.
  ASSERT_TRUE(pair.AwaitShardLeaders("db", "col", 0));
  ASSERT_TRUE(pair.StartShardTasks("db", "col", 0));

  // The worker batches statuses every 5 s; the task's loop looks at least
  // every 30 s.
  const auto reported = [&] {
    for (const auto& e : pair.IncomingReports()) {
      if (e.Database == "db" && e.Collection == "col" && e.ShardIndex == 0 && e.Status.ShardMasterKnown) return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::Eventually(reported, 60s));
  const auto entries = pair.IncomingReports();
  EXPECT_EQ(entries.back().Status.Status.String(), "initial-sync");
  EXPECT_FALSE(entries.back().Status.InSync);
  const auto running = pair.Target().Worker().Tasks().TaskIDs();
  EXPECT_NE(std::find(running.begin(), running.end(), pair.ReceiveTaskID()), running.end());
}

// Applies `op` to documents {"_key": <key>, "v": <v>} of db/col.
void Write(PairSide& side, fakecluster::WriteOp op, const std::vector<std::string>& keys, int v = 0) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < keys.size(); ++i) bodies.push_back("\"v\":" + std::to_string(v));
  std::vector<fakecluster::InputDocument> docs;
  for (size_t i = 0; i < keys.size(); ++i) {
    docs.push_back({.key = keys[i], .rev = {}, .members = {bodies[i]}, .error = {}});
  }
  auto written = side.Cluster().documents().Write("db", "col", op, docs, {});
  ASSERT_TRUE(written);
  for (const auto& w : *written) ASSERT_TRUE(w) << w.error().errorMessage;
}

std::vector<std::string> Keys(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Every document of db/col as stored, revision included, by key.
std::map<std::string, std::string> Contents(PairSide& side) {
  std::map<std::string, std::string> out;
  const auto docs = side.Cluster().documents().Documents("db", "col");
  for (const auto& d : docs.value()) out[d.key] = d.text.View();
  return out;
}

TEST_P(ShardPairSync, TheTargetFollowsTheSourceAndIsInSyncOnlyAfterTheSourceIsReadOnly) {
  ShardPair pair(RealShardTasks(), GetParam());
  for (PairSide* side : {&pair.Source(), &pair.Target()}) {
    ASSERT_TRUE(side->Cluster().databases().Create("db"));
    ASSERT_TRUE(side->Cluster().documents().CreateCollection("db", {{"name", "col"}}));
  }
  Write(pair.Source(), fakecluster::WriteOp::kInsert, Keys("a", 300), 1);
  // The target holds surplus documents and one of the source's keys with
  // other content.
  Write(pair.Target(), fakecluster::WriteOp::kInsert, Keys("b", 20), 9);
  Write(pair.Target(), fakecluster::WriteOp::kInsert, {"a7"}, 9);
  ASSERT_TRUE(pair.StartShardTasks("db", "col", 0));

  const auto converged = [&] { return Contents(pair.Target()) == Contents(pair.Source()); };
  ASSERT_TRUE(testutil::Eventually(converged, 60s));
  EXPECT_EQ(Contents(pair.Target()).size(), 300u);

  // Streaming: writes, replacements, removals, then a truncate.
  Write(pair.Source(), fakecluster::WriteOp::kInsert, Keys("c", 10), 2);
  Write(pair.Source(), fakecluster::WriteOp::kReplace, {"a1", "a2"}, 3);
  Write(pair.Source(), fakecluster::WriteOp::kRemove, {"a3", "a4", "c0"});
  ASSERT_TRUE(testutil::Eventually(converged, 60s));
  EXPECT_EQ(Contents(pair.Target()).count("a3"), 0u);
  ASSERT_TRUE(pair.Source().Cluster().documents().Truncate("db", "col"));
  Write(pair.Source(), fakecluster::WriteOp::kInsert, {"d0"}, 4);
  ASSERT_TRUE(testutil::Eventually(converged, 60s));
  EXPECT_EQ(Contents(pair.Target()).size(), 1u);

  const auto ours = [&] {
    std::vector<syncapi::SynchronizationShardStatusRequestEntry> out;
    for (const auto& e : pair.IncomingReports()) {
      if (e.Database == "db" && e.Collection == "col" && e.ShardIndex == 0) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(
      testutil::Eventually([&] { return !ours().empty() && ours().back().Status.Status.String() == "running"; }, 60s));
  const size_t beforeReadOnly = ours().size();
  for (const auto& e : ours()) EXPECT_FALSE(e.Status.InSync);

  SwitchToReadOnly(pair.Source().Cluster());
  ASSERT_TRUE(testutil::Eventually([&] { return ours().back().Status.InSync; }, 60s));
  EXPECT_GT(ours().size(), beforeReadOnly);
  EXPECT_TRUE(converged());
}

// A member value `levels` deep: objects and arrays by turns.
std::string Nested(int levels) {
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? R"({"k":)" : "[1,";
    close = (i % 2 == 0 ? "}" : "]") + close;
  }
  return open + "\"x\"" + close;
}

// A document exactly as deep as the database takes one crosses, in the
// initial copy and in the log, however the queue and the envelopes wrap
// it.
TEST_P(ShardPairSync, ADocumentAsDeepAsTheDatabaseTakesCrossesInTheCopyAndInTheLog) {
  ShardPair pair(RealShardTasks(), GetParam());
  for (PairSide* side : {&pair.Source(), &pair.Target()}) {
    ASSERT_TRUE(side->Cluster().databases().Create("db"));
    ASSERT_TRUE(side->Cluster().documents().CreateCollection("db", {{"name", "col"}}));
  }
  // The document is one level, its member the other 999.
  const std::string deepest = "\"v\":" + Nested(json::kMaxNestingDepth - 1);
  auto writeDeep = [&](const std::string& key) {
    const std::string body = "{\"_key\":\"" + key + "\"," + deepest + "}";
    // Through the database's own reading of a body: it takes the document.
    auto docs = fakecluster::ParseDocuments(body, true);
    ASSERT_TRUE(docs) << docs.error().errorMessage;
    auto written = pair.Source().Cluster().documents().Write("db", "col", fakecluster::WriteOp::kInsert, *docs, {});
    ASSERT_TRUE(written && written->front()) << key;
  };
  writeDeep("deep-copied");
  Write(pair.Source(), fakecluster::WriteOp::kInsert, Keys("a", 20), 1);
  ASSERT_TRUE(pair.StartShardTasks("db", "col", 0));
  const auto converged = [&] { return Contents(pair.Target()) == Contents(pair.Source()); };
  ASSERT_TRUE(testutil::Eventually(converged, 60s));
  EXPECT_NE(Contents(pair.Target()).at("deep-copied").find(deepest), std::string::npos);

  writeDeep("deep-logged");
  Write(pair.Source(), fakecluster::WriteOp::kInsert, Keys("b", 5), 2);
  ASSERT_TRUE(testutil::Eventually(converged, 60s));
  EXPECT_NE(Contents(pair.Target()).at("deep-logged").find(deepest), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Masters, ReceiveShardPair, ::testing::Values(PairMasters::kFake, PairMasters::kReal),
                         [](const auto& info) { return PairMastersName(info.param); });
INSTANTIATE_TEST_SUITE_P(Masters, ShardPairSync, ::testing::Values(PairMasters::kFake, PairMasters::kReal),
                         [](const auto& info) { return PairMastersName(info.param); });

}  // namespace
}  // namespace corvanesync::shardpair
