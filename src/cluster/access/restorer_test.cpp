/*
 * Runs DefaultRestorer against a simulated cluster and checks both the stored documents and the
 * requests that were sent. The fixture starts a fresh cluster with one collection for each test.
 * Tests write through restorer_, read back through col_, and look into the cluster's journal for
 * the path and query used. A test can also plant a single canned answer to provoke a failure.
 */
#include "cluster/access/restorer.h"

#include <gtest/gtest.h>

#include "cluster/access/errors.h"
#include "driver/v2/connection/authentication.h"
#include "driver/v2/corvanedb/client.h"
#include "fixtures/driver_v2_connection.h"
#include "json/errors.h"

namespace corvanesync::access {
namespace {

json::RawMessage Doc(std::string text) { return json::RawMessage(std::move(text)); }

// Members are destroyed in reverse order, so the collection goes before the cluster it talks to.
class RestorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    // With a single coordinator, its endpoint receives all requests of the test, and a fault
    // planted on it is sure to be met.
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 2;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(cluster_->endpoints()[0])})
                    .value();
    auto db = ::corvanesync::corvanedb::Client::NewClient(conn)->CreateDatabase(ctx(), "sales", nullptr).value();
    col_ = std::make_unique<Collection>(db->CreateCollection(ctx(), "customers", nullptr).value());
  }
  const Context& ctx() { return ctx_.ctx(); }
  // The requests whose path is exactly `path`, in order.
  std::vector<fakecluster::JournalEntry> Sent(const std::string& path) const {
    // The exact match keeps requests to the collection, which create documents, apart from those
    // to one document below it, which replace it.
    return cluster_->journal().Entries([&](const fakecluster::JournalEntry& e) { return e.path == path; });
  }
  // The canned answer is used once; later requests on the path get the server's own answer.
  void Answer(const std::string& path, int status, const std::string& body) {
    cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(status, body).OnPath(path).Times(1));
  }
  // Gives JSON null when the read fails for whatever reason, so a null result alone does not tell
  // a missing document from another error.
  nlohmann::json Read(const std::string& key) {
    nlohmann::json doc;
    auto meta = col_->ReadDocument(ctx(), key, ::corvanesync::corvanedb::newUnmarshalInto(&doc));
    if (!meta) return nullptr;
    return doc;
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  // One deadline of 20 seconds covers the set-up and the test body, so a hanging request ends in
  // an error.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
  std::unique_ptr<Collection> col_;
  DefaultRestorer restorer_;
};

TEST_F(RestorerTest, RestoringAnExistingKeyReplacesItKeepingItsRevision) {
  ASSERT_TRUE(restorer_.RestoreDocument(ctx(), *col_, "a", Doc(R"({"_key":"a","v":1})")));
  ASSERT_TRUE(restorer_.RestoreDocument(ctx(), *col_, "a", Doc(R"({"_key":"a","_rev":"_src-2","v":2})")));
  const nlohmann::json doc = Read("a");
  EXPECT_EQ(doc.at("v"), 2);
  EXPECT_EQ(doc.at("_rev"), "_src-2");
  std::vector<fakecluster::JournalEntry> replaces;
  for (auto& e : Sent("/_db/sales/_api/document/customers/a")) {
    // The path names the document, so other methods on it, such as the read above, are filtered
    // out.
    if (e.method == "PUT") replaces.push_back(e);
  }
  // One replace for two restores: the first created the document, and only the second met an
  // existing key.
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_EQ(replaces[0].query, "ignoreRevs=true&isRestore=true");
}

TEST_F(RestorerTest, OtherCreateFailuresAreReturned) {
  Answer("/_db/sales/_api/document/customers", 503,
         R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not a leader"})");
  const Status st = restorer_.RestoreDocument(ctx(), *col_, "a", Doc(R"({"_key":"a"})"));
  ASSERT_FALSE(st);
  // The original error must still be recognizable after the restorer has wrapped it.
  EXPECT_TRUE(IsServiceUnavailable(st.error()));
  EXPECT_TRUE(Sent("/_db/sales/_api/document/customers/a").empty());  // no replace after it
}

