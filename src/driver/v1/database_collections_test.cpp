// Collections, analyzers and stream transactions of a database on the wire,
// through a recording connection.
#include <gtest/gtest.h>

#include "driver/v1/analyzer.h"
#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;
using testing::RecordingConnection;

// Checks what the database's collection, analyzer and stream transaction calls send and return,
// without a server. The fixture gives each test a fresh recording connection and a database named
// "sales" on it, so its own paths begin with _db/sales. A test queues a reply with Answer, makes a
// call, then compares the last recorded request and the returned value. Calls made with no reply
// queued get a default answer that counts as success.
struct DatabaseOnRecorder : ::testing::Test {
  std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
  std::shared_ptr<database> db = newDatabase("sales", conn).value();
};

// Covers the three outcomes of CollectionExists: true, false and an error. The error number in the
// body can decide the outcome as well as the status, so each row sets both status and body.
TEST_F(DatabaseOnRecorder, ExistenceTestTable) {
  struct Case {
    int status;
    std::string body;
    bool exists;
    bool error;
  };
  const Case cases[] = {
      {200, "{}", true, false},
      {404, R"({"error":true,"code":404,"errorNum":1203})", false, false},
      // A not-found error number wins over the status.
      {400, R"({"error":true,"code":400,"errorNum":1203})", false, false},
      {403, R"({"error":true,"code":403,"errorNum":11})", false, true},
      {418, "{}", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    conn->Answer(c.status, c.body);
    // The slash in the name must arrive as %2F; sent as it is, it would split the name into two
    // path segments.
    auto got = db->CollectionExists(Background(), "a/b");
    EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/collection/a%2Fb");
    // The negated result is true when the call failed. The value is read just in the other case,
    // since a failed result holds none.
    EXPECT_EQ(!got, c.error);
    if (got) {
      EXPECT_EQ(*got, c.exists);
    }
  }
  // A body without error members leaves the status as the only thing to report, which fixes the
  // message text.
  conn->Answer(418, "{}");
  auto teapot = db->CollectionExists(Background(), "x");
  ASSERT_FALSE(teapot);
  EXPECT_EQ(teapot.error().Message(), "Unexpected status code 418");
}

// Empty names and IDs must be refused on the client, because a path with an empty last segment
// would name no single item.
TEST_F(DatabaseOnRecorder, EmptyNamesAndIdsSendNothing) {
  auto exists = db->CollectionExists(Background(), "");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsInvalidArgument(exists.error()));
  EXPECT_FALSE(db->Collection(Background(), ""));
  EXPECT_FALSE(db->Analyzer(Background(), ""));
  auto abort = db->AbortTransaction(Background(), "", nullptr);
  ASSERT_FALSE(abort);
  EXPECT_TRUE(IsInvalidArgument(abort.error()));
  EXPECT_FALSE(db->CommitTransaction(Background(), "", nullptr));
  EXPECT_FALSE(db->TransactionStatus(Background(), ""));
  // Looked at once after the six calls, so a request from any of them fails the test.
  EXPECT_TRUE(conn->requests().empty());
  // A dot name is sent escaped, never resolved.
  ASSERT_TRUE(db->CollectionExists(Background(), ".."));
  EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/collection/%2E%2E");
}

// The unsorted reply b, a, c shows that the list keeps the server's order.
TEST_F(DatabaseOnRecorder, CollectionsInReplyOrderAndAnEmptyNameFailsTheList) {
  conn->Answer(200, R"({"result":[{"name":"b"},{"name":"a"},{"name":"c"}]})");
  auto list = db->Collections(Background());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  // The valid entry "b" comes first, yet no partial list is returned: the empty second name fails
  // the call.
  conn->Answer(200, R"({"result":[{"name":"b"},{"name":""}]})");
  auto bad = db->Collections(Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "name is empty");
}

// Each row pairs options with the exact body they must give. "none" passes a null pointer and
// "zero" passes a replication factor of 0, which is left out, so both end in the same body.
TEST_F(DatabaseOnRecorder, CreateCollectionBodies) {
  struct Case {
    std::string name;
    std::optional<CreateCollectionOptions> options;
    std::string body;
  };
  const Case cases[] = {
      {"none", std::nullopt, R"({"name":"c"})"},
      {"tethra", CreateCollectionOptions{.ReplicationFactor = {-1}}, R"({"replicationFactor":"tethra","name":"c"})"},
      {"zero", CreateCollectionOptions{.ReplicationFactor = {0}}, R"({"name":"c"})"},
      {"user keys", CreateCollectionOptions{.KeyOptions = corvanedb::CollectionKeyOptions{.AllowUserKeys = true}},
       R"({"keyOptions":{"allowUserKeys":true},"name":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CreateCollection changes the options it is given, so each row hands over its own copy and
    // the const table stays as it is.
    auto options = c.options;
    auto created =
        db->CreateCollection(WithValue(Background(), keyWaitForSync, true), "c", options ? &*options : nullptr);
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->Name(), "c");
    const auto& r = conn->requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "_db/sales/_api/collection");
    EXPECT_EQ(r.query, "waitForSync=true");
    EXPECT_EQ(r.body, c.body);
    if (options && options->KeyOptions) {
      // Shows the effect of Init on the caller's object: the row set AllowUserKeys, and
      // AllowUserKeysPtr now holds true.
      EXPECT_EQ(options->KeyOptions->AllowUserKeysPtr, std::optional<bool>(true));
    }
  }
  // Just 200 is accepted for a new collection, so even a success code such as 201 fails.
  conn->Answer(201, "{}");
  EXPECT_FALSE(db->CreateCollection(Background(), "c", nullptr));
}

