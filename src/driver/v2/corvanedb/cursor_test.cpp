/*
 * Tests queries and cursors against a fake cluster, checking both what the caller gets and which
 * requests were sent. A typical test seeds a collection, runs `kAll` with a chosen batch size,
 * reads or closes the cursor, and then compares the cluster's journal with the expected methods
 * and paths. Failures are produced by injected faults or canned answers, so that error mapping,
 * repeated closes and batch retries can be followed request by request.
 */
#include "driver/v2/corvanedb/cursor.h"

#include <set>

#include <nlohmann/json.hpp>

#include "driver/v2/corvanedb/query.h"
#include "fixtures/driver_v2_cluster.h"

namespace corvanesync::corvanedb {
namespace {

using shared::testing::Corvane;
using Json = nlohmann::json;

// The collection is a bind parameter: `@@col` in the text is filled from the bind variable with
// the key "@col", which `All` sets.
constexpr const char* kAll = "FOR doc IN @@col RETURN doc";

class CursorTest : public testing::ClusterTest {
 protected:
  QueryOptions All(const std::string& collection, int batch_size) {
    QueryOptions o;
    o.BatchSize = batch_size;
    o.BindVars["@col"] = collection;
    return o;
  }
  // The cursor requests sent after the query, as "METHOD path".
  std::vector<std::string> FollowUps() const {
    std::vector<std::string> out;
    for (const auto& e : cluster_->journal().Entries()) {
      // The trailing slash leaves out the POST that opens the cursor, whose path ends in "cursor".
      if (e.path.starts_with("/_db/sales/_api/cursor/")) out.push_back(e.method + " " + e.path);
    }
    return out;
  }
};

TEST_F(CursorTest, ReadsEveryDocumentBatchByBatchThenNoMoreDocumentsAndCloseDeletes) {
  Seed("orders", 25);
  QueryOptions options = All("orders", 10);
  options.Count = true;
  // The opening reply brings 10 of the 25 documents, so reading the rest takes two more POSTs (10
  // and 5). With the DELETE from Close that makes the three follow-ups expected below.
  const std::shared_ptr<Cursor> cursor = db_->Query(ctx(), kAll, &options).value();
  EXPECT_EQ(cursor->Count(), 25);
  std::set<int> seen;
  while (cursor->HasMore()) {
    Json doc;
    const DocumentMeta meta = cursor->ReadDocument(ctx(), doc).value();
    EXPECT_EQ(meta.Key, doc["_key"]);
    EXPECT_EQ(meta.ID, "orders/" + meta.Key);
    EXPECT_FALSE(meta.Rev.empty());
    seen.insert(doc["n"].get<int>());
  }
  // A set drops repeats, so a document delivered twice in place of another would leave fewer than
  // 25 values.
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(*seen.rbegin(), 24);
  EXPECT_EQ(cursor->Statistics().ScannedFull, 25);

  Json doc;
  const Result<DocumentMeta> past = cursor->ReadDocument(ctx(), doc);
  ASSERT_FALSE(past);
  EXPECT_TRUE(shared::IsNoMoreDocuments(past.error()));

  ASSERT_TRUE(cursor->Close());
  const std::vector<std::string> sent = FollowUps();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].starts_with("POST "));
  // No allowRetry, hence no batch number in the path: both fetches look the same.
  EXPECT_EQ(sent[0], sent[1]);
  // Skips the five characters of "POST " to compare the bare cursor path.
  EXPECT_EQ(sent[2], "DELETE " + sent[0].substr(5));
  EXPECT_TRUE(shared::IsNoMoreDocuments(cursor->ReadDocument(ctx(), doc).error()));
  ASSERT_TRUE(cursor->Close());
  // Still three: neither the read after closing nor the second Close sent a request.
  EXPECT_EQ(FollowUps().size(), 3u);
}

TEST_F(CursorTest, TheCollectionTravelsOnlyAsABindParameter) {
  Seed("orders", 3);
  QueryOptions options = All("orders", 0);
  db_->Query(ctx(), kAll, &options).value()->Close().value();
  const Json body = Json::parse(Sent("/_db/sales/_api/cursor").at(0).body);
  EXPECT_EQ(body["query"], kAll);
  EXPECT_EQ(body["bindVars"], Json({{"@col", "orders"}}));

  // A name that would be query text if formatted into it is only a value.
  options.BindVars["@col"] = "orders RETURN 1";
  const auto odd = db_->Query(ctx(), kAll, &options);
  ASSERT_FALSE(odd);
  EXPECT_EQ(Corvane(odd.error()).Code, 404);
  EXPECT_EQ(Corvane(odd.error()).ErrorNum, 1203);

  // The collection name written into the text is refused, unlike the same name given as a bind
  // value.
  const auto literal = db_->Query(ctx(), "FOR doc IN orders RETURN doc", nullptr);
  ASSERT_FALSE(literal);
  EXPECT_EQ(Corvane(literal.error()).Code, 400);
  EXPECT_EQ(Corvane(literal.error()).ErrorNum, 1501);
}

