// The replication client against the simulated DB servers, reading the
// document store's shards and write-ahead logs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/runtime/thread.h"
#include "cluster/access/key_exchange.h"
#include "driver/v2/shared/errors.h"
#include "fixtures/access_replication.h"

namespace corvanesync::access {
namespace {

using fakecluster::DocumentStore;
using fakecluster::WriteOp;

class ReplicationE2ETest : public testing::DBServerTest {
 protected:
  DocumentStore& store() { return cluster_->documents(); }

  // Creates a one-shard collection and points replication_ at the DB
  // server that leads its shard; returns the shard's ID.
  std::string OneShardCollection(const std::string& name) {
    EXPECT_TRUE(store().CreateCollection("db1", {{"name", name}, {"numberOfShards", 1}}));
    const auto shards = store().Shards("db1", name).value();
    const std::string leader = shards.at(0).second.at(0);
    for (size_t i = 0; i < 2; ++i) {
      auto& server = cluster_->server(fakecluster::Role::kDBServer, i);
      if (server.server_id() != leader) continue;
      leaderName_ = server.name();
      replication_ = NewReplication(
          connection::NewHttpConnection(
              {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
               .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(server.url())})
              .value());
    }
    return shards.at(0).first;
  }

  void Write(const std::string& collection, WriteOp op, const std::string& body) {
    auto docs = fakecluster::ParseDocuments(body, false).value();
    auto results = store().Write("db1", collection, op, docs, {}).value();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().errorMessage;
  }

  std::string leaderName_;
};

std::string Documents(int from, int to) {
  std::string body = "[";
  for (int i = from; i < to; ++i) {
    body += fmt::format(R"({}{{"_key":"k{:05d}","n":{},"s":"text {}"}})", i == from ? "" : ",", i, i, i);
  }
  return body + "]";
}

TEST_F(ReplicationE2ETest, EveryDocumentOfA10000DocumentShardArrivesOnce) {
  constexpr int kDocs = 10'000;
  constexpr int kChunkSize = 3000;
  const std::string shard = OneShardCollection("customers");
  Write("customers", WriteOp::kInsert, Documents(0, kDocs));

  // The batch's extender lives as long as this context, so as long as the test.
  const ScopedContext batchLife(WithCancel(Background()));
  auto batch = replication_
                   ->CreateBatch(batchLife.ctx(), ::corvanesync::corvanedb::Database(nullptr, "db1"), 7,
                                 std::chrono::seconds(30))
                   .value();
  const KeyExchange kx = CreateKeyExchange(CallBound().ctx(), batch, replication_, "db1", shard).value();
  EXPECT_EQ(kx.Count(), kDocs);
  // Writes after the key exchange opened do not reach its snapshot.
  Write("customers", WriteOp::kInsert, Documents(kDocs, kDocs + 5));

  const KeysChunkList chunks = kx.KeyChunks(CallBound().ctx(), kChunkSize).value();
  ASSERT_EQ(chunks.size(), 4u);
  std::map<std::string, int> seen;
  for (size_t c = 0; c < chunks.size(); ++c) {
    const KeyRevPairs pairs = kx.Keys(CallBound().ctx(), kChunkSize, chunks[c].Low, static_cast<int>(c)).value();
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.front()[0], chunks[c].Low);
    EXPECT_EQ(pairs.back()[0], chunks[c].High);
    std::vector<int> indices(pairs.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i);

    int offset = 0;
    int calls = 0;
    for (bool finished = false; !finished; ++calls) {
      auto [piece, st] = kx.DocumentsByOffset(CallBound().ctx(), pairs, kChunkSize, chunks[c].Low, static_cast<int>(c),
                                              indices, offset);
      ASSERT_TRUE(st) << st.error().Message();
      for (size_t i = 0; i < piece.documents.size(); ++i) {
        const auto doc = nlohmann::json::parse(piece.documents[i].View());
        EXPECT_EQ(doc.at("_key"), piece.keyRevPairs[i][0]);
        EXPECT_EQ(doc.at("_rev"), piece.keyRevPairs[i][1]);
        ++seen[doc.at("_key").get<std::string>()];
      }
      offset += static_cast<int>(piece.documents.size());
      finished = piece.finished;
    }
    EXPECT_GT(calls, 1) << "the server's answers are shorter than a chunk, so a chunk takes several calls";
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kDocs));
  for (const auto& [key, times] : seen) ASSERT_EQ(times, 1) << key;
  EXPECT_EQ(seen.begin()->first, "k00000");

