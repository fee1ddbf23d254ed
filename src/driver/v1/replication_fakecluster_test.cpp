// Replication batches against a simulated DB server, and the request
// shapes of the replication operations on a recording connection (the
// simulation keeps no revision trees).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/quobin_response.h"
#include "driver/v1/recording_connection_testing.h"
#include "fixtures/driver_v1_cluster.h"
#include "quobin/parser.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

// Talks to the first DB server of the simulated cluster through a client of its own and checks
// both what the calls return and what the server's journal recorded.
class ReplicationOnFakeCluster : public testing::DatabaseOnCluster {
 protected:
  // The base SetUp runs first because the next line already reads cluster_. A fatal assertion in
  // here keeps the test body from running, so the tests may use replication_ unchecked.
  void SetUp() override {
    DatabaseOnCluster::SetUp();
    dbserver_ = cluster_->urls(fakecluster::Role::kDBServer)[0];
    auto conn = http::NewConnection({.Endpoints = {dbserver_}});
    ASSERT_TRUE(conn);
    // The client is built from the connection that SetAuthentication returns, not from *conn, so
    // its requests carry the cluster's authorization.
    auto authed = (*conn)->SetAuthentication(RawAuthentication(cluster_->AuthorizationHeader()));
    ASSERT_TRUE(authed);
    replication_ = NewClient({.Connection = *authed}).value()->Replication();
  }
  // Counts the journal entries with this method whose path begins with the batch route. The prefix
  // match takes in the route itself as well as the paths that add a batch ID, such as those of
  // Extend and Delete.
  size_t Hits(std::string_view method) const {
    return cluster_->journal()
        .Entries([&](const fakecluster::JournalEntry& e) {
          return e.method == method && e.path.starts_with("/_db/sales/_api/replication/batch");
        })
        .size();
  }

  std::string dbserver_;
  std::shared_ptr<ReplicationAPI> replication_;
};

// Follows one batch from creation to refusal after its Delete, comparing the client's answers with
// the requests that the server saw.
TEST_F(ReplicationOnFakeCluster, ABatchLivesUntilItsDeleteBegins) {
  auto batch = replication_->CreateBatch(Background(), *db_, 42, 1500ms);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_FALSE((*batch)->BatchID().empty());
  EXPECT_FALSE((*batch)->LastTick().empty());
  EXPECT_EQ(Last().query, "serverId=42");
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({"ttl":1.5})"));

  ASSERT_TRUE((*batch)->Extend(Background(), 2700ms));
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path, "/_db/sales/_api/replication/batch/" + (*batch)->BatchID());
  // An extension drops the part below a whole second, so 2700 ms is sent as 2, while the creation
  // above kept its fraction and sent 1500 ms as 1.5.
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({"ttl":2})"));

  ASSERT_TRUE((*batch)->Delete(Background()));
  EXPECT_EQ(Hits("DELETE"), 1u);
  auto again = (*batch)->Delete(Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsBatchClosed(again.error()));
  EXPECT_EQ(again.error().Message(), "Batch already closed");
  auto extend = (*batch)->Extend(Background(), 10s);
  ASSERT_FALSE(extend);
  EXPECT_TRUE(IsBatchClosed(extend.error()));
  // Counted after the refused calls: still one DELETE and one PUT, so the second Delete and the
  // late Extend were answered by the client without a request.
  EXPECT_EQ(Hits("DELETE"), 1u);
  EXPECT_EQ(Hits("PUT"), 1u);
}

// Lets eight threads delete the same batch at once; one of them may win, and the others must learn
// that the batch is closed.
TEST_F(ReplicationOnFakeCluster, ConcurrentDeletesSendOneRequest) {
  auto batch = replication_->CreateBatch(Background(), *db_, 1, 30s).value();
  constexpr int kDeleters = 8;
  // Holds each thread until all eight have arrived, so that the Delete calls overlap as far as
  // possible. The count must equal the number of threads, or they would wait forever.
  std::latch start(kDeleters);
  std::atomic<int> succeeded = 0;
  std::atomic<int> closed = 0;
  {
    // The jthreads join when this vector goes out of scope, so both counters are final before they
    // are read below, and the variables captured by reference outlive the threads.
    std::vector<std::jthread> deleters;
    for (int i = 0; i < kDeleters; ++i) {
      deleters.emplace_back([&] {
        start.arrive_and_wait();
        auto st = batch->Delete(Background());
        if (st) {
          ++succeeded;
        } else if (IsBatchClosed(st.error())) {
          ++closed;
        }
      });
    }
  }
  // One success and seven closed errors account for all eight threads. A thread that met some
  // other error would raise neither counter and make one of these checks fail.
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(closed.load(), kDeleters - 1);
  EXPECT_EQ(Hits("DELETE"), 1u);
}