TEST_F(CursorTest, TheBodyHoldsOnlyWhatIsGiven) {
  Seed("orders", 1);
  // The cluster refuses this query, which does not matter here: the request body is recorded all
  // the same.
  ASSERT_FALSE(db_->Query(ctx(), "RETURN 1", nullptr));
  QueryOptions defaults;
  ASSERT_FALSE(db_->Query(ctx(), "RETURN 1", &defaults));
  const auto sent = Sent("/_db/sales/_api/cursor");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{\"query\":\"RETURN 1\"}\n");
  // Default options are not the same as none: the nested "optimizer" record is written even when
  // it is empty.
  EXPECT_EQ(sent[1].body, "{\"options\":{\"optimizer\":{}},\"query\":\"RETURN 1\"}\n");
}

TEST_F(CursorTest, ACursorWithoutIdIsReadWithoutRequestsAndClosedWithoutOne) {
  // Five documents fit into one batch of ten, so the reply has no cursor id and there is nothing
  // to fetch or delete.
  Seed("orders", 5);
  QueryOptions options = All("orders", 10);
  const std::shared_ptr<Cursor> cursor = db_->Query(ctx(), kAll, &options).value();
  int n = 0;
  for (Json doc; cursor->HasMore(); ++n) ASSERT_TRUE(cursor->ReadDocument(ctx(), doc));
  EXPECT_EQ(n, 5);
  Json doc;
  EXPECT_TRUE(shared::IsNoMoreDocuments(cursor->ReadDocument(ctx(), doc).error()));
  ASSERT_TRUE(cursor->Close());
  EXPECT_TRUE(FollowUps().empty());
}

TEST_F(CursorTest, AFailedCloseLeavesTheCursorOpenForAnotherTry) {
  Seed("orders", 15);
  QueryOptions options = All("orders", 10);
  const std::shared_ptr<Cursor> cursor = db_->Query(ctx(), kAll, &options).value();
  // Times(1) limits the fault to the first DELETE, so the second Close reaches the server. The
  // empty body shows that the error's code is taken from the status.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(404, "").Times(1));
  const Status failed = cursor->Close();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Corvane(failed.error()).Code, 404);
  EXPECT_TRUE(Corvane(failed.error()).HasError);
  EXPECT_EQ(Corvane(failed.error()).ErrorMessage, "");
  ASSERT_TRUE(cursor->Close());
  const auto sent = FollowUps();
  ASSERT_EQ(sent.size(), 2u);
  // The same path twice means the cursor id survived the failed close.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_TRUE(sent[0].starts_with("DELETE "));
}

TEST_F(CursorTest, NumberedBatchesAreFetchedAgainByRetryReadBatch) {
  Seed("orders", 25);
  QueryOptions options = All("orders", 10);
  options.Options.AllowRetry = true;
  std::vector<Json> first;
  // The first batch is decoded from the opening reply, so no numbered request has been sent yet.
  const std::shared_ptr<CursorBatch> batches = db_->QueryBatch(ctx(), kAll, &options, JSONTarget(first)).value();
  ASSERT_EQ(first.size(), 10u);

  std::vector<Json> again;
  // Before any further fetch the current batch is number 1, and the retry asks for exactly that.
  ASSERT_TRUE(batches->RetryReadBatch(ctx(), again));
  EXPECT_EQ(again, first);

  const auto entries = cluster_->journal().Entries();
  // Cuts off the batch number, leaving the cursor's own path for the fault and for the journal
  // check at the end.
  const std::string id_path = entries.back().path.substr(0, entries.back().path.rfind('/'));
  EXPECT_EQ(entries.back().path, id_path + "/1");

  // The second batch fails once on its way; the retry asks for it again.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(503, "{}").OnPath(id_path + "/2").Times(1));
  std::vector<Json> second;
  const Status lost = batches->ReadNextBatch(ctx(), second);
  ASSERT_FALSE(lost);
  EXPECT_EQ(Corvane(lost.error()).Code, 503);
  // Works although batch 2 never arrived, because its number was recorded before the failed
  // request went out.
  ASSERT_TRUE(batches->RetryReadBatch(ctx(), second));
  ASSERT_EQ(second.size(), 10u);
  EXPECT_TRUE(batches->HasMoreBatches());

  std::vector<Json> last;
  // The retried reply named batch 3 as the next one, so reading goes on from there instead of
  // repeating batch 2.
  ASSERT_TRUE(batches->ReadNextBatch(ctx(), last));
  EXPECT_EQ(last.size(), 5u);
  std::set<Json> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  all.insert(last.begin(), last.end());
  // 10 + 10 + 5 documents with none in common: a batch delivered twice would make the set smaller.
  EXPECT_EQ(all.size(), 25u);
  EXPECT_FALSE(batches->HasMoreBatches());
  EXPECT_TRUE(shared::IsNoMoreDocuments(batches->ReadNextBatch(ctx(), last).error()));
  ASSERT_TRUE(batches->Close());

  std::vector<std::string> paths;
  for (const auto& e : cluster_->journal().Entries()) {
    if (e.path.starts_with(id_path)) paths.push_back(e.method + " " + e.path.substr(id_path.size()));
  }
  // "/2" appears twice, once for the failed fetch and once for its retry. The read past the end
  // sent nothing, and the DELETE has no suffix because it names the cursor without a batch.
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /1", "POST /2", "POST /2", "POST /3", "DELETE "}));
}

