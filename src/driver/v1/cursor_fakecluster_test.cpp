// Queries and their cursors against the simulated cluster over loopback:
// batch walks with numbered batches, the coordinator a cursor is pinned to,
// the bounded delete of Close, and what a cursor does after a lost reply.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "driver/v1/context.h"
#include "driver/v1/cursor.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "fakecluster/document_store.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr const char* kCursorAll = "FOR d IN @@col RETURN d";

class CursorOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 2, .agents = 0, .dbservers = 2}).value();
    auto conn = http::NewConnection({.Endpoints = cluster_->endpoints()});
    ASSERT_TRUE(conn);
    auto authed = (*conn)->SetAuthentication(RawAuthentication(cluster_->AuthorizationHeader()));
    ASSERT_TRUE(authed);
    conn_ = *authed;
    ASSERT_TRUE(cluster_->databases().Create("sales"));
    ASSERT_TRUE(cluster_->documents().CreateCollection("sales", {{"name", "orders"}}));
    std::string body = "[";
    for (int i = 0; i < 5; ++i) body += (i ? "," : "") + nlohmann::json{{"_key", "k" + std::to_string(i)}}.dump();
    body += "]";
    auto docs = fakecluster::ParseDocuments(body + "", false).value();
    ASSERT_TRUE(cluster_->documents().Write("sales", "orders", fakecluster::WriteOp::kInsert, docs, {}));
    db_ = newDatabase("sales", conn_).value();
    cluster_->journal().Clear();
  }

  // A query over "orders" in batches of two.
  std::shared_ptr<Cursor> QueryOrders(Context ctx, bool allowRetry) {
    ctx = WithValue(WithValue(ctx, keyQueryBatchSize, 2), keyQueryAllowRetry, allowRetry);
    auto c = db_->Query(ctx, kCursorAll, {{"@col", "orders"}});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  // The cursor requests after the query, as "endpoint METHOD path".
  std::vector<std::string> FollowUps() const {
    std::vector<std::string> out;
    for (const auto& e : cluster_->journal().Entries()) {
      if (e.path.starts_with("/_db/sales/_api/cursor/")) out.push_back(e.endpoint + " " + e.method + " " + e.path);
    }
    return out;
  }
  std::string Key(const nlohmann::json& doc) { return doc.value("_key", ""); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<database> db_;
};

TEST_F(CursorOnFakeCluster, WalksNumberedBatchesAndRetriesTheLastOne) {
  auto c = QueryOrders(Background(), true);
  ASSERT_TRUE(c);
  std::vector<std::string> keys;
  nlohmann::json doc;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->ReadDocument(Background(), doc));
    keys.push_back(Key(doc));
  }
  // The third read fetched batch 2; reading it again asks for nothing.
  ASSERT_TRUE(c->RetryReadDocument(Background(), doc));
  EXPECT_EQ(Key(doc), keys.back());
  while (c->HasMore()) {
    ASSERT_TRUE(c->ReadDocument(Background(), doc));
    keys.push_back(Key(doc));
  }
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
  const auto follow = FollowUps();
  ASSERT_EQ(follow.size(), 2u);
  EXPECT_TRUE(follow[0].ends_with("/2")) << follow[0];
  EXPECT_TRUE(follow[1].ends_with("/3")) << follow[1];
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(FollowUps().back().find(" DELETE ") != std::string::npos);
}

TEST_F(CursorOnFakeCluster, EveryRequestGoesToTheCoordinatorThatAnswered) {
  for (size_t asked = 0; asked < 2; ++asked) {
    SCOPED_TRACE(asked);
    cluster_->journal().Clear();
    auto c = QueryOrders(WithEndpoint(Background(), cluster_->endpoints()[asked]), false);
    ASSERT_TRUE(c);
    // The caller names the other coordinator; the cursor stays where it is.
    const Context elsewhere = WithEndpoint(Background(), cluster_->endpoints()[1 - asked]);
    nlohmann::json doc;
    int n = 0;
    while (c->HasMore()) {
      ASSERT_TRUE(c->ReadDocument(elsewhere, doc));
      ++n;
    }
    EXPECT_EQ(n, 5);
    ASSERT_TRUE(c->Close());
    const std::string owner = "coordinator-" + std::to_string(asked);
    const auto follow = FollowUps();
    ASSERT_EQ(follow.size(), 3u);
    for (const auto& f : follow) EXPECT_TRUE(f.starts_with(owner + " ")) << f;
  }
}