TEST_F(ReplicationOnFakeCluster, ABatchThatTheServerLostIsTheServersErrorAndStaysClosed) {
  auto batch = replication_->CreateBatch(Background(), *db_, 1, 30s).value();
  // Removes the batch from the simulated server's own store, so the client's batch object knows
  // nothing of the loss and still counts as open.
  ASSERT_TRUE(cluster_->batches().Delete("dbserver-0", batch->BatchID()));
  auto extend = batch->Extend(Background(), 30s);
  ASSERT_FALSE(extend);
  EXPECT_TRUE(IsNotFound(extend.error()));
  // The failed Extend did not close the batch: this Delete still goes out and brings back the
  // server's not-found error instead of the closed error.
  auto del = batch->Delete(Background());
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsNotFound(del.error()));
  // The failed Delete closed it all the same.
  EXPECT_TRUE(IsBatchClosed(batch->Extend(Background(), 30s).error()));
  EXPECT_EQ(Hits("DELETE"), 1u);
}

// Without an ID the batch's Extend and Delete would address the batch
// route itself: such a reply makes no batch.
TEST_F(ReplicationOnFakeCluster, AReplyWithoutABatchIdMakesNoBatch) {
  for (const std::string reply : {R"({"lastTick":"5"})", R"({"id":"","lastTick":"5"})"}) {
    SCOPED_TRACE(reply);
    // The fault answers a single request, so each round uses up its own reply and the second round
    // does not meet the first one's.
    cluster_->server(fakecluster::Role::kDBServer, 0)
        .InjectFault(fakecluster::Fault::Respond(200, reply).OnPath("/_db/sales/_api/replication/batch").Times(1));
    auto batch = replication_->CreateBatch(Background(), *db_, 1, 30s);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().Message(), "the reply to a batch creation holds no batch ID");
  }
}

// Repeats the life of a batch with a binary content type, which needs a connection of its own
// because the fixture's is created without one.
TEST_F(ReplicationOnFakeCluster, ABatchOverTheBinaryFormat) {
  auto conn = http::NewConnection({.Endpoints = {dbserver_}, .ContentType = ContentTypeQuobin});
  ASSERT_TRUE(conn);
  auto authed = (*conn)->SetAuthentication(RawAuthentication(cluster_->AuthorizationHeader())).value();
  auto replication = NewClient({.Connection = authed}).value()->Replication();
  auto batch = replication->CreateBatch(Background(), *db_, 7, 1500ms);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(Last().header.Get("Content-Type"), "application/x-quobin");
  const std::string sent = Last().body;
  // Decoded back to JSON, the binary body holds the same fraction that the JSON creation sends for
  // 1500 ms.
  EXPECT_EQ(quobin::Slice(sent).JSONString().value(), R"({"ttl":1.5})");
  EXPECT_FALSE((*batch)->BatchID().empty());
  EXPECT_FALSE((*batch)->LastTick().empty());
  ASSERT_TRUE((*batch)->Extend(Background(), 2s));
  ASSERT_TRUE((*batch)->Delete(Background()));
}

