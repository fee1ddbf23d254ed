// The write-ahead-log monitor of a running worker's cluster service against
// a simulated cluster: documents are written while three listeners, one per
// collection, follow the DB server's log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakecluster/fakecluster.h"
#include "pkg/runtime/eventually.h"
#include "services/cluster/cluster.h"

namespace corvanesync::cluster {
namespace {

constexpr int kCollections = 3;
// Not a multiple of three: collection 0 gets 33,334 documents and the other two 33,333 each, which
// is why the expected counts are tallied in `written`.
constexpr int kDocuments = 100'000;
constexpr int kDocumentUpsert = 2300;

// One thread per collection runs Listen and another reads its batches, while the test thread
// writes documents numbered from 0 within each collection. A reader therefore knows which number
// must come next, and a lost, repeated or reordered document shows up as a mismatch.
TEST(LoggerMonitorOnCluster, EveryListenerGetsItsOwnDocumentsInOrderOnce) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = 1;
  opts.jwt_secret = "s3cret";
  auto cluster = fakecluster::Cluster::Start(opts).value();
  auto& store = cluster->documents();
  ASSERT_TRUE(cluster->databases().Create("shop"));
  std::vector<std::string> shards;
  for (int c = 0; c < kCollections; ++c) {
    const std::string name = "c" + std::to_string(c);
    ASSERT_TRUE(store.CreateCollection("shop", {{"name", name}, {"numberOfShards", 1}}));
    // Pushed in collection order, so shards[c] is the one shard of collection c, and the
    // listener's filter compares it with the event's CollectionUID.
    shards.push_back(store.Shards("shop", name).value().at(0).first);
  }
  auto log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
  auto service = Cluster::NewCluster(
                     std::make_shared<WorkerConfig>(cluster->endpoints(), "s3cret", "http://me", DefaultMaxDocumentSize),
                     {.auth = log, .update = log, .loggerEvents = log})
                     .value();
  ScopedContext running(WithCancel(Background()));
  // Declared before `runner`, because the thread assigns to it when Run returns and is joined
  // before it is destroyed.
  Status ran;
  std::jthread runner([&] { ran = service->Run(running.ctx(), true); });
  const std::string id = cluster->server(fakecluster::Role::kDBServer, 0).server_id();
  // GetLoggerMonitor below is given the server's reboot ID, so the test first waits until the
  // service has one for this server.
  ASSERT_TRUE(testutil::Eventually([&] { return service->GetRebootID(id).second; }));
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  auto monitor = service->GetLoggerMonitor(ctx.ctx(), id, "shop", service->GetRebootID(id).first).value();
  LoggerMonitor& m = *monitor;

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
  // Sized once and never grown: Seen holds atomics and cannot be moved, and the readers keep
  // references to its elements.
  std::vector<Seen> seen(kCollections);
  std::vector<std::shared_ptr<LoggerEventBatches>> channels;
  std::vector<Status> results(kCollections);
  // Separate from `running`, so the listeners can be stopped while the service still runs.
  ScopedContext listening(WithCancel(Background()));
  std::vector<std::jthread> listeners, readers;
  for (int c = 0; c < kCollections; ++c) {
    channels.push_back(std::make_shared<LoggerEventBatches>(4));
    const std::string shard = shards[c];
    // `c` and `shard` are captured by value because the thread outlives this pass of the loop.
    listeners.emplace_back([&, c, shard] {
      results[c] = m.Listen(
          listening.ctx(), 42, "0",
          [shard](const LoggerEvent& e) { return e.CollectionUID == shard && e.Type == kDocumentUpsert; },
          channels[c]);
    });
    readers.emplace_back([&, c] {
      Seen& s = seen[c];
      for (;;) {
        // Receives on a context that is not cancelled with the listeners; the reader ends when
        // Receive fails or yields a null batch.
        auto batch = channels[c]->Receive(Background());
        if (!batch || !*batch) return;
        for (const auto& e : (*batch)->Events) {
          const int64_t tick = std::stoll(e.Tick);
          const int n = nlohmann::json::parse(e.Data.View())["n"].get<int>();
          // With next at 6, a second document 5 or an early document 7 fails, as does a tick equal
          // to the last one. Only the first mismatch is kept, since later ones may just follow
          // from it.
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
  // A full round puts 100 documents in each collection. The last starts at 99,900 and has only 100
  // documents, split 34, 33 and 33.
  for (int start = 0; start < kDocuments; start += 300) {
    std::vector<std::vector<std::string>> bodies(kCollections);
    for (int i = start; i < std::min(start + 300, kDocuments); ++i) {
      // A bare JSON member without braces. Document 301, for example, goes to collection 1 as
      // "n":100.
      bodies[i % kCollections].push_back("\"n\":" + std::to_string(i / kCollections));
    }
    for (int c = 0; c < kCollections; ++c) {
      std::vector<fakecluster::InputDocument> docs;
      for (const auto& b : bodies[c]) docs.push_back({.key = {}, .rev = {}, .members = {b}, .error = {}});
      ASSERT_TRUE(store.Write("shop", "c" + std::to_string(c), fakecluster::WriteOp::kInsert, docs, {}));
      written[c] += static_cast<int>(docs.size());
    }
  }
  ASSERT_EQ(written[0] + written[1] + written[2], kDocuments);

  // A failed collection counts as finished, so a mismatch ends the wait at once instead of using
  // up the two minutes.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (int c = 0; c < kCollections; ++c) {
          if (seen[c].next < written[c] && !seen[c].failed) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
  // Cancelling comes first, because clearing the vectors joins the threads. Once both are empty no
  // thread writes `results` or `failure` any more, and they can be read without a lock.
  listening.cancel()();
  listeners.clear();
  readers.clear();
  for (int c = 0; c < kCollections; ++c) {
    SCOPED_TRACE("collection " + std::to_string(c));
    EXPECT_EQ(seen[c].failure, "");
    EXPECT_EQ(seen[c].next, written[c]);
    // Listen must have ended because of the cancellation above and not through an error of its
    // own.
    EXPECT_TRUE(errors::IsContextCanceled(errors::Cause(results[c].error())));
  }
  // `runner` is joined at the end of the scope, so Run has to be told to stop before that.
  running.cancel()();
}

}  // namespace
}  // namespace corvanesync::cluster