TEST_F(CursorTest, RetryWithoutNumberedBatchesSendsNothing) {
  Seed("orders", 25);
  QueryOptions options = All("orders", 10);
  const std::shared_ptr<CursorBatch> batches = db_->QueryBatch(ctx(), kAll, &options, std::nullopt).value();
  std::vector<Json> docs;
  // The query did not set AllowRetry, so the cursor holds no batch number and fails before
  // building a request.
  const Status st = batches->RetryReadBatch(ctx(), docs);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<shared::InvalidArgumentError>(st.error()), nullptr);
  EXPECT_TRUE(FollowUps().empty());
}

TEST_F(CursorTest, OddRepliesAreReadAsTheySay) {
  // An element that is no document: an empty meta and the value itself.
  Answer("/_db/sales/_api/cursor", 201, R"({"result":[7],"hasMore":false})");
  const std::shared_ptr<Cursor> numbers = db_->Query(ctx(), kAll, nullptr).value();
  int64_t n = 0;
  const DocumentMeta meta = numbers->ReadDocument(ctx(), n).value();
  EXPECT_EQ(n, 7);
  EXPECT_EQ(meta.Key, "");
  EXPECT_EQ(meta.ID, "");

  // A batch that claims more but brings nothing is the end of the input.
  Answer("/_db/sales/_api/cursor", 201, R"({"result":[],"hasMore":true,"id":"9"})");
  // The follow-up claims more as well. ReadDocument fetches once and then reports the end of
  // input, so such a server cannot keep it looping.
  Answer("/_db/sales/_api/cursor/9", 200, R"({"result":[],"hasMore":true,"id":"9"})");
  const std::shared_ptr<Cursor> empty = db_->Query(ctx(), kAll, nullptr).value();
  Json doc;
  const Result<DocumentMeta> eof = empty->ReadDocument(ctx(), doc);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errors::IsEOF(eof.error()));

  // A refused query, unlike a failed fetch or close, keeps the number and message from the body.
  Answer("/_db/sales/_api/cursor", 400, R"({"error":true,"code":400,"errorNum":1501,"errorMessage":"syntax"})");
  const auto refused = db_->Query(ctx(), kAll, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Corvane(refused.error()).ErrorNum, 1501);
  EXPECT_EQ(refused.error().Message(), "syntax");
}

TEST_F(CursorTest, ValidateAndExplain) {
  Seed("orders", 4);
  // Passes with `@@col` unbound, since validation sends no bind values.
  ASSERT_TRUE(db_->ValidateQuery(ctx(), kAll));
  const Status bad = db_->ValidateQuery(ctx(), "FOR doc IN");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Corvane(bad.error()).Code, 400);
  EXPECT_EQ(Sent("/_db/sales/_api/query").at(0).body, "{\"query\":\"FOR doc IN @@col RETURN doc\"}\n");

  const ExplainQueryResult plan = db_->ExplainQuery(ctx(), kAll, {{"@col", "orders"}}, nullptr).value();
  ASSERT_EQ(plan.Plan.Collections.size(), 1u);
  EXPECT_EQ(plan.Plan.Collections[0].Name, "orders");
  EXPECT_EQ(plan.Plan.EstimatedNrItems, 4);
  EXPECT_EQ(plan.Cacheable, true);
  // Compared as parsed JSON, so key order does not matter. Null options add no "options" key.
  EXPECT_EQ(Json::parse(Sent("/_db/sales/_api/explain").at(0).body),
            Json({{"query", kAll}, {"bindVars", {{"@col", "orders"}}}}));
  // Explaining, unlike validating, needs the bind value: with an empty map the same text is
  // refused.
  const auto missing = db_->ExplainQuery(ctx(), kAll, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Corvane(missing.error()).ErrorNum, 1551);
}

}  // namespace
}  // namespace corvanesync::corvanedb
