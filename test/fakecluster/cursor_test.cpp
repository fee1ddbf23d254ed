/*
 * Tests the query, cursor and transaction routes over HTTP against a cluster of two coordinators.
 * The fixture fills the collection "items" with five documents, k0 to k4, and Open reads them in
 * batches of 2, so a full read takes batches of 2, 2 and 1. Time comes from a manual clock that
 * moves only when a test advances it, so expiry does not depend on how long the test runs. The
 * tests count batches and seconds exactly; changing the number of documents or the batch size
 * changes what they expect.
 */
#include "fakecluster/cursors.h"

#include <gtest/gtest.h>

#include "fakecluster/document_store.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Client;

class CursorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 2;
    opts.agents = 0;
    opts.dbservers = 2;
    opts.clock = &clock_;
    cluster_ = Cluster::Start(opts).value();
    // The collection and its documents go straight into the document store, so the setup does not
    // rely on the routes being tested.
    ASSERT_TRUE(cluster_->documents().CreateCollection("_system", {{"name", "items"}}));
    std::string docs = "[";
    for (int i = 0; i < 5; ++i) docs += (i ? "," : "") + Json{{"_key", "k" + std::to_string(i)}}.dump();
    auto parsed = ParseDocuments(docs + "]", false).value();
    ASSERT_TRUE(cluster_->documents().Write("_system", "items", WriteOp::kInsert, parsed, {}));
  }
  // The timeout is spelled out only because the extra headers come after it in the argument list.
  testing::Reply Do(int coordinator, std::string method, std::string_view path, std::string body = {},
                    http::Header header = {}) {
    return client_
        .Send(std::move(method), cluster_->endpoints()[coordinator] + std::string(path),
              cluster_->AuthorizationHeader(), std::move(body), std::chrono::seconds(10), std::move(header))
        .value();
  }
  // A cursor over "items" in batches of 2, made on `coordinator`.
  Json Open(int coordinator, bool allow_retry = false) {
    // Two of the five documents are in the first reply, which leaves two more batches to fetch.
    Json body = {{"query", "FOR d IN @@c RETURN d"}, {"bindVars", {{"@c", "items"}}}, {"batchSize", 2}};
    if (allow_retry) body["options"] = {{"allowRetry", true}};
    testing::Reply r = Do(coordinator, "POST", "/_api/cursor", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }

  // Declared before the cluster, which holds a pointer to it. Members are destroyed in reverse
  // order, so the clock outlives the cluster.
  ManualClock clock_;
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

TEST_F(CursorRoutesTest, OnlyTheQueryFormsOfTheReadmeAreAccepted) {
  // An error_num of 0 marks a query that is accepted and skips the errorNum check. Refusals follow
  // the stages of the route: 1501 for a form the parser does not take, 1551 for a missing bind
  // variable, 1552 for one too many, 1553 for a collection name that is not a string, and 1203 for
  // a collection that does not exist.
  const struct {
    const char* query;
    Json bind_vars;
    int status;
    int error_num;
  } cases[] = {
      {"FOR d IN @@c RETURN d", {{"@c", "items"}}, 201, 0},
      {"  for   doc in @@col\n return doc ", {{"@col", "items"}}, 201, 0},
      {"FOR d IN items RETURN d", Json::object(), 400, 1501},
      {"FOR d IN @@c RETURN x", {{"@c", "items"}}, 400, 1501},
      {"FOR d IN @@c FILTER d.a == 1 RETURN d", {{"@c", "items"}}, 400, 1501},
      {"for d in @@c sort d._key return d", {{"@c", "items"}}, 201, 0},
      {"FOR d IN @@c SORT x._key RETURN d", {{"@c", "items"}}, 400, 1501},
      {"FOR d IN @@c SORT d.name RETURN d", {{"@c", "items"}}, 400, 1501},
      {"RETURN 1", Json::object(), 400, 1501},
      {"FOR d IN @@c RETURN d", Json::object(), 400, 1551},
      {"FOR d IN @@c RETURN d", {{"@c", "items"}, {"x", 1}}, 400, 1552},
      {"FOR d IN @@c RETURN d", {{"@c", 5}}, 400, 1553},
      {"FOR d IN @@c RETURN d", {{"@c", "missing"}}, 404, 1203},
  };
  for (const auto& c : cases) {
    const testing::Reply r = Do(0, "POST", "/_api/cursor", Json{{"query", c.query}, {"bindVars", c.bind_vars}}.dump());
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.error_num != 0) {
      EXPECT_EQ(r.json()["errorNum"], c.error_num) << c.query;
    }
  }
}

