// The write-ahead-log monitor against a simulated DB server: documents are
// written while three listeners, one per collection, follow the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/connection/testing.h"
#include "fakecluster/fakecluster.h"
#include "pkg/corvanedb/replication_client.h"
#include "pkg/runtime/eventually.h"
#include "services/cluster/logger_monitor.h"

namespace corvanesync::cluster {
namespace {

constexpr int kCollections = 3;
constexpr int kDocuments = 100'000;
constexpr int kDocumentUpsert = 2300;

class FixedMode final : public StatusChecker {
 public:
  std::pair<corvanedb::ServerMode, WallTime> ServerMode() const override {
    return {"default", WallTime(std::chrono::hours(1))};
  }
};

class NoTracker final : public pkg::corvanedb::StatusTracker {
 public:
  void Track(const logging::Logger&, const Error&) override {}
  void TrackAndLog(const logging::Logger&, const Error&) override {}
};

TEST(LoggerMonitorOnCluster, EveryListenerGetsItsOwnDocumentsInOrderOnce) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 0;
  opts.dbservers = 1;
  opts.jwt_secret = "s3cret";
  auto cluster = fakecluster::Cluster::Start(opts).value();
  auto& store = cluster->documents();
  ASSERT_TRUE(cluster->databases().Create("shop"));
  std::vector<std::string> shards;
  for (int c = 0; c < kCollections; ++c) {
    const std::string name = "c" + std::to_string(c);
    ASSERT_TRUE(store.CreateCollection("shop", {{"name", name}, {"numberOfShards", 1}}));
    shards.push_back(store.Shards("shop", name).value().at(0).first);
  }
  auto& dbserver = cluster->server(fakecluster::Role::kDBServer, 0);
  auto conn = connection::NewHttpConnection(
                  {.Authentication = connection::NewHeaderAuth("Authorization", cluster->AuthorizationHeader()),
                   .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(dbserver.url())})
                  .value();
  FixedMode mode;
  LoggerMonitor monitor({.log = {},
                         .client = pkg::corvanedb::NewReplication(conn),
                         .clusterClient = &mode,
                         .database = "shop",
                         .chunkSize = 10 * 524288,
                         .dbserverTracker = std::make_shared<NoTracker>(),
                         .clock = &RealClock()});

  // Each listener checks, as the batches arrive, that its documents come in
  // the order they were written, each once, and that ticks only rise.
  struct Seen {
    int next = 0;
    int64_t lastTick = 0;
    std::string failure;
  };
  std::vector<Seen> seen(kCollections);
  std::vector<std::shared_ptr<LoggerEventBatches>> channels;
  std::vector<Status> results(kCollections);
  ScopedContext listening(WithCancel(Background()));
  std::vector<std::jthread> listeners, readers;
  for (int c = 0; c < kCollections; ++c) {
    channels.push_back(std::make_shared<LoggerEventBatches>(4));
    const std::string shard = shards[c];
    listeners.emplace_back([&, c, shard] {
      results[c] = monitor.Listen(
          listening.ctx(), 42, "0",
          [shard](const LoggerEvent& e) { return e.CollectionUID == shard && e.Type == kDocumentUpsert; },
          channels[c]);
    });
    readers.emplace_back([&, c] {
      Seen& s = seen[c];
      for (;;) {
        auto batch = channels[c]->Receive(Background());
        if (!batch || !*batch) return;
        for (const auto& e : (*batch)->Events) {
          const int64_t tick = std::stoll(e.Tick);
          const int n = nlohmann::json::parse(e.Data.View())["n"].get<int>();
          if (s.failure.empty() && (tick <= s.lastTick || n != s.next)) {
            s.failure = "document " + std::to_string(n) + " at tick " + e.Tick + ", expected document " +
                        std::to_string(s.next) + " after tick " + std::to_string(s.lastTick);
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
    std::vector<std::vector<std::string>> bodies(kCollections);
    for (int i = start; i < std::min(start + 300, kDocuments); ++i) {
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

  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (int c = 0; c < kCollections; ++c) {
          if (seen[c].next < written[c] && seen[c].failure.empty()) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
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

}  // namespace
}  // namespace corvanesync::cluster