  const ShardChecksum before = replication_->GetChecksum(CallBound().ctx(), "db1", shard).value();
  EXPECT_FALSE(before.Checksum.empty());
  Write("customers", WriteOp::kRemove, R"(["k00001"])");
  EXPECT_NE(replication_->GetChecksum(CallBound().ctx(), "db1", shard).value().Checksum, before.Checksum);
  ASSERT_TRUE(batch->Close(CallBound().ctx()));
}

TEST_F(ReplicationE2ETest, ATailFollowsWritesAsTheyHappen) {
  constexpr int kWrites = 300;
  const std::string shard = OneShardCollection("orders");
  const int64_t start = ParseTick(replication_
                                      ->CreateBatch(ctx(), ::corvanesync::corvanedb::Database(nullptr, "db1"), 1,
                                                    std::chrono::seconds(30))
                                      .value()
                                      ->LastTick())
                            .value();

  std::jthread writer = StartThread([&] {
                          for (int i = 0; i < kWrites; ++i) {
                            Write("orders", WriteOp::kInsert, Documents(i, i + 1));
                          }
                          Write("orders", WriteOp::kRemove, R"(["k00000"])");
                        }).value();

  // Follow the tail, a small chunk at a time, until every write is seen.
  std::vector<LoggerEvent> events;
  std::string from = std::to_string(start);
  std::string lastScanned;
  int empty = 0;
  while (events.size() < kWrites + 1) {
    auto got = replication_->WALTail(ctx(), 1, "db1", from, lastScanned, 512);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->fromPresent);
    for (LoggerEvent& e : got->events) events.push_back(std::move(e));
    if (got->events.empty()) ++empty;
    if (!events.empty()) from = events.back().Tick;
    lastScanned = got->checkMore ? std::to_string(got->lastScanned) : "";
    ASSERT_LT(empty, 100'000) << "the tail never caught up";
  }
  writer.join();
  ASSERT_EQ(events.size(), static_cast<size_t>(kWrites + 1));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].CollectionUID, shard);
    EXPECT_EQ(events[i].DatabaseName, "db1");
    if (i > 0) {
      EXPECT_EQ(CompareTick(events[i - 1].Tick, events[i].Tick).value(), 1);
    }
    if (i < kWrites) {
      EXPECT_EQ(events[i].Type, LoggerEventTypeDocument);
      EXPECT_EQ(nlohmann::json::parse(events[i].Data.View()).at("n"), i);
    }
  }
  EXPECT_EQ(events.back().Type, LoggerEventTypeDeletion);
  EXPECT_EQ(nlohmann::json::parse(events.back().Data.View()).at("_key"), "k00000");

  // Nothing new: 204, no events.
  auto idle = replication_->WALTail(ctx(), 1, "db1", events.back().Tick, "", 512);
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_TRUE(idle->events.empty());
  EXPECT_FALSE(idle->checkMore);
  EXPECT_EQ(std::to_string(idle->lastScanned), events.back().Tick);
}

// The log monitor reads again at once only when an answer says more is
// waiting: an answer cut by the chunk size must say so, and the answer
// that reaches the end of the log must not.
TEST_F(ReplicationE2ETest, ATailCutByTheChunkSizeSaysMoreIsWaiting) {
  // More than the simulated server reads of its log at a time.
  constexpr size_t kDocs = 300;
  OneShardCollection("orders");
  const std::string start =
      replication_->CreateBatch(ctx(), ::corvanesync::corvanedb::Database(nullptr, "db1"), 1, std::chrono::seconds(30))
          .value()
          ->LastTick();
  Write("orders", WriteOp::kInsert, Documents(0, kDocs));

  auto whole = replication_->WALTail(ctx(), 1, "db1", start, "", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->events.size(), kDocs);
  EXPECT_FALSE(whole->checkMore);

  std::string from = start;
  std::string lastScanned;
  size_t seen = 0;
  for (int answers = 0; seen < kDocs; ++answers) {
    ASSERT_LT(answers, static_cast<int>(kDocs)) << "the tail never reached the end";
    auto got = replication_->WALTail(ctx(), 1, "db1", from, lastScanned, 200);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_FALSE(got->events.empty());
    ASSERT_LT(got->events.size(), kDocs) << "200 bytes hold a few events, not all";
    seen += got->events.size();
    EXPECT_EQ(got->checkMore, seen < kDocs) << "after " << seen << " events";
    from = got->events.back().Tick;
    lastScanned = std::to_string(got->lastScanned);
  }
}

// A DB server whose write-ahead log holds a few documents' worth.
class SmallLogTest : public ReplicationE2ETest {
 protected:
  void Configure(fakecluster::ClusterOptions& opts) override { opts.wal_max_bytes = 8 << 10; }
};

