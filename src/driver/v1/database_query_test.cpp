// Queries, cursors and the database-level operations on the wire, through a
// recording connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/v1/context.h"
#include "driver/v1/cursor.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;
using testing::RecordingConnection;

// Each test gets its own recorder and a "sales" database on top of it. The recorder hands out the
// replies queued with Answer in order and keeps the requests sent, so both sides of the exchange
// can be checked.
struct QueryOnRecorder : ::testing::Test {
  std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
  std::shared_ptr<database> db = newDatabase("sales", conn).value();

  // Runs a query answered with `reply` as its first batch. The query's own request is cleared
  // afterwards, so request counts and indexes in the tests start with the cursor's traffic. A
  // failed query is reported as a test failure and comes back as null.
  std::shared_ptr<Cursor> QueryAnswered(const std::string& reply, const Context& ctx = Background()) {
    conn->Answer(201, reply);
    auto c = db->Query(ctx, "FOR d IN @@col RETURN d", {{"@col", "orders"}});
    EXPECT_TRUE(c) << c.error().Message();
    conn->Clear();
    return c ? *c : nullptr;
  }
};

// Bodies are compared as text, so the order of members is tested too: count, batchSize and ttl go
// before "query", the rest into "options", which is written with an empty "optimizer" even when no
// option is set.
TEST_F(QueryOnRecorder, QueryBodyFromTheContextOptions) {
  const Context bg = Background();
  const std::string prefix = R"({"query":"FOR d IN @@col RETURN d","bindVars":{"@col":"orders"},)";
  struct Case {
    std::string name;
    Context ctx;
    std::string body;
  };
  // The profile option holds a bool or an int: true is written as 1, 2 as 2, and false leaves the
  // member out. An empty rule list is dropped as well, but an empty forced value is still sent. A
  // ttl of 1500 ms becomes 1.5, in seconds.
  const Case cases[] = {
      {"none", bg, prefix + R"("options":{"optimizer":{}}})"},
      {"profile true", WithValue(bg, keyQueryProfile, std::variant<bool, int>(true)),
       prefix + R"("options":{"profile":1,"optimizer":{}}})"},
      {"profile false", WithValue(bg, keyQueryProfile, std::variant<bool, int>(false)),
       prefix + R"("options":{"optimizer":{}}})"},
      {"profile 2", WithValue(bg, keyQueryProfile, std::variant<bool, int>(2)),
       prefix + R"("options":{"profile":2,"optimizer":{}}})"},
      {"count and batch size", WithValue(WithValue(bg, keyQueryCount, true), keyQueryBatchSize, 5),
       R"({"count":true,"batchSize":5,"query":"FOR d IN @@col RETURN d","bindVars":{"@col":"orders"},)"
       R"("options":{"optimizer":{}}})"},
      {"ttl", WithValue(bg, keyQueryTTL, Duration(1500ms)),
       R"({"ttl":1.5,"query":"FOR d IN @@col RETURN d","bindVars":{"@col":"orders"},"options":{"optimizer":{}}})"},
      {"empty forced value", WithValue(bg, keyQueryForceMevrinAttributeValue, std::string()),
       prefix + R"("options":{"optimizer":{},"forceMevrinAttributeValue":""}})"},
      {"rules and retry",
       WithValue(WithValue(bg, keyQueryOptimizerRules, std::vector<std::string>{"-all"}), keyQueryAllowRetry, true),
       prefix + R"("options":{"optimizer":{"rules":["-all"]},"allowRetry":true}})"},
      {"empty rules", WithValue(bg, keyQueryOptimizerRules, std::vector<std::string>{}),
       prefix + R"("options":{"optimizer":{}}})"},
      // A request option of the same text is another key.
      {"request option", WithValue(bg, keyDetails, true), prefix + R"("options":{"optimizer":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn->Clear();
    conn->Answer(201, R"({"result":[],"hasMore":false})");
    ASSERT_TRUE(db->Query(c.ctx, "FOR d IN @@col RETURN d", {{"@col", "orders"}}));
    ASSERT_EQ(conn->requests().size(), 1u);
    EXPECT_EQ(conn->requests()[0].method, "POST");
    EXPECT_EQ(conn->requests()[0].path, "_db/sales/_api/cursor");
    EXPECT_EQ(conn->requests()[0].body, c.body);
  }
  // A well-formed result under status 200 is still refused: a new cursor is expected to come with
  // 201, and the error names the code received.
  conn->Answer(200, R"({"result":[]})");
  auto refused = db->Query(bg, "x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Unexpected status code 200");
}

TEST_F(QueryOnRecorder, ReadsTheFirstBatchThenNoMoreDocumentsWithoutARequest) {
  // This reply is complete in itself, with hasMore false and no id, so the three reads and the one
  // past the end must all be served without the server.
  auto c = QueryAnswered(R"({"result":[{"_key":"a","n":1},null,{"_key":"c","_id":"o/c","n":3}],"hasMore":false})");
  nlohmann::json doc;
  auto first = c->ReadDocument(Background(), doc);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "a");
  EXPECT_EQ(doc["n"], 1);
  // A null element empties the target.
  auto second = c->ReadDocument(Background(), doc);
  ASSERT_TRUE(second);
  EXPECT_TRUE(doc.is_null());
  EXPECT_EQ(second->Key, "");
  // Read again: the same document, no request.
  auto again = c->RetryReadDocument(Background(), doc);
  ASSERT_TRUE(again);
  EXPECT_TRUE(doc.is_null());
  auto third = c->ReadDocument(Background(), doc);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ID.String(), "o/c");
  EXPECT_FALSE(c->HasMore());
  auto past = c->ReadDocument(Background(), doc);
  ASSERT_FALSE(past);
  EXPECT_TRUE(IsNoMoreDocuments(past.error()));
  EXPECT_EQ(past.error().Message(), "no more documents");
  EXPECT_TRUE(conn->requests().empty());
  // No "id": closing sends nothing.
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(conn->requests().empty());
}

