// A connection built for the binary document format against the simulated
// cluster over loopback: request bodies go out as binary values, replies
// come back as binary values, and documents, queries and cursors work as
// they do over JSON.
#include <gtest/gtest.h>

#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/cursor.h"
#include "driver/v1/http/connection.h"
#include "driver/v1/http/quobin_response.h"
#include "driver/v1/query_types.h"
#include "fakecluster/fakecluster.h"
#include "json/record.h"

namespace corvanesync::driver {
namespace {

struct QBinOrder {
  std::string Key;
  int64_t Count = 0;
  double Price = 0;
  std::vector<std::string> Tags;
};
// Maps the members to the attribute names in the document; `Key` travels as "_key", the document's
// own key.
CS_RECORD(QBinOrder, CS_FIELD(Key, "_key"), CS_FIELD(Count, "count"), CS_FIELD(Price, "price"), CS_FIELD(Tags, "tags"))

class QuobinOnCluster : public ::testing::Test {
 protected:
  // Creates the database and the collection directly in the simulated cluster, so the tests send
  // only document and query requests through the driver.
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1, .agents = 0, .dbservers = 2}).value();
    auto conn = http::NewConnection({.Endpoints = cluster_->endpoints(), .ContentType = ContentTypeQuobin});
    ASSERT_TRUE(conn) << conn.error().Message();
    // Replaces the plain connection with the authenticated one before the database and collection
    // handles are made from it.
    conn_ = (*conn)->SetAuthentication(RawAuthentication(cluster_->AuthorizationHeader())).value();
    ASSERT_TRUE(cluster_->databases().Create("sales"));
    ASSERT_TRUE(cluster_->documents().CreateCollection("sales", {{"name", "orders"}}));
    db_ = newDatabase("sales", conn_).value();
    col_ = newCollection("orders", db_).value();
    // Drops what the set-up left in the journal, so a test finds only its own requests there.
    cluster_->journal().Clear();
  }

  // Returns an empty entry when nothing was recorded, so the checks that follow fail by comparison
  // instead of reading past an empty list.
  fakecluster::JournalEntry Last() const {
    auto all = cluster_->journal().Entries();
    return all.empty() ? fakecluster::JournalEntry{} : all.back();
  }

  // Declared first and so destroyed last, after the connection and the handles that talk to it.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<database> db_;
  std::shared_ptr<collection> col_;
};

TEST_F(QuobinOnCluster, WritesAndReadsADocument) {
  // The escaped bytes are the UTF-8 form of the "été" expected below, so a tag with multi-byte
  // characters makes the round trip too.
  const QBinOrder order{.Key = "a", .Count = 3, .Price = 2.5, .Tags = {"x", "\xc3\xa9t\xc3\xa9"}};
  std::shared_ptr<Response> created_reply;
  auto meta = col_->CreateDocument(WithResponse(Background(), &created_reply), order);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Key, "a");
  EXPECT_EQ(meta->ID.String(), "orders/a");

  // The body went out as a binary value, and the client asked for binary.
  const fakecluster::JournalEntry sent = Last();
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/x-quobin");
  EXPECT_EQ(sent.header.Get("Accept"), "application/x-quobin");
  // Turned back into JSON text, so the binary body can be compared with a readable value.
  auto sent_text = quobin::Slice(sent.body).JSONString();
  ASSERT_TRUE(sent_text) << sent_text.error().Message();
  EXPECT_EQ(*sent_text, R"({"_key":"a","count":3,"price":2.5,"tags":["x","été"]})");
  // Checks the type of the reply object: the driver must have read the answer as binary and not as
  // JSON.
  EXPECT_NE(dynamic_cast<http::httpQBinResponse*>(created_reply.get()), nullptr);

  QBinOrder read;
  std::shared_ptr<Response> read_reply;
  auto read_meta = col_->ReadDocument(WithResponse(Background(), &read_reply), "a", read);
  ASSERT_TRUE(read_meta) << read_meta.error().Message();
  EXPECT_EQ(read_meta->Key, "a");
  EXPECT_EQ(read.Key, "a");
  EXPECT_EQ(read.Count, 3);
  EXPECT_EQ(read.Price, 2.5);
  EXPECT_EQ(read.Tags, (std::vector<std::string>{"x", "\xc3\xa9t\xc3\xa9"}));
  ASSERT_NE(read_reply, nullptr);
  EXPECT_EQ(read_reply->Header("Content-Type"), "application/x-quobin");

  // A server error arrives as a binary error record.
  auto missing = col_->ReadDocument(Background(), "b", read);
  // The failure must still be recognised as "not found", which needs the error record to be
  // decoded from its binary form.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
}

// Five documents are read with a batch size of 2, so the cursor has to fetch more while the loop
// is running.
TEST_F(QuobinOnCluster, WalksAQueryCursorInBatches) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(col_->CreateDocument(Background(),
                                     QBinOrder{.Key = "k" + std::to_string(i), .Count = i, .Price = 0, .Tags = {}}));
  }
  // Forgets the five create requests, leaving only the query traffic to look through.
  cluster_->journal().Clear();
  const Context ctx = WithValue(Background(), keyQueryBatchSize, 2);
  // "@@col" stands for a collection name, and its bind key keeps one of the two "@" signs.
  auto cursor = db_->Query(ctx, "FOR d IN @@col RETURN d", {{"@col", "orders"}});
  ASSERT_TRUE(cursor) << cursor.error().Message();
  std::vector<std::string> keys;
  int64_t total = 0;
  for (;;) {
    QBinOrder doc;
    auto meta = (*cursor)->ReadDocument(Background(), doc);
    if (!meta) {
      // The end of the cursor is reported as an error, so any other error here is a real failure.
      ASSERT_TRUE(IsNoMoreDocuments(meta.error())) << meta.error().Message();
      break;
    }
    // The metadata and the decoded document must describe the same entry, even after a batch
    // change.
    EXPECT_EQ(meta->Key, doc.Key);
    keys.push_back(doc.Key);
    total += doc.Count;
  }
  // The query sets no order, so the keys are sorted before they are compared.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
  EXPECT_EQ(total, 0 + 1 + 2 + 3 + 4);
  // The query and two more batches, every one asked for in binary.
  int cursor_requests = 0;
  for (const auto& e : cluster_->journal().Entries()) {
    // The prefix matches both the request that opens the cursor and those that fetch its later
    // batches.
    if (!e.path.starts_with("/_db/sales/_api/cursor")) continue;
    ++cursor_requests;
    EXPECT_EQ(e.header.Get("Accept"), "application/x-quobin");
  }
  // Batches of 2, 2 and 1 documents: the first comes with the query's own reply and the other two
  // are fetched.
  EXPECT_EQ(cursor_requests, 3);
}

}  // namespace
}  // namespace corvanesync::driver