TEST_F(CursorOnFakeCluster, CloseGivesUpOnACoordinatorThatNeverAnswers) {
  ManualClock clock;
  auto [qctx, qcancel] = WithTimeoutOn(Background(), 24h, clock);
  auto c = QueryOrders(qctx, false);
  ASSERT_TRUE(c);
  // Held, not hung: clearing the faults releases a hung request, which
  // would then delete the cursor before or after the second Close.
  for (size_t i = 0; i < 2; ++i) {
    cluster_->coordinator(i).InjectFault(
        fakecluster::Fault::Delay(std::chrono::hours(1)).OnPath("/_db/sales/_api/cursor/"));
  }
  Result<void> closed = Ok();
  std::thread closer([&] { closed = c->Close(); });
  ASSERT_TRUE(Eventually([&] { return !FollowUps().empty() && clock.PendingTimers(kCursorCloseTimeout) > 0; }));
  clock.Advance(kCursorCloseTimeout);
  closer.join();
  ASSERT_FALSE(closed);
  ASSERT_TRUE(cluster_->ClearAllFaults());
  // Still open: the next Close deletes it.
  ASSERT_TRUE(c->Close());
  qcancel();
}

// Every fetch replaces the cursor's reply while another task closes it
// again and again: a refused delete leaves the cursor open, and the reads
// go on to the last document.
TEST_F(CursorOnFakeCluster, ClosingWhileAnotherTaskReadsIsSafe) {
  std::string body = "[";
  for (int i = 0; i < 200; ++i) body += (i ? "," : "") + nlohmann::json{{"_key", "m" + std::to_string(i)}}.dump();
  auto docs = fakecluster::ParseDocuments(body + "]", false).value();
  ASSERT_TRUE(cluster_->documents().Write("sales", "orders", fakecluster::WriteOp::kInsert, docs, {}));
  auto c = db_->Query(WithValue(Background(), keyQueryBatchSize, 1), kCursorAll, {{"@col", "orders"}});
  ASSERT_TRUE(c) << c.error().Message();
  for (size_t i = 0; i < 2; ++i) {
    cluster_->coordinator(i).InjectFault(
        fakecluster::Fault::Respond(404, R"({"error":true,"code":404,"errorNum":1600,"errorMessage":"no cursor"})")
            .OnPath("/_db/sales/_api/cursor/")
            .OnMethod("DELETE"));
  }
  // Refused once before any read, whatever the tasks' pace; the reads
  // below go on however many more are refused.
  ASSERT_FALSE((*c)->Close());
  std::atomic<bool> reading{true};
  int read = 0;
  std::thread reader([&] {
    nlohmann::json doc;
    while ((*c)->HasMore() && (*c)->ReadDocument(Background(), doc)) ++read;
    reading.store(false);
  });
  do {
    (void)(*c)->Close();
  } while (reading.load());
  reader.join();
  EXPECT_EQ(read, 205);
  ASSERT_TRUE(cluster_->ClearAllFaults());
  EXPECT_TRUE((*c)->Close());
}

TEST_F(CursorOnFakeCluster, ALostReplyWithoutBatchIdsFailsLaterReadsNamingTheBatch) {
  auto c = QueryOrders(Background(), false);
  ASSERT_TRUE(c);
  nlohmann::json doc;
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  // Held, not hung: clearing the faults releases a hung request, which
  // would then delete the cursor before or after the second Close.
  for (size_t i = 0; i < 2; ++i) {
    cluster_->coordinator(i).InjectFault(
        fakecluster::Fault::Delay(std::chrono::hours(1)).OnPath("/_db/sales/_api/cursor/"));
  }
  auto [ctx, cancel] = WithCancel(Background());
  Result<DocumentMeta> lost = DocumentMeta{};
  std::thread reader([&, ctx = ctx] { lost = c->ReadDocument(ctx, doc); });
  // The fetch reached the coordinator; its reply never comes back.
  ASSERT_TRUE(Eventually([&] { return !FollowUps().empty(); }));
  cancel();
  reader.join();
  ASSERT_FALSE(lost);
  ASSERT_TRUE(cluster_->ClearAllFaults());
  for (int i = 0; i < 2; ++i) {
    auto later = c->ReadDocument(Background(), doc);
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().Message().find("batch 2 of cursor"), std::string::npos) << later.error().Message();
  }
}

TEST_F(CursorOnFakeCluster, AFetchThatNeverLeftIsSentAgain) {
  auto c = QueryOrders(Background(), false);
  ASSERT_TRUE(c);
  nlohmann::json doc;
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  for (size_t i = 0; i < 2; ++i) cluster_->coordinator(i).InjectFault(fakecluster::Fault::Refuse());
  ASSERT_FALSE(c->ReadDocument(Background(), doc));
  ASSERT_TRUE(cluster_->ClearAllFaults());
  int n = 2;
  while (c->HasMore()) {
    ASSERT_TRUE(c->ReadDocument(Background(), doc));
    ++n;
  }
  EXPECT_EQ(n, 5);
}