TEST_F(QueryOnRecorder, WithoutATargetTheReadFailsAndStillAdvances) {
  auto c = QueryAnswered(R"({"result":[{"n":1},{"n":2}],"hasMore":false})");
  // A null target fails the read, yet the position has moved past n 1: the next ReadDocument gives
  // n 2 and does not offer the first document again.
  auto failed = c->ReadDocumentInto(Background(), nullptr);
  ASSERT_FALSE(failed);
  nlohmann::json doc;
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  EXPECT_EQ(doc["n"], 2);
}

TEST_F(QueryOnRecorder, BatchIdsAreFollowedAndAnEmptyBatchIsReadPast) {
  auto c = QueryAnswered(R"({"result":[{"n":1}],"hasMore":true,"id":"77","nextBatchId":"2"})");
  nlohmann::json doc;
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  // Batch 2 is empty, but the server has more: the read fetches batch 3.
  conn->Answer(200, R"({"result":[],"hasMore":true,"id":"77","nextBatchId":"3"})");
  conn->Answer(200, R"({"result":[{"n":2}],"hasMore":false,"id":"77"})");
  ASSERT_TRUE(c->ReadDocument(Background(), doc));
  EXPECT_EQ(doc["n"], 2);
  // One read caused both requests. Each path ends in the nextBatchId of the reply before it: 2
  // from the query's reply, 3 from the empty batch.
  ASSERT_EQ(conn->requests().size(), 2u);
  EXPECT_EQ(conn->requests()[0].method, "POST");
  EXPECT_EQ(conn->requests()[0].path, "_db/sales/_api/cursor/77/2");
  EXPECT_EQ(conn->requests()[0].body, "<none>");
  EXPECT_EQ(conn->requests()[1].path, "_db/sales/_api/cursor/77/3");
  EXPECT_FALSE(c->HasMore());
  auto past = c->ReadDocument(Background(), doc);
  ASSERT_FALSE(past);
  EXPECT_TRUE(IsNoMoreDocuments(past.error()));
  EXPECT_EQ(conn->requests().size(), 2u);
}

TEST_F(QueryOnRecorder, ARetryOnAnEmptyBatchAsksForTheBatchBeingFetchedAgain) {
  auto c = QueryAnswered(R"({"result":[],"hasMore":true,"id":"78","nextBatchId":"2"})");
  nlohmann::json doc;
  // Batch 2 is asked for but not received. The cursor has to keep that id for the retry; moving on
  // to another one would skip whatever batch 2 holds.
  conn->Answer(503, R"({"error":true,"code":503,"errorNum":0})");
  ASSERT_FALSE(c->ReadDocument(Background(), doc));
  // Batch 2 again, empty too; the retry reads on to batch 3.
  conn->Answer(200, R"({"result":[],"hasMore":true,"id":"78","nextBatchId":"3"})");
  conn->Answer(200, R"({"result":[{"n":2}],"hasMore":false,"id":"78"})");
  auto retried = c->RetryReadDocument(Background(), doc);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(doc["n"], 2);
  ASSERT_EQ(conn->requests().size(), 3u);
  EXPECT_EQ(conn->requests()[0].path, "_db/sales/_api/cursor/78/2");
  EXPECT_EQ(conn->requests()[1].path, "_db/sales/_api/cursor/78/2");
  EXPECT_EQ(conn->requests()[2].path, "_db/sales/_api/cursor/78/3");
}