// Revisions in a binary reply are strings read whole.
TEST(ReplicationQuobinReply, RevisionRecordsReadTheirStrings) {
  // Builds a binary response from readable JSON: the text is parsed into a slice, and the bytes of
  // that slice are copied into the response body.
  const auto reply = [](std::string_view json) {
    const quobin::Slice s = quobin::ParseJSONFromUTF8(json).value();
    return http::httpQBinResponse(200, {}, "http://db:8529/x",
                                  std::string(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size()));
  };
  RevisionTree tree;
  auto treeReply = reply(R"({"rangeMin":"_-","rangeMax":"9","initialRangeMin":"","nodes":[{"hash":1,"count":2}]})");
  ASSERT_TRUE(treeReply.ParseBody("", tree));
  // "_-" is 1 * 64 + 0 = 64, "9" is the last digit of the alphabet, 63, and the empty text is 0.
  EXPECT_EQ(tree.RangeMin.value, 64u);
  EXPECT_EQ(tree.RangeMax.value, 63u);
  EXPECT_EQ(tree.InitialRangeMin.value, 0u);
  ASSERT_EQ(tree.Nodes.size(), 1u);

  RevisionRanges ranges;
  auto rangesReply = reply(R"({"ranges":[["_","_-"]],"resume":"__"})");
  ASSERT_TRUE(rangesReply.ParseBody("", ranges));
  ASSERT_EQ(ranges.Ranges.size(), 1u);
  EXPECT_EQ(ranges.Ranges[0], (Revisions{RevisionUInt64{1}, RevisionUInt64{64}}));
  EXPECT_EQ(ranges.Resume.value, 65u);

  // The number 65 is refused although "__" above was read as that same value: only the string form
  // counts as a revision.
  auto numberReply = reply(R"({"resume":65})");
  EXPECT_FALSE(numberReply.ParseBody("", ranges));
}

// --- a recording connection ---

class ReplicationRecorded : public ::testing::Test {
 protected:
  void SetUp() override { replication_ = NewClient({.Connection = conn_}).value()->Replication(); }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  const testing::RecordedRequest& Last() const { return conn_->requests().back(); }

  // Must stay declared before db_, whose initializer uses it: members are initialized in the order
  // of their declaration.
  std::shared_ptr<testing::RecordingConnection> conn_ = std::make_shared<testing::RecordingConnection>();
  std::shared_ptr<ReplicationAPI> replication_;
  // The slash and the space make each expected path show the escaping, "a/b c" becoming
  // "a%2Fb%20c".
  std::shared_ptr<database> db_ = newDatabase("a/b c", conn_).value();
};

TEST_F(ReplicationRecorded, ABatchKeepsTheEscapedDatabaseForItsLaterCalls) {
  conn_->Answer(200, R"({"id":"b/1","lastTick":"77"})");
  // The context names a DB server and the server ID is negative; the checks below show that the
  // first is ignored and the second is sent as it is.
  auto batch = replication_->CreateBatch(WithValue(Background(), keyDBServerID, std::string("X")), *db_, -3, 0s);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/batch");
  // No context settings: the DB server option is not sent.
  EXPECT_EQ(Last().query, "serverId=-3");
  EXPECT_EQ(Last().body, R"({"ttl":0})");
  EXPECT_EQ((*batch)->BatchID(), "b/1");
  EXPECT_EQ((*batch)->LastTick(), "77");

  conn_->Answer(204, "");
  ASSERT_TRUE((*batch)->Extend(Background(), 900ms));
  // The slash in the ID "b/1" is escaped as well, so the ID stays one path segment. The server ID
  // from the creation is repeated in the query.
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/batch/b%2F1");
  EXPECT_EQ(Last().query, "serverId=-3");
  // 900 ms holds no whole second and is sent as 0; it is cut off, not rounded up to 1.
  EXPECT_EQ(Last().body, R"({"ttl":0})");
  conn_->Answer(200, "{}");
  // Only 204 is accepted.
  EXPECT_FALSE((*batch)->Extend(Background(), 1s));
  conn_->Answer(204, "");
  // The Extend refused for its status 200 left the batch open, so this Delete is still sent.
  ASSERT_TRUE((*batch)->Delete(Background()));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/batch/b%2F1");
  EXPECT_EQ(Last().body, "<none>");
}

TEST_F(ReplicationRecorded, InventoryAppliesTheContextSettings) {
  conn_->Answer(200, R"({"collections":[{"parameters":{"name":"c","replicationFactor":"tethra"}}],"tick":"5"})");
  auto inv = replication_->DatabaseInventory(WithValue(Background(), keyDBServerID, std::string("X")), *db_);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/inventory");
  // The same context value that a batch creation ignores becomes a query parameter here.
  EXPECT_EQ(Last().query, "DBserver=X");
  ASSERT_TRUE(inv->CollectionByName("c"));
  EXPECT_TRUE(inv->CollectionByName("c")->Parameters.IsTethra());
  EXPECT_EQ(inv->Tick, "5");
}