// A reply that says more follows but names no cursor: its documents are
// read, and the next fetch fails before anything is sent, where the path
// without the ID would be another cursor's ("_api/cursor/2") or the route
// that starts queries ("_api/cursor").
TEST_F(CursorOnFakeCluster, AReplyPromisingMoreWithoutACursorIdIsRefusedBeforeSending) {
  struct Case {
    std::string name;
    std::string reply;
    // Whether the reply is the query's own or that of the first fetch.
    bool fromFetch;
    // Whether the refused fetch is a retry's.
    bool retry;
  };
  const Case cases[] = {
      {"first, with a batch ID", R"({"result":[{"_key":"x"}],"hasMore":true,"nextBatchId":"2"})", false, false},
      {"first, without one", R"({"result":[{"_key":"x"}],"hasMore":true})", false, false},
      {"first, empty, retried", R"({"result":[],"hasMore":true,"nextBatchId":"2"})", false, true},
      {"fetched", R"({"result":[{"_key":"x"}],"hasMore":true,"nextBatchId":"3"})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = c.fromFetch ? "/_db/sales/_api/cursor/" : "/_db/sales/_api/cursor";
    for (size_t i = 0; i < 2; ++i) {
      cluster_->coordinator(i).InjectFault(
          fakecluster::Fault::Respond(c.fromFetch ? 200 : 201, c.reply).OnPath(route).OnMethod("POST").Times(1));
    }
    auto cursor = QueryOrders(Background(), true);
    ASSERT_TRUE(cursor);
    nlohmann::json doc;
    if (c.fromFetch) {
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(cursor->ReadDocument(Background(), doc));
    }
    if (!c.retry) {
      ASSERT_TRUE(cursor->ReadDocument(Background(), doc));
      EXPECT_EQ(Key(doc), "x");
    }
    ASSERT_TRUE(cluster_->ClearAllFaults());
    cluster_->journal().Clear();
    EXPECT_TRUE(cursor->HasMore());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = c.retry ? cursor->RetryReadDocument(Background(), doc) : cursor->ReadDocument(Background(), doc);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().Message().find("names no cursor ID"), std::string::npos) << refused.error().Message();
    }
    EXPECT_EQ(cluster_->journal().Entries().size(), 0u);
    // Nothing to delete without an ID.
    ASSERT_TRUE(cursor->Close());
    EXPECT_EQ(cluster_->journal().Entries().size(), 0u);
  }
}

TEST_F(CursorOnFakeCluster, StreamTransactionsCarryTheirIdUntilCommitOrAbort) {
  auto id = db_->BeginTransaction(Background(), {.Read = {"orders"}}, nullptr);
  ASSERT_TRUE(id) << id.error().Message();
  auto status = db_->TransactionStatus(Background(), *id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "running");
  // A query inside the transaction.
  auto c = QueryOrders(WithValue(Background(), keyTransactionID, *id), false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(db_->CommitTransaction(Background(), *id, nullptr));
  EXPECT_EQ(db_->TransactionStatus(Background(), *id)->Status, "committed");
  // An ended transaction refuses further work.
  auto late = db_->Query(WithValue(Background(), keyTransactionID, *id), kCursorAll, {{"@col", "orders"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message().empty(), false);

  auto second = db_->BeginTransaction(Background(), {.Write = {"orders"}}, nullptr);
  ASSERT_TRUE(second);
  ASSERT_TRUE(db_->AbortTransaction(Background(), *second, nullptr));
  EXPECT_EQ(db_->TransactionStatus(Background(), *second)->Status, "aborted");
  auto unknown = db_->AbortTransaction(Background(), "999999", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
}

TEST_F(CursorOnFakeCluster, CollectionsThroughTheDatabase) {
  EXPECT_TRUE(*db_->CollectionExists(Background(), "orders"));
  EXPECT_FALSE(*db_->CollectionExists(Background(), "missing"));
  EXPECT_FALSE(*db_->CollectionExists(Background(), ".."));
  auto orders = db_->Collection(Background(), "orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(*(*orders)->Count(Background()), 5);
  auto list = db_->Collections(Background());
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->empty());

  auto& col = **orders;
  auto props = col.Properties(Background());
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(props->Name, "orders");
  auto shards = col.Shards(Background(), true);
  ASSERT_TRUE(shards) << shards.error().Message();
  EXPECT_FALSE(shards->Shards.empty());
  auto stats = col.Statistics(Background());
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_GT(stats->Figures.Indexes.Count, 0);
  ASSERT_TRUE(col.Load(Background()));
  ASSERT_TRUE(col.Unload(Background()));
  ASSERT_TRUE(col.Truncate(Background()));
  EXPECT_EQ(*col.Count(Background()), 0);
  ASSERT_TRUE(col.Remove(Background()));
  EXPECT_FALSE(*db_->CollectionExists(Background(), "orders"));
}

TEST_F(CursorOnFakeCluster, EngineInfoOfAServerThatDescribesItsEngine) {
  auto engine = db_->EngineInfo(Background());
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ(engine->Type, "rivlet");
  ASSERT_TRUE(engine->Supports.has_value());
  EXPECT_TRUE(engine->Supports->contains("indexes"));
  EXPECT_EQ(cluster_->journal().Entries().back().path, "/_db/sales/_api/engine");
  // A database the server does not know is an error, not a default engine.
  auto unknown = newDatabase("nosuch", conn_).value()->EngineInfo(Background());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsCorvaneErrorWithErrorNum(unknown.error(), {ErrCorvaneDatabaseNotFound}));
}

}  // namespace
}  // namespace corvanesync::driver