TEST_F(RestorerTest, ABulkWriteOverwritesAndNamesTheRefusedPositionAndKey) {
  ASSERT_TRUE(restorer_.RestoreDocument(ctx(), *col_, "b", Doc(R"({"_key":"b","v":0})")));
  const std::vector<json::RawMessage> docs = {Doc(R"({"_key":"a","v":1})"), Doc(R"({"_key":"b","v":1})"),
                                              Doc(R"({"_key":"bad/key","v":1})"), Doc(R"({"_key":"d","v":1})")};
  // Only the third key is refused, because of its slash. Counted from 0 that is position 2, the
  // number expected in the message.
  const Status st = restorer_.RestoreDocuments(ctx(), *col_, {"a", "b", "bad/key", "d"}, docs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to write document 2 \"bad/key\": ")) << st.error().Message();
  EXPECT_EQ(Read("b").at("v"), 1);  // overwritten in the same request
  const auto sent = Sent("/_db/sales/_api/document/customers");
  ASSERT_FALSE(sent.empty());
  // The last entry is the bulk request; the single create of "b" went to the same path before it.
  EXPECT_EQ(sent.back().query, "ignoreRevs=true&isRestore=true&overwrite=true");

  // Repeating the call without the refused document succeeds, although the first attempt already
  // wrote "a".
  ASSERT_TRUE(restorer_.RestoreDocuments(ctx(), *col_, {"a", "d"}, {docs[0], docs[3]}));
}

// A document deeper than the database takes fails alone, by its key;
// however deep, it is no trouble on the way there.
TEST_F(RestorerTest, ADocumentTooDeepForTheDatabaseIsNamedAndTheOthersAreWritten) {
  const int levels = json::kMaxNestingDepth;  // with the document around it, one too many
  const std::string tooDeep = std::string(levels, '[') + std::string(levels, ']');
  const std::vector<json::RawMessage> docs = {Doc(R"({"_key":"a"})"), Doc(R"({"_key":"deep","v":)" + tooDeep + "}"),
                                              Doc(R"({"_key":"c"})")};
  const Status st = restorer_.RestoreDocuments(ctx(), *col_, {"a", "deep", "c"}, docs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to write document 1 \"deep\": ")) << st.error().Message();
  EXPECT_FALSE(Read("a").is_null());
  EXPECT_TRUE(Read("deep").is_null());
  // "c" comes after the refused document and is stored all the same: one request carries all
  // three, and the failure only stops the reading of results.
  EXPECT_FALSE(Read("c").is_null());
}

TEST_F(RestorerTest, RemovingMissingKeysSucceeds) {
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(restorer_.RestoreDocument(ctx(), *col_, key, Doc(fmt::format(R"({{"_key":"{}"}})", key))));
  }
  // The missing key sits in the middle, so the removal of "c" shows that it does not end the work.
  // "b" was not listed and must stay.
  ASSERT_TRUE(restorer_.RemoveDocuments(ctx(), *col_, {"a", "missing", "c"}));
  EXPECT_TRUE(Read("a").is_null());
  EXPECT_FALSE(Read("b").is_null());
  EXPECT_TRUE(Read("c").is_null());
  ASSERT_TRUE(restorer_.RemoveDocument(ctx(), *col_, "missing"));
  ASSERT_TRUE(restorer_.RemoveDocument(ctx(), *col_, "b"));
  EXPECT_TRUE(Read("b").is_null());

  // All earlier documents are gone by now, so "z" gives the truncation something to remove.
  ASSERT_TRUE(restorer_.RestoreDocument(ctx(), *col_, "z", Doc(R"({"_key":"z"})")));
  ASSERT_TRUE(restorer_.Truncate(ctx(), *col_));
  EXPECT_EQ(col_->Count(ctx()).value(), 0);
}

}  // namespace
}  // namespace corvanesync::access