TEST_F(QueryOnRecorder, CloseDeletesOnceAndTriesAgainAfterAFailure) {
  auto c = QueryAnswered(R"({"result":[],"hasMore":true,"id":"5"})");
  // A refused DELETE must not mark the cursor as closed, or the next Close would send nothing and
  // could leave the server's cursor behind.
  conn->Answer(404, R"({"error":true,"code":404,"errorNum":1600,"errorMessage":"cursor not found"})");
  auto failed = c->Close();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsNotFound(failed.error()));
  conn->Answer(202, "{}");
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(c->Close());
  // Three Close calls after the query, two requests: the refused one and the one answered with
  // 202. The third succeeds without asking the server.
  ASSERT_EQ(conn->requests().size(), 2u);
  EXPECT_EQ(conn->requests()[1].method, "DELETE");
  EXPECT_EQ(conn->requests()[1].path, "_db/sales/_api/cursor/5");
}

TEST_F(QueryOnRecorder, StatisticsAndExtraOfTheLatestBatch) {
  auto c = QueryAnswered(
      R"({"result":[],"hasMore":false,"count":9,"extra":{"stats":{"executionTime":0.0015,"scannedFull":4},)"
      R"("profile":{"parsing":0.1}}})");
  EXPECT_EQ(c->Count(), 9);
  // The server gives seconds as a fraction: 0.0015 s is 1.5 ms, or 1,500,000 ns.
  EXPECT_EQ(c->Statistics().ExecutionTime(), Duration(std::chrono::nanoseconds(1'500'000)));
  EXPECT_EQ(c->Statistics().ScannedFull(), 4);
  auto plan = c->Extra().GetPlanRaw();
  ASSERT_TRUE(plan);
  // The reply has no plan, which is success with an empty value and not an error. The profile,
  // which is there, comes back as its JSON text.
  EXPECT_FALSE(plan->has_value());
  auto profile = c->Extra().GetProfileRaw();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->value_or(""), R"({"parsing":0.1})");
}

TEST_F(QueryOnRecorder, DatabaseOperations) {
  // A server that does not know the path has no engine description.
  for (const std::string body :
       {R"({"error":true,"code":404,"errorNum":0})",
        R"({"error":true,"code":404,"errorNum":404,"errorMessage":"unknown path"})", "<html>not found</html>"}) {
    // Three shapes of such a 404: error number 0, error number 404, and a body that is no JSON.
    // Each one must end in success with a fixed type.
    SCOPED_TRACE(body);
    conn->Answer(404, body);
    auto engine = db->EngineInfo(Background());
    ASSERT_TRUE(engine) << engine.error().Message();
    EXPECT_EQ(engine->Type, "rivlet");
    EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/engine");
  }
  // A database the server does not know is not a server without engines.
  conn->Answer(404, R"({"error":true,"code":404,"errorNum":1228,"errorMessage":"database not found"})");
  auto unknown = db->EngineInfo(Background());
  ASSERT_FALSE(unknown);
  // The number 1228 sets this 404 apart from the ones above. It has to reach the caller, who would
  // otherwise take a database that does not exist for a "rivlet" one.
  EXPECT_TRUE(IsCorvaneErrorWithErrorNum(unknown.error(), {1228}));
  EXPECT_EQ(unknown.error().Message(), "database not found");

  conn->Answer(200, R"({"result":{"name":"sales","id":"12","isSystem":false}})");
  auto info = db->Info(WithValue(Background(), keyWaitForSync, true));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID, "12");
  EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/database/current");
  EXPECT_EQ(conn->requests().back().query, "waitForSync=true");

  // A database is dropped through _system: the path starts there, and "sales" appears only as its
  // last element, the name of what is removed.
  ASSERT_TRUE(db->Remove(Background()));
  EXPECT_EQ(conn->requests().back().method, "DELETE");
  EXPECT_EQ(conn->requests().back().path, "_db/_system/_api/database/sales");

  ASSERT_TRUE(db->ValidateQuery(Background(), "RETURN 1"));
  EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/query");
  EXPECT_EQ(conn->requests().back().body, R"({"query":"RETURN 1"})");

  conn->Answer(200, R"([{"name":"r1","flags":{"hidden":true}},{"name":"r2"}])");
  auto rules = db->OptimizerRulesForQueries(Background());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_TRUE((*rules)[0].Flags.Hidden);
  EXPECT_EQ((*rules)[1].Name, "r2");

  conn->Answer(200, R"({"result":[1,2]})");
  // Null options still give a complete body, with size 0, no waiting, null params and empty
  // collections. What comes back is the content of "result", not the reply around it.
  auto trx = db->Transaction(Background(), "function(){}", nullptr);
  ASSERT_TRUE(trx);
  EXPECT_EQ(trx->dump(), "[1,2]");
  EXPECT_EQ(conn->requests().back().body,
            R"({"maxTransactionSize":0,"waitForSync":false,"params":null,"action":"function(){}","collections":{}})");
}

}  // namespace
}  // namespace corvanesync::driver
