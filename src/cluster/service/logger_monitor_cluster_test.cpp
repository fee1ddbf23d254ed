// The write-ahead-log monitor of a running worker's cluster service against
// a simulated cluster: documents are written while three listeners, one per
// collection, follow the DB server's log; a listener behind what the log
// still holds is stopped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"
#include "cluster/service/cluster.h"
#include "cluster/service/errors.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::cluster {
namespace {

constexpr int kCollections = 3;
constexpr int kDocuments = 100'000;
constexpr int kDocumentUpsert = 2300;

// A simulated cluster with one DB server, database "shop" with one-shard
// collections, and a running worker's cluster service over it.
class LoggerMonitorOnCluster : public ::testing::Test {
 protected:
  // Starts it all, with each DB server's log holding `walMaxBytes`.
  void Start(int collections, size_t walMaxBytes = fakecluster::kDefaultWalMaxBytes) {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 1;
    opts.dbservers = 1;
    opts.jwt_secret = "s3cret";
    opts.wal_max_bytes = walMaxBytes;
    cluster_ = fakecluster::Cluster::Start(opts).value();
    ASSERT_TRUE(cluster_->databases().Create("shop"));
    for (int c = 0; c < collections; ++c) {
      const std::string name = "c" + std::to_string(c);
      ASSERT_TRUE(store().CreateCollection("shop", {{"name", name}, {"numberOfShards", 1}}));
      shards_.push_back(store().Shards("shop", name).value().at(0).first);
    }
    auto log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
    service_ = Cluster::NewCluster(
                   std::make_shared<WorkerConfig>(cluster_->endpoints(), "s3cret", "http://me", DefaultMaxDocumentSize),
                   {.auth = log, .update = log, .loggerEvents = log})
                   .value();
    runner_ = std::jthread([this] { (void)service_->Run(running_.ctx(), true); });
    const std::string id = cluster_->server(fakecluster::Role::kDBServer, 0).server_id();
    ASSERT_TRUE(testutil::Eventually([&] { return service_->GetRebootID(id).second; }));
    monitor_ = service_->GetLoggerMonitor(ctx_.ctx(), id, "shop", service_->GetRebootID(id).first).value();
  }
  void TearDown() override { running_.cancel()(); }

  fakecluster::DocumentStore& store() { return cluster_->documents(); }

  // Documents {"n": i} for i in [from, to) into collection `c`.
  void Write(int c, int from, int to) { WriteTo("shop", "c" + std::to_string(c), from, to); }
  void WriteTo(const std::string& database, const std::string& collection, int from, int to) {
    std::vector<std::string> bodies;
    for (int i = from; i < to; ++i) bodies.push_back("\"n\":" + std::to_string(i));
    std::vector<fakecluster::InputDocument> docs;
    for (const auto& b : bodies) docs.push_back({.key = {}, .rev = {}, .members = {b}, .error = {}});
    ASSERT_TRUE(store().Write(database, collection, fakecluster::WriteOp::kInsert, docs, {}));
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::vector<std::string> shards_;
  ScopedContext running_{WithCancel(Background())};
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(30))};
  std::shared_ptr<Cluster> service_;
  std::jthread runner_;
  std::shared_ptr<LoggerMonitor> monitor_;
};

TEST_F(LoggerMonitorOnCluster, EveryListenerGetsItsOwnDocumentsInOrderOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(kCollections));
  LoggerMonitor& m = *monitor_;

  // Each listener checks, as the batches arrive, that its documents come in
  // the order they were written, each once, and that ticks only rise.
  // The test thread polls `next` and `failed` while the reader writes them;
  // `failure` is read only after the readers have ended.
  struct Seen {
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false;
    int64_t lastTick = 0;
    std::string failure;
  };
  std::vector<Seen> seen(kCollections);
  // All made before the first thread reads them: growing the vector would
  // move them under it.
  std::vector<std::shared_ptr<LoggerEventBatches>> channels;
  for (int c = 0; c < kCollections; ++c) channels.push_back(std::make_shared<LoggerEventBatches>(4));
  std::vector<Status> results(kCollections);
  ScopedContext listening(WithCancel(Background()));
  std::vector<std::jthread> listeners, readers;
  for (int c = 0; c < kCollections; ++c) {
    const std::string shard = shards_[c];
    listeners.emplace_back([&, c, shard] {
      results[c] = m.Listen(
          listening.ctx(), 42, "0",
          [shard](const LoggerEvent& e) { return e.CollectionUID == shard && e.Type == kDocumentUpsert; }, channels[c]);
    });
    readers.emplace_back([&, c] {
      Seen& s = seen[c];
      for (;;) {
        auto batch = channels[c]->Receive(Background());
        if (!batch || !*batch) return;
        for (const auto& e : (*batch)->Events) {
          const int64_t tick = std::stoll(e.Tick);
          const int n = nlohmann::json::parse(e.Data.View())["n"].get<int>();
          if (!s.failed && (tick <= s.lastTick || n != s.next)) {
            s.failure = "document " + std::to_string(n) + " at tick " + e.Tick + ", expected document " +
                        std::to_string(s.next) + " after tick " + std::to_string(s.lastTick);
            s.failed = true;
          }
          s.lastTick = tick;
          s.next = n + 1;
        }
      }
    });
  }

  // Document i goes to collection i % 3 as its number i / 3, 300 per round.
  std::vector<int> written(kCollections);
  for (int start = 0; start < kDocuments; start += 300) {
    for (int c = 0; c < kCollections; ++c) {
      const int n = (std::min(start + 300, kDocuments) - start + kCollections - 1 - c) / kCollections;
      ASSERT_NO_FATAL_FAILURE(Write(c, written[c], written[c] + n));
      written[c] += n;
    }
  }
  ASSERT_EQ(written[0] + written[1] + written[2], kDocuments);

  // Bounded by progress, not by the whole run, which takes as long as the
  // machine's load makes it: a stalled monitor stops delivering.
  ASSERT_TRUE(testutil::EventuallyWhileProgressing(
      [&] {
        for (int c = 0; c < kCollections; ++c) {
          if (seen[c].next < written[c] && !seen[c].failed) return false;
        }
        return true;
      },
      [&] { return seen[0].next + seen[1].next + seen[2].next; }));
  listening.cancel()();
  listeners.clear();
  readers.clear();
  for (int c = 0; c < kCollections; ++c) {
    SCOPED_TRACE("collection " + std::to_string(c));
    EXPECT_EQ(seen[c].failure, "");
    EXPECT_EQ(seen[c].next, written[c]);
    EXPECT_TRUE(errors::IsContextCanceled(errors::Cause(results[c].error())));
  }
}