// The log keeps what fits its bound: a tail from a position whose next
// entries are gone says so and carries nothing; from a position it still
// follows on from, it answers as ever.
TEST_F(SmallLogTest, ATailFromEntriesTheLogDroppedSaysTheyAreNotPresent) {
  OneShardCollection("orders");
  const auto& log = store().Log(store().Shards("db1", "orders").value().at(0).second.at(0));
  const auto tail = [&](uint64_t from) {
    auto got = replication_->WALTail(ctx(), 1, "db1", std::to_string(from), "", 0);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(WALTailResult{});
  };
  const uint64_t start = log.LastIndex();
  Write("orders", WriteOp::kInsert, Documents(0, 10));
  auto all = tail(start);
  EXPECT_TRUE(all.fromPresent);
  EXPECT_EQ(all.events.size(), 10u);

  // Far more than the bound: the first documents' entries are dropped.
  Write("orders", WriteOp::kInsert, Documents(10, 1000));
  auto gone = tail(start);
  EXPECT_FALSE(gone.fromPresent);
  EXPECT_TRUE(gone.events.empty());
  const auto held = log.Since(0);
  ASSERT_FALSE(held.empty());
  ASSERT_GT(held.front().index, start + 1);
  EXPECT_FALSE(tail(held.front().index - 2).fromPresent);

  // Right before the oldest entry held, and at the end: present.
  auto rest = tail(held.front().index - 1);
  EXPECT_TRUE(rest.fromPresent);
  EXPECT_EQ(rest.events.size(), held.size());
  EXPECT_EQ(nlohmann::json::parse(rest.events.back().Data.View()).at("n"), 999);
  auto end = tail(held.back().index);
  EXPECT_TRUE(end.fromPresent);
  EXPECT_TRUE(end.events.empty());
}

// A DB server whose write-ahead log holds a few pages of entries, so that
// a tail from its oldest entry reads several pages.
class PagedLogTest : public ReplicationE2ETest {
 protected:
  void Configure(fakecluster::ClusterOptions& opts) override { opts.wal_max_bytes = 256 << 10; }
};

// While writes make the log drop its oldest entries, a tail from the oldest
// one held either says that position is gone or carries every entry after
// it up to where it says it scanned: entries dropped between the pages it
// reads end the answer early, they never leave a hole in it.
TEST_F(PagedLogTest, ATailReadWhileTheLogDropsEntriesHasNoHole) {
  OneShardCollection("orders");
  const auto& log = store().Log(store().Shards("db1", "orders").value().at(0).second.at(0));
  Write("orders", WriteOp::kInsert, Documents(0, 2000));
  std::string body = "[";
  for (int i = 0; i < 50; ++i) body += fmt::format(R"({}{{"n":{}}})", i == 0 ? "" : ",", i);
  body += "]";
  const auto docs = fakecluster::ParseDocuments(body, false).value();
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) (void)store().Write("db1", "orders", WriteOp::kInsert, docs, {});
  });
  for (int i = 0; i < 50; ++i) {
    const uint64_t from = log.Since(0, 1).at(0).index - 1;
    auto got = replication_->WALTail(CallBound().ctx(), 1, "db1", std::to_string(from), "", 0);
    ASSERT_TRUE(got) << got.error().Message();
    if (!got->fromPresent) {
      EXPECT_TRUE(got->events.empty());
      continue;
    }
    // Every entry of this server's log is one of the database's events.
    uint64_t tick = from;
    for (const LoggerEvent& e : got->events) ASSERT_EQ(e.Tick, std::to_string(++tick)) << "from " << from;
    EXPECT_EQ(got->lastScanned, static_cast<int64_t>(tick));
  }
}

TEST_F(ReplicationE2ETest, UnknownBatchesShardsAndChunksAreRefused) {
  const std::string shard = OneShardCollection("c");
  auto kx = replication_->OpenKeyExchange(ctx(), "db1", shard, "no-such-batch");
  ASSERT_FALSE(kx);
  EXPECT_TRUE(shared::IsNotFound(kx.error()));
  Write("c", WriteOp::kInsert, Documents(0, 3));
  auto batch =
      replication_->CreateBatch(ctx(), ::corvanesync::corvanedb::Database(nullptr, "db1"), 1, std::chrono::seconds(30))
          .value();
  EXPECT_TRUE(shared::IsNotFound(replication_->OpenKeyExchange(ctx(), "db1", "s-none", batch->BatchID()).error()));
  const KeysMetadata meta = replication_->OpenKeyExchange(ctx(), "db1", shard, batch->BatchID()).value();
  auto keys = replication_->Keys(ctx(), "db1", meta.ID, 10, "wrong-low", 0);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Message().substr(0, 15), "CallPut failed:");
  EXPECT_TRUE(shared::IsCorvaneErrorWithCode(keys.error(), 400));
}

}  // namespace
}  // namespace corvanesync::access