TEST_F(ReplicationRecorded, RevisionTreeReadsRevisionTexts) {
  conn_->Answer(200, R"({"version":2,"maxDepth":6,"rangeMin":"_-","rangeMax":"9","initialRangeMin":"",
                         "count":3,"hash":18446744073709551615,"nodes":[{"hash":1,"count":2}]})");
  auto tree = replication_->GetRevisionTree(Background(), *db_, "b 1", "orders");
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/revisions/tree");
  // The query is recorded with the plain space of the batch ID, whereas the path above is recorded
  // in its escaped form.
  EXPECT_EQ(Last().query, "batchId=b 1&collection=orders");
  EXPECT_EQ(tree->RangeMin.value, 64u);
  EXPECT_EQ(tree->RangeMax.value, 63u);
  EXPECT_EQ(tree->InitialRangeMin.value, 0u);
  // This is 2^64 - 1, which a signed 64-bit integer cannot hold and a double cannot hold exactly.
  EXPECT_EQ(tree->Hash, 18446744073709551615u);
  ASSERT_EQ(tree->Nodes.size(), 1u);
  EXPECT_EQ(tree->Nodes[0].Count, 2u);
  // A revision that is no JSON string is refused, not read from its bytes.
  conn_->Answer(200, R"({"rangeMin":123})");
  EXPECT_FALSE(replication_->GetRevisionTree(Background(), *db_, "b", "orders"));
}

TEST_F(ReplicationRecorded, RangesSendTheirBoundsAndAResumeOnlyWhenSet) {
  const std::vector<RevisionMinMax> ranges = {{RevisionUInt64{1}, RevisionUInt64{64}},
                                              {RevisionUInt64{0}, RevisionUInt64{63}}};
  conn_->Answer(200, R"({"ranges":[["_","9"],[]],"resume":"_-"})");
  // A resume revision of 0 counts as not set, so the query checked below has no resume parameter;
  // the later call with 65 sends "__".
  auto got = replication_->GetRevisionsByRanges(Background(), *db_, "b", "orders", ranges, RevisionUInt64{0});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/revisions/ranges");
  EXPECT_EQ(Last().query, "batchId=b&collection=orders");
  // Revision 0 is written as the empty text, so the second range starts with "" and not with a
  // digit.
  EXPECT_EQ(Last().body, R"([["_","_-"],["","9"]])");
  ASSERT_EQ(got->Ranges.size(), 2u);
  EXPECT_EQ(got->Ranges[0], (Revisions{RevisionUInt64{1}, RevisionUInt64{63}}));
  // An empty inner array keeps its place as an empty entry, so the results still line up with the
  // ranges asked for.
  EXPECT_TRUE(got->Ranges[1].empty());
  EXPECT_EQ(got->Resume.value, 64u);

  conn_->Answer(200, "{}");
  ASSERT_TRUE(replication_->GetRevisionsByRanges(Background(), *db_, "b", "orders", {}, RevisionUInt64{65}));
  EXPECT_EQ(Last().query, "batchId=b&collection=orders&resume=__");
  EXPECT_EQ(Last().body, "[]");
}

TEST_F(ReplicationRecorded, DocumentsOfRevisionsOnePerReplyElement) {
  conn_->Answer(200, R"([{"_key":"a","n":1},{"_key":"b","list":[1,2]}])");
  auto docs = replication_->GetRevisionDocuments(Background(), *db_, "b", "orders",
                                                 Revisions{RevisionUInt64{64}, RevisionUInt64{1}});
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(Last().path, "_db/a%2Fb%20c/_api/replication/revisions/documents");
  // The revisions are sent in the order given, 64 before 1, without sorting.
  EXPECT_EQ(Last().body, R"(["_-","_"])");
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].at("_key"), "a");
  EXPECT_EQ((*docs)[1].at("list"), nlohmann::json::parse("[1,2]"));

  // A single object in place of an array is an error, even when no revisions were asked for.
  conn_->Answer(200, R"({"_key":"a"})");
  EXPECT_FALSE(replication_->GetRevisionDocuments(Background(), *db_, "b", "orders", Revisions{}));
}

}  // namespace
}  // namespace corvanesync::driver