// The simulated DB server's "x-corvane-replication-lastscanned" is the last
// tick its scan looked at (README.md); a server may as well mean the next
// tick to scan. The monitor moves a listener that got no events to that
// value minus one, which loses nothing under either reading: the document
// at the tick after the scan reaches the listener. (Under the simulation's
// reading alone a listener moved to the value itself would lose nothing
// either.)
TEST_F(LoggerMonitorOnCluster, AnEmptyScanLosesNothingUnderEitherReadingOfLastScanned) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  ASSERT_TRUE(cluster_->databases().Create("other"));
  ASSERT_TRUE(store().CreateCollection("other", {{"name", "o"}, {"numberOfShards", 1}}));
  fakecluster::Endpoint& dbserver = cluster_->server(fakecluster::Role::kDBServer, 0);
  const auto& log = store().Log(dbserver.server_id());
  const std::string shard = shards_[0];
  int n = 0;
  for (const bool nextToScan : {false, true}) {
    SCOPED_TRACE(nextToScan ? "the next tick to scan" : "the last tick scanned");
    const uint64_t position = log.LastIndex();
    ASSERT_NO_FATAL_FAILURE(WriteTo("other", "o", 0, 5));
    const uint64_t scanned = log.LastIndex();
    ASSERT_NO_FATAL_FAILURE(Write(0, n, n + 1));
    ASSERT_EQ(log.LastIndex(), scanned + 1);
    // The first fetch hears that nothing of the database lies up to the
    // document.
    dbserver.InjectFault(
        fakecluster::Fault::Respond(204, "", "")
            .WithHeader("x-corvane-replication-lastscanned", std::to_string(nextToScan ? scanned + 1 : scanned))
            .WithHeader("x-corvane-replication-frompresent", "true")
            .OnPath("/_db/shop/_api/wal/tail")
            .Times(1));

    auto batches = std::make_shared<LoggerEventBatches>(16);
    ScopedContext listening(WithTimeout(Background(), std::chrono::seconds(30)));
    Status result;
    std::jthread listener([&] {
      result = monitor_->Listen(
          listening.ctx(), 42, std::to_string(position),
          [&](const LoggerEvent& e) { return e.CollectionUID == shard && e.Type == kDocumentUpsert; }, batches);
    });
    std::vector<LoggerEvent> got;
    while (got.empty()) {
      auto batch = batches->Receive(listening.ctx());
      if (!batch || !*batch) break;
      got = (*batch)->Events;
    }
    listening.cancel()();
    listener = {};
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Tick, std::to_string(scanned + 1));
    EXPECT_EQ(nlohmann::json::parse(got[0].Data.View())["n"].get<int>(), n);
    ++n;
  }
}

// A listener that asks for a position the DB server's log no longer holds
// (the log dropped its oldest entries to stay within its bound) cannot
// follow on from it: the monitor stops it.
TEST_F(LoggerMonitorOnCluster, AListenerFromAPositionTheLogDroppedIsStoppedWithWALLockExpired) {
  ASSERT_NO_FATAL_FAILURE(Start(1, 64 << 10));
  // Several times the bound.
  ASSERT_NO_FATAL_FAILURE(Write(0, 0, 2000));
  ASSERT_GT(store().Log(cluster_->server(fakecluster::Role::kDBServer, 0).server_id()).Since(0, 1).at(0).index, 1u);
  auto batches = std::make_shared<LoggerEventBatches>(4);
  ScopedContext listening(WithTimeout(Background(), std::chrono::seconds(60)));
  const Status result = monitor_->Listen(
      listening.ctx(), 42, "0", [](const LoggerEvent&) { return true; }, batches);
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsWALLockExpired(result.error())) << result.error().Message();
}

}  // namespace
}  // namespace corvanesync::cluster
