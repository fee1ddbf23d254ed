#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "base/trigger/trigger.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;
using fakecluster::Fault;
using fakecluster::Role;
using fakecluster::WriteOp;

const std::string kFaultDB = "shop";
const std::string kFaultCol = "orders";
// The keys the steady load writes over and over.
constexpr int kHotKeys = 12;

// Inserts, replaces and removes the same keys on the source, one write at
// a time at a steady pace, until stopped: key k's n-th write is an insert,
// a replace or a removal in turn, so every write is one the key's state
// allows, and each one's body differs from the one before.
class SteadyLoad {
 public:
  explicit SteadyLoad(fakecluster::Cluster& cluster) {
    thread_ = std::jthread([this, &cluster] {
      for (int n = 0; !stop_.ctx().Done().Signaled(); ++n) {
        const int key = n % kHotKeys;
        const int round = n / kHotKeys;
        const WriteOp op = std::array{WriteOp::kInsert, WriteOp::kReplace, WriteOp::kRemove}[round % 3];
        if (auto st = WriteDocuments(cluster, kFaultDB, kFaultCol, op, "hot-", key, key + 1,
                                     static_cast<size_t>(1 + round % 5));
            !st) {
          error_ = st.error().Message();
          return;
        }
        writes_.store(n + 1);
        // The load's pace, not a wait for a condition.
        (void)trigger::WaitWithContext(stop_.ctx(), 2ms);
      }
    });
  }
  ~SteadyLoad() { Stop(); }

  // Ends the load; the failed write's error, if one failed.
  std::string Stop() {
    stop_.cancel()();
    if (thread_.joinable()) thread_.join();
    return error_;
  }
  int writes() const { return writes_.load(); }
  // Waits until `more` writes follow those made so far.
  bool AwaitMore(int more) {
    const int until = writes() + more;
    return testutil::Eventually([&] { return writes() >= until || stop_.ctx().Done().Signaled(); }, 30s) &&
           writes() >= until;
  }

 private:
  ScopedContext stop_{WithCancel(Background())};
  std::atomic<int> writes_{0};
  std::string error_;  // written by the thread, read after its join
  std::jthread thread_;
};

// A shard pair of the real task kinds whose source meets faults while a
// steady load writes to it; the target must end equal to the source, key
// by key and body by body.
class ShardPairUnderFaults : public ::testing::TestWithParam<PairMasters> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateShardCollection(Source(), kFaultDB, kFaultCol));
    ASSERT_TRUE(CreateShardCollection(Target(), kFaultDB, kFaultCol));
    ASSERT_TRUE(WriteDocuments(Source(), kFaultDB, kFaultCol, WriteOp::kInsert, "doc-", 0, 300, 50));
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

  // Has the next request of the source's DB server whose path starts with
  // `path` (after the database prefix) hang, and waits until one does.
  ::testing::AssertionResult HangNext(const std::string& path) {
    fakecluster::Endpoint& db = SourceDBServer();
    db.InjectFault(Fault::Hang().OnPath("/_db/" + kFaultDB + path).Times(1));
    // The fault is used up once a request hangs on it.
    if (testutil::Eventually([&] { return db.pending_faults() == 0; }, 60s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no request to " << path << " came";
  }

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
  SteadyLoad load(Source());
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  ASSERT_TRUE(AwaitFollowing());
  // Following the log: a tail request hangs; the sender's place is at most
  // the log's last entry now.
  ASSERT_TRUE(HangNext("/_api/wal/tail"));
  auto& log = Source().documents().Log(SourceDBServer().server_id());
  const uint64_t place = log.LastIndex();
  ASSERT_TRUE(load.AwaitMore(3));
  ASSERT_GT(log.LastIndex(), place + 1);
  log.DropAllButNewest();
  Source().journal().Clear();
  ASSERT_TRUE(SourceDBServer().ClearFaults());
  EXPECT_TRUE(AwaitNewBatch()) << "the sender did not start over";
  ASSERT_TRUE(load.AwaitMore(30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
}

TEST_P(ShardPairUnderFaults, RestartsInPlaceMidInitialCopyEndEqual) {
  SteadyLoad load(Source());
  ASSERT_TRUE(load.AwaitMore(10));
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  // Mid-copy: a key exchange hangs; the restarts cut it.
  ASSERT_TRUE(HangNext("/_api/replication/keys"));
  ASSERT_TRUE(Source().coordinator(0).Restart());
  ASSERT_TRUE(load.AwaitMore(10));
  Source().journal().Clear();
  ASSERT_TRUE(SourceDBServer().Restart());
  EXPECT_TRUE(AwaitNewBatch()) << "the sender did not start over";
  ASSERT_TRUE(load.AwaitMore(30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
}

TEST_P(ShardPairUnderFaults, RestartsInPlaceMidLogFollowingEndEqual) {
  SteadyLoad load(Source());
  ASSERT_TRUE(pair_.StartShardTasks(kFaultDB, kFaultCol, 0));
  ASSERT_TRUE(AwaitFollowing());
  // Following the log: a tail request hangs; the restarts cut it.
  ASSERT_TRUE(HangNext("/_api/wal/tail"));
  ASSERT_TRUE(Source().coordinator(0).Restart());
  ASSERT_TRUE(load.AwaitMore(10));
  ASSERT_TRUE(SourceDBServer().Restart());
  ASSERT_TRUE(load.AwaitMore(30));
  EXPECT_EQ(load.Stop(), "");
  EXPECT_TRUE(EndsEqual());
}

INSTANTIATE_TEST_SUITE_P(Masters, ShardPairUnderFaults, ::testing::Values(PairMasters::kFake, PairMasters::kReal),
                         [](const auto& info) { return PairMastersName(info.param); });

}  // namespace
}  // namespace corvanesync::shardpair
