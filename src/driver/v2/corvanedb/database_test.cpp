/*
 * Tests a database handle against a fake cluster: reading its record, dropping it and running a
 * JavaScript transaction, and then the JSON forms of the related types. The fixture starts a
 * cluster for each test and sends requests to its first coordinator. Replies come from that
 * coordinator unless a test injects one just before the call. The cluster's journal shows what was
 * sent, or that nothing was.
 */
#include "driver/v2/corvanedb/database.h"

#include <gtest/gtest.h>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/shared/errors.h"
#include "driver/v2/shared/testing.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::corvanedb {
namespace {

using fakecluster::Fault;
using shared::testing::Corvane;

// The action that the coordinator answers in these tests; the other function text tried below gets
// a 501.
const char* const kOptionsAction = "\nfunction() {\n    return require(\"internal\").options();\n}";

class DatabaseTest : public ::testing::Test {
 protected:
  // The connection has one fixed endpoint, coordinator 0, which is also where Answer injects its
  // replies. The two must stay the same, or an injected reply would never be met.
  void SetUp() override {
    cluster_ = connection::testing::StartCoordinators();
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(cluster_->endpoints()[0])})
                    .value();
    client_ = Client::NewClient(conn);
    system_ = client_->Database(ctx(), "_system").value();
  }

  // Replaces the reply to one request on this path. Times(1) uses the fault up, so a later call
  // gets the coordinator's own reply again.
  void Answer(const std::string& path, int status, std::string body) {
    cluster_->coordinator(0).InjectFault(Fault::Respond(status, std::move(body)).OnPath(path).Times(1));
  }
  const Context& ctx() { return ctx_.ctx(); }

  // Members are destroyed in reverse order, so the cluster goes after the fixture's client and
  // database handles.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Database> system_;
  // One deadline of ten seconds covers the whole test, including SetUp.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

TEST_F(DatabaseTest, InfoReadsTheDatabaseRecord) {
  const DatabaseInfo info = system_->Info(ctx()).value();
  EXPECT_EQ(info.Name, "_system");
  EXPECT_TRUE(info.IsSystem);
  EXPECT_FALSE(info.ID.empty());
  EXPECT_EQ(info.ReplicationFactor.value, 1);
  EXPECT_EQ(info.WriteConcern, 1);
  EXPECT_EQ(info.ReplicationVersion, "1");

  // Built directly, without asking the server, so the missing database shows up only when Info
  // sends its request.
  Database missing(client_, "missing");
  const Result<DatabaseInfo> r = missing.Info(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(Corvane(r.error()).Code, 404);
  EXPECT_EQ(Corvane(r.error()).ErrorNum, shared::ErrCorvaneDatabaseNotFound);
  EXPECT_TRUE(shared::IsNotFound(r.error()));
}

TEST_F(DatabaseTest, RemoveDropsAndReportsOnlyTheStatus) {
  const auto sales = client_->CreateDatabase(ctx(), "sales", nullptr).value();
  ASSERT_TRUE(sales->Remove(ctx()));
  EXPECT_FALSE(client_->DatabaseExists(ctx(), "sales").value());
  // The second drop fails with the 404 from the status alone: the error number stays 0 and the
  // message empty, unlike Info above, which reports the server's number.
  const Status again = sales->Remove(ctx());
  ASSERT_FALSE(again);
  EXPECT_EQ(Corvane(again.error()).Code, 404);
  EXPECT_EQ(Corvane(again.error()).ErrorNum, 0);
  EXPECT_EQ(Corvane(again.error()).ErrorMessage, "");
  EXPECT_TRUE(Corvane(again.error()).HasError);

  // An empty name is refused before sending, which the unchanged request count proves.
  const uint64_t before = cluster_->journal().TotalHits();
  EXPECT_FALSE(Database(client_, "").Remove(ctx()));
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
}

TEST_F(DatabaseTest, TransactionJSRunsTheKnownActionAndRefusesOthers) {
  const nlohmann::json result = system_->TransactionJS(ctx(), {.Action = kOptionsAction}).value();
  // The option name is one flat key with a dot in it, not a path into nested objects.
  EXPECT_EQ(result.at("cluster.max-replication-factor"), 10);
  const auto& entries = cluster_->journal().Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().path, "/_db/_system/_api/transaction");
  // The collections object is sent even when the caller names none.
  EXPECT_NE(entries.back().body.find(R"("collections":{})"), std::string::npos) << entries.back().body;

  const Result<nlohmann::json> unknown = system_->TransactionJS(ctx(), {.Action = "function() { return 1; }"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Corvane(unknown.error()).Code, 501);
  EXPECT_EQ(Corvane(unknown.error()).ErrorNum, shared::ErrNotImplemented);

  // A null result in a successful reply is a value, not an error.
  Answer("/_db/_system/_api/transaction", 200, R"({"error":false,"code":200,"result":null})");
  EXPECT_TRUE(system_->TransactionJS(ctx(), {.Action = kOptionsAction}).value().is_null());

  // The body's own fields, not the status: no "code" gives code 0.
  Answer("/_db/_system/_api/transaction", 500, R"({"error":true,"errorNum":4,"errorMessage":"boom"})");
  const Result<nlohmann::json> failed = system_->TransactionJS(ctx(), {.Action = kOptionsAction});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Corvane(failed.error()).Code, 0);
  EXPECT_EQ(Corvane(failed.error()).ErrorNum, 4);
  EXPECT_EQ(failed.error().Message(), "boom");
}

// The action and the collections object are written even when empty, while the lock timeout and
// the unused collection lists are left out.
TEST(TransactionJSOptions, WritesOnlyWhatIsSet) {
  TransactionJSOptions o{.Action = "a", .LockTimeout = 5};
  o.Collections.Write = {"c"};
  EXPECT_EQ(json::Marshal(o).value(), R"({"action":"a","lockTimeout":5,"collections":{"write":["c"]}})");
  EXPECT_EQ(json::Marshal(TransactionJSOptions{}).value(), R"({"action":"","collections":{}})");
}

// A fraction is cut, not rounded (2.7 reads as 2), and "tethra" reads as -1. Other strings, null
// and booleans are refused.
TEST(ReplicationFactor, NumbersAndTethra) {
  const struct {
    const char* json;
    int64_t want;
    bool ok;
  } cases[] = {{"3", 3, true},     {"2.7", 2, true},  {R"("tethra")", -1, true}, {R"("satellite")", 0, false},
               {"null", 0, false}, {"true", 0, false}};
  for (const auto& c : cases) {
    ReplicationFactor f;
    const Status st = json::Unmarshal(c.json, f);
    EXPECT_EQ(bool(st), c.ok) << c.json;
    // For refused input the want column is not compared; the error must name the type instead.
    if (c.ok) {
      EXPECT_EQ(f.value, c.want) << c.json;
    } else {
      EXPECT_NE(st.error().Message().find("ReplicationFactor"), std::string::npos) << st.error().Message();
    }
  }
  EXPECT_EQ(json::Marshal(ReplicationFactorTethra).value(), R"("tethra")");
  EXPECT_EQ(json::Marshal(ReplicationFactor{2}).value(), "2");
  // An unset replication factor is left out of the record rather than written as 0.
  EXPECT_EQ(json::Marshal(DatabaseInfo{.Name = "x"}).value(), R"({"name":"x"})");
}

}  // namespace
}  // namespace corvanesync::corvanedb