// Creates, finds, lists and removes analyzers in turn. The removals use the handles from the list,
// so the order of the listed names and the index column must be changed together.
TEST_F(DatabaseOnRecorder, AnalyzersAndTheirRemoval) {
  // The reply carries the full name while the request sends the short one; the handle has to
  // report the reply's.
  conn->Answer(201, R"({"name":"sales::text_en","type":"text","properties":{"locale":"en"}})");
  CorvaneSearchAnalyzerDefinition textEn;
  textEn.Name = "text_en";
  textEn.Type = "text";
  auto created = db->EnsureAnalyzer(Background(), textEn);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->first);
  EXPECT_EQ(created->second->UniqueName(), "sales::text_en");
  EXPECT_EQ(created->second->Name(), "text_en");
  EXPECT_EQ(created->second->Properties().Locale, "en");
  // The definition is sent whole: its error members go out at their zero values, and unset
  // stopwords are written as null, not left out.
  EXPECT_EQ(conn->requests().back().body, R"({"name":"text_en","type":"text","properties":{"stopwords":null},)"
                                          R"("error":false,"code":0,"errorNum":0,"errorMessage":""})");
  conn->Answer(200, R"({"name":"sales::text_en","type":"text"})");
  auto found = db->EnsureAnalyzer(Background(), textEn);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->first);

  // Listed from "sales", the built-in analyzers of "_system" and one of
  // its own, and one without a database part.
  conn->Answer(200, R"({"result":[{"name":"_system::text_en"},{"name":"sales::text_en"},{"name":"identity"}]})");
  auto list = db->Analyzers(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  struct Case {
    size_t index;
    bool force;
    std::string path;
    std::string body;
  };
  // The path must follow the database part of each name: index 0 goes to _system although it was
  // listed from "sales", and index 2 has no such part and stays in "sales". Without force the body
  // is {}.
  const Case removals[] = {
      {0, false, "_db/_system/_api/analyzer/text_en", "{}"},
      {1, true, "_db/sales/_api/analyzer/text_en", R"({"force":true})"},
      {2, false, "_db/sales/_api/analyzer/identity", "{}"},
  };
  for (const Case& c : removals) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE((*list)[c.index]->Remove(Background(), c.force));
    EXPECT_EQ(conn->requests().back().method, "DELETE");
    EXPECT_EQ(conn->requests().back().path, c.path);
    EXPECT_EQ(conn->requests().back().body, c.body);
  }
}

// Follows begin, status, commit and abort. The method is checked as well as the path, because
// commit and abort share a path and differ by method.
TEST_F(DatabaseOnRecorder, StreamTransactionRequests) {
  conn->Answer(201, R"({"result":{"id":"t7","status":"running"}})");
  // Chosen with a fraction: 1500 ms must reach the body as 1.5, not as 1 or 2.
  const BeginTransactionOptions options{.LockTimeout = 1500ms};
  auto id = db->BeginTransaction(Background(), {.Write = {"orders"}}, &options);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "t7");
  EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/transaction/begin");
  // Options at false or zero are left out, and so are the empty read and exclusive lists.
  EXPECT_EQ(conn->requests().back().body, R"({"lockTimeout":1.5,"collections":{"write":["orders"]}})");
  conn->Answer(201, R"({"result":{"id":"t8"}})");
  ASSERT_TRUE(db->BeginTransaction(Background(), {}, nullptr));
  // With no options and no collections, the "collections" member must still be there as an empty
  // object.
  EXPECT_EQ(conn->requests().back().body, R"({"collections":{}})");

  // The key is spelled "Status" here, with a capital, and must still fill the record's Status
  // field.
  conn->Answer(200, R"({"result":{"id":"t7","Status":"running"}})");
  auto status = db->TransactionStatus(Background(), "t7");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "running");
  ASSERT_TRUE(db->CommitTransaction(Background(), "t7", nullptr));
  EXPECT_EQ(conn->requests().back().method, "PUT");
  // A slash in an ID is escaped just as in a name, so the ID stays one path segment.
  ASSERT_TRUE(db->AbortTransaction(Background(), "t/7", nullptr));
  EXPECT_EQ(conn->requests().back().method, "DELETE");
  EXPECT_EQ(conn->requests().back().path, "_db/sales/_api/transaction/t%2F7");
}

}  // namespace
}  // namespace corvanesync::driver
