#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "fixtures/fault_scale.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"
#include "shardpair/steady_load.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;
using fakecluster::Fault;
using fakecluster::Role;
using fakecluster::WriteOp;

const std::string kFaultDB = "shop";
const std::string kFaultCol = "orders";
// A shard pair of the real task kinds whose source meets faults while a
// steady load writes to it; the target must end equal to the source, key
// by key and body by body. CI runs them small; test/faults/run-larger runs
// them with more documents and a longer load (fixtures/fault_scale.h).
class ShardPairUnderFaults : public ::testing::TestWithParam<PairMasters> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateShardCollection(Source(), kFaultDB, kFaultCol));
    ASSERT_TRUE(CreateShardCollection(Target(), kFaultDB, kFaultCol));
    ASSERT_TRUE(
        WriteDocuments(Source(), kFaultDB, kFaultCol, WriteOp::kInsert, "doc-", 0, testutil::FaultDocuments(300), 50));
    // An older, partly different copy on the target, so that the initial
    // copy compares keys. Both clusters count revisions from the same
    // start: the extra documents go first, so that no key has the same
    // revision on both sides with another body.
    ASSERT_TRUE(WriteDocuments(Target(), kFaultDB, kFaultCol, WriteOp::kInsert, "extra-", 0, 20, 10));
    ASSERT_TRUE(WriteDocuments(Target(), kFaultDB, kFaultCol, WriteOp::kInsert, "doc-", 0, 40, 10));
    ASSERT_TRUE(pair_.AwaitShardLeaders(kFaultDB, kFaultCol, 0));
  }

  fakecluster::Cluster& Source() { return pair_.Source().Cluster(); }
  fakecluster::Cluster& Target() { return pair_.Target().Cluster(); }
  fakecluster::Endpoint& SourceDBServer() { return Source().server(Role::kDBServer, 0); }

  // Key -> document (its members, "_rev" among them).
  static std::map<std::string, nlohmann::json> Bodies(fakecluster::Cluster& cluster) {
    std::map<std::string, nlohmann::json> out;
    auto docs = cluster.documents().Documents(kFaultDB, kFaultCol);
    if (!docs) return out;
    for (const auto& d : *docs) out[d.key] = nlohmann::json::parse(d.text.View(), nullptr, false);
    return out;
  }

  // The target's documents equal the source's, key by key and body by body
  // (bounded wait); on failure, how many differ.
  ::testing::AssertionResult EndsEqual(Duration bound = 60s) {
    std::map<std::string, nlohmann::json> source;
    std::map<std::string, nlohmann::json> target;
    if (testutil::Eventually(
            [&] {
              source = Bodies(Source());
              target = Bodies(Target());
              return source == target;
            },
            bound)) {
      return ::testing::AssertionSuccess();
    }
    int differ = 0;
    for (const auto& [k, body] : source) differ += !target.contains(k) || target.at(k) != body;
    for (const auto& [k, body] : target) differ += !source.contains(k);
    return ::testing::AssertionFailure() << "source " << source.size() << " documents, target " << target.size() << ", "
                                         << differ << " keys differ";
  }

  // The figures of the run, for the test's report.
  void Figures(const SteadyLoad& load) {
    RecordProperty("documents", std::to_string(Bodies(Source()).size()));
    RecordProperty("writes", std::to_string(load.writes()));
  }

  // Has the next request of the source's DB server whose path starts with
  // `path` (after the database prefix) hang, and waits until one does.
  ::testing::AssertionResult HangNext(const std::string& path) {
    fakecluster::Endpoint& db = SourceDBServer();
    db.InjectFault(Fault::Hang().OnPath("/_db/" + kFaultDB + path).Times(1));
    // The fault is used up once a request hangs on it.
    if (testutil::Eventually([&] { return db.pending_faults() == 0; }, 60s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no request to " << path << " came";
  }

  // Waits until `load` made `more` writes (at the CI size; a larger run
  // scales them) after those made so far.
  static bool LoadGoesOn(SteadyLoad& load, int more) { return load.AwaitMore(testutil::FaultLoad(more)); }

  // Waits until the receiving side reports the shard running: the initial
  // copy is done and the log is followed.
  bool AwaitFollowing() {
    return testutil::Eventually(
        [&] {
          const auto in = pair_.IncomingReports();
          return !in.empty() && in.back().Status.Status == syncapi::SyncStatusRunning;
        },
        60s);
  }

  // Waits for a batch the source's DB server made since the journal was
  // cleared: the sender (re)started its initial copy.
  bool AwaitNewBatch() {
    return testutil::Eventually(
        [&] {
          return !Source()
                      .journal()
                      .Entries([](const fakecluster::JournalEntry& e) {
                        return e.endpoint == "dbserver-0" && e.method == "POST" &&
                               e.path.ends_with("/_api/replication/batch");
                      })
                      .empty();
        },
        60s);
  }

  ShardPair pair_{RealShardTasks(), GetParam()};
};

TEST_P(ShardPairUnderFaults, AShardThatLostItsPlaceInTheLogStartsOverAndEndsEqual) {
  SteadyLoad load(Source(), kFaultDB, kFaultCol);
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  ASSERT_TRUE(AwaitFollowing());
  // Following the log: a tail request hangs; the sender's place is at most
  // the log's last entry now.
  ASSERT_TRUE(HangNext("/_api/wal/tail"));
  auto& log = Source().documents().Log(SourceDBServer().server_id());
  const uint64_t place = log.LastIndex();
  ASSERT_TRUE(LoadGoesOn(load, 3));
  ASSERT_GT(log.LastIndex(), place + 1);
  log.DropAllButNewest();
  Source().journal().Clear();
  ASSERT_TRUE(SourceDBServer().ClearFaults());
  EXPECT_TRUE(AwaitNewBatch()) << "the sender did not start over";
  ASSERT_TRUE(LoadGoesOn(load, 30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
  Figures(load);
}

TEST_P(ShardPairUnderFaults, RestartsInPlaceMidInitialCopyEndEqual) {
  SteadyLoad load(Source(), kFaultDB, kFaultCol);
  ASSERT_TRUE(LoadGoesOn(load, 10));
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  // Mid-copy: a key exchange hangs; the restarts cut it.
  ASSERT_TRUE(HangNext("/_api/replication/keys"));
  ASSERT_TRUE(Source().coordinator(0).Restart());
  ASSERT_TRUE(LoadGoesOn(load, 10));
  Source().journal().Clear();
  ASSERT_TRUE(SourceDBServer().Restart());
  EXPECT_TRUE(AwaitNewBatch()) << "the sender did not start over";
  ASSERT_TRUE(LoadGoesOn(load, 30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
  Figures(load);
}

TEST_P(ShardPairUnderFaults, RestartsInPlaceMidLogFollowingEndEqual) {
  SteadyLoad load(Source(), kFaultDB, kFaultCol);
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  ASSERT_TRUE(AwaitFollowing());
  // Following the log: a tail request hangs; the restarts cut it.
  ASSERT_TRUE(HangNext("/_api/wal/tail"));
  ASSERT_TRUE(Source().coordinator(0).Restart());
  ASSERT_TRUE(LoadGoesOn(load, 10));
  ASSERT_TRUE(SourceDBServer().Restart());
  ASSERT_TRUE(LoadGoesOn(load, 30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
  Figures(load);
}

INSTANTIATE_TEST_SUITE_P(Masters, ShardPairUnderFaults, ::testing::Values(PairMasters::kFake, PairMasters::kReal),
                         [](const auto& info) { return PairMastersName(info.param); });

}  // namespace
}  // namespace corvanesync::shardpair