TEST_F(CursorRoutesTest, SortByKeyOrdersAcrossShards) {
  // With three shards the documents are spread out, so the store's own order need not be the order
  // of the keys.
  ASSERT_TRUE(cluster_->documents().CreateCollection("_system", {{"name", "spread"}, {"numberOfShards", 3}}));
  std::string docs = "[";
  // The numbers are padded to two digits because keys sort as text: k10 would come before k2, but
  // comes after k02.
  for (int i = 0; i < 20; ++i) docs += (i ? "," : "") + Json{{"_key", fmt::format("k{:02}", i)}}.dump();
  ASSERT_TRUE(cluster_->documents().Write("_system", "spread", WriteOp::kInsert,
                                          ParseDocuments(docs + "]", false).value(), {}));
  const testing::Reply r =
      Do(0, "POST", "/_api/cursor",
         Json{{"query", "FOR d IN @@c SORT d._key RETURN d"}, {"bindVars", {{"@c", "spread"}}}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const Json result = r.json()["result"];
  // The request sets no batchSize, so this also needs a default batch that holds all 20 documents.
  ASSERT_EQ(result.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(result[i]["_key"], fmt::format("k{:02}", i));
}

TEST_F(CursorRoutesTest, ACursorLivesOnTheCoordinatorThatMadeIt) {
  const Json first = Open(0);
  ASSERT_TRUE(first["hasMore"]);
  const std::string path = "/_api/cursor/" + first["id"].get<std::string>();
  const testing::Reply elsewhere = Do(1, "POST", path);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.json()["errorNum"], kErrCursorNotFound);
  // A failed delete through the other coordinator must not touch the cursor, which is why the next
  // request to its owner still gets 200.
  EXPECT_EQ(Do(1, "DELETE", path).status, 404);
  EXPECT_EQ(Do(0, "POST", path).status, 200);
  // The fifth document has not been fetched yet, so the cursor is still open and there is
  // something to delete.
  EXPECT_EQ(Do(0, "DELETE", path).status, 202);
  EXPECT_EQ(Do(0, "POST", path).status, 404);
}

TEST_F(CursorRoutesTest, BatchesAreNumberedAndTheLastOneCanBeFetchedAgain) {
  const Json first = Open(0, true);
  // The reply that opens the cursor counts as batch 1, so the next one is "2". Batch numbers are
  // strings in the replies.
  EXPECT_EQ(first["nextBatchId"], "2");
  const std::string path = "/_api/cursor/" + first["id"].get<std::string>();
  // Batch 1 can be asked for again as long as batch 2 has not been fetched. After that only batch
  // 2 can be repeated, and asking for batch 1 gives 400.
  EXPECT_EQ(Do(0, "POST", path + "/1").json()["result"], first["result"]);
  const Json second = Do(0, "POST", path + "/2").json();
  EXPECT_EQ(second["nextBatchId"], "3");
  EXPECT_EQ(Do(0, "POST", path + "/2").json()["result"], second["result"]);
  EXPECT_EQ(Do(0, "POST", path + "/1").status, 400);
  const Json third = Do(0, "POST", path + "/3").json();
  // Two batches of 2 leave one document of the five. With nothing after it, the reply names no
  // next batch.
  EXPECT_EQ(third["result"].size(), 1u);
  EXPECT_FALSE(third["hasMore"]);
  EXPECT_FALSE(third.contains("nextBatchId"));
}

TEST_F(CursorRoutesTest, AnUnusedCursorExpiresAfterItsTimeToLive) {
  const Json first = Open(0);
  const std::string path = "/_api/cursor/" + first["id"].get<std::string>();
  // No ttl was sent, so the default applies, and these steps place it between 29 and 31 seconds.
  // The fetch after 29 seconds starts the time anew: the 404 comes from the 31 seconds since that
  // fetch and not from the 60 in total.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(Do(0, "POST", path).status, 200);
  // One batch is left, but the cursor has not been used for too long.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Do(0, "POST", path).status, 404);
}

TEST_F(CursorRoutesTest, TheTransactionHeaderMustNameARunningTransaction) {
  // "read" is given as a single name here, while "write" in the last request is a list; both forms
  // are taken.
  const Json begun = Do(0, "POST", "/_api/transaction/begin", R"({"collections":{"read":"items"}})").json();
  const std::string id = begun["result"]["id"];
  const std::string query = R"({"query":"FOR d IN @@c RETURN d","bindVars":{"@c":"items"}})";
  EXPECT_EQ(Do(0, "POST", "/_api/cursor", query, {{"x-corvane-trx-id", id}}).status, 201);
  // The id "1" was never handed out and gets 1655. An id whose transaction has ended is still
  // known and gets 410 after the DELETE below.
  EXPECT_EQ(Do(0, "POST", "/_api/cursor", query, {{"x-corvane-trx-id", "1"}}).json()["errorNum"], 1655);
  EXPECT_EQ(Do(0, "DELETE", "/_api/transaction/" + id).status, 200);
  EXPECT_EQ(Do(0, "POST", "/_api/cursor", query, {{"x-corvane-trx-id", id}}).status, 410);
  // The DELETE has already ended the transaction, so a PUT on it is a conflict.
  EXPECT_EQ(Do(0, "PUT", "/_api/transaction/" + id).status, 409);
  EXPECT_EQ(Do(0, "POST", "/_api/transaction/begin", R"({"collections":{"write":["missing"]}})").status, 404);
}

}  // namespace
}  // namespace corvanesync::fakecluster
