/*
 * Runs both steps against a fake cluster and compares the keys each collection ends up with.
 * Documents go in through the client, while the checks read the fake's document store directly.
 * The restore test is one sequence of three runs over the same data, so its blocks depend on their
 * order.
 */
#include "cluster/access/incoming_sync.h"

#include <gtest/gtest.h>

#include <set>

#include "base/logging/logger.h"
#include "driver/v2/connection/authentication.h"
#include "driver/v2/corvanedb/collection.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::access {
namespace {

namespace v2 = ::corvanesync::corvanedb;

class IncomingSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    // With a single coordinator, the client's requests and the fault that a test injects into
    // coordinator 0 meet at the same place.
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 2;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(cluster_->endpoints()[0])})
                    .value();
    client_ = v2::Client::NewClient(conn);
    db_ = client_->CreateDatabase(ctx(), "db1", nullptr).value();
  }
  const Context& ctx() { return ctx_.ctx(); }

  // A system collection holding documents with these keys.
  void Fill(const std::string& name, const std::vector<std::string>& keys) {
    v2::CreateCollectionProperties props;
    props.IsSystem = true;
    auto col = db_->CreateCollection(ctx(), name, &props).value();
    for (const std::string& key : keys) {
      // A failed ASSERT leaves this helper only; the test that called it goes on.
      ASSERT_TRUE(col.CreateDocument(ctx(), nlohmann::json{{"_key", key}, {"from", name}}));
    }
  }
  // The keys in the collection; nullopt when it does not exist.
  std::optional<std::set<std::string>> Keys(const std::string& name) {
    auto docs = cluster_->documents().Documents("db1", name);
    // Missing and empty are kept apart: the tests expect nullopt for a collection that was not
    // created and an empty set for one that was truncated.
    if (!docs) return std::nullopt;
    std::set<std::string> keys;
    for (const auto& d : *docs) keys.insert(d.key);
    return keys;
  }

  // Members are destroyed in reverse order, so the cluster declared here outlives client_ and db_,
  // which talk to it.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  // The 20 seconds start when the fixture is built and cover SetUp and the whole test body.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
  std::shared_ptr<v2::Client> client_;
  std::shared_ptr<v2::Database> db_;
  logging::Logger log_;  // writes nowhere
};

using KeySet = std::set<std::string>;

TEST_F(IncomingSyncTest, PrepareEmptiesCollectionsAndBackups) {
  Fill("_jobs", {"a", "b"});
  Fill("_jobsbackup", {"c"});
  Fill("_queuesbackup", {"q"});
  // Not part of a pair, so it has to keep its document.
  Fill("_users", {"u"});
  ASSERT_TRUE(PrepareSystemCollectionsForIncomingSync(ctx(), log_, *client_));
  EXPECT_EQ(Keys("_jobs"), KeySet{});
  EXPECT_EQ(Keys("_jobsbackup"), KeySet{});
  EXPECT_EQ(Keys("_queuesbackup"), KeySet{});
  // Preparing does not create what is missing.
  EXPECT_FALSE(Keys("_queues"));
  EXPECT_EQ(Keys("_users"), KeySet{"u"});
}

TEST_F(IncomingSyncTest, RestoreCopiesBackupsIntoPlaceOnceAndSkipsMissingOrEmptyBackups) {
  Fill("_jobs", {"old"});
  Fill("_jobsbackup", {"x", "y"});
  Fill("_queuesbackup", {"q"});
  {
    auto st = RestoreSystemCollectionsAfterIncomingSync(ctx(), log_, *client_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // "old" is gone: the restore replaces the content and does not merge into it.
  EXPECT_EQ(Keys("_jobs"), (KeySet{"x", "y"}));
  EXPECT_EQ(Keys("_jobsbackup"), KeySet{});
  EXPECT_EQ(Keys("_queues"), KeySet{"q"});  // created
  EXPECT_EQ(Keys("_queuesbackup"), KeySet{});
  const auto props = cluster_->documents().Properties("db1", "_queues").value();
  EXPECT_EQ(props.value("isSystem", false), true);
  EXPECT_EQ(props.value("numberOfShards", 0), 1);
  EXPECT_EQ(props.value("replicationFactor", 0), 2);

  // Run again, as a cancellation that failed after the restore runs it:
  // the emptied backups leave what the first run copied, and what was
  // written since, as it is.
  ASSERT_TRUE(db_->Collection(ctx(), "_jobs").value().CreateDocument(ctx(), nlohmann::json{{"_key", "local"}}));
  {
    auto st = RestoreSystemCollectionsAfterIncomingSync(ctx(), log_, *client_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(Keys("_jobs"), (KeySet{"x", "y", "local"}));
  EXPECT_EQ(Keys("_queues"), KeySet{"q"});

  // A database without "_jobsbackup": "_jobs" stays as it is.
  ASSERT_TRUE(cluster_->documents().DropCollection("db1", "_jobsbackup", true));
  {
    auto st = RestoreSystemCollectionsAfterIncomingSync(ctx(), log_, *client_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(Keys("_jobs"), (KeySet{"x", "y", "local"}));
}

TEST_F(IncomingSyncTest, TheFirstFailureEndsTheRun) {
  Fill("_jobs", {"a"});
  // Rejects the first truncate of "_jobs", so the collection must still hold its document when the
  // run ends.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"disk"})")
          .OnPath("/_db/db1/_api/collection/_jobs/truncate")
          .Times(1));
  const Status st = PrepareSystemCollectionsForIncomingSync(ctx(), log_, *client_);
  ASSERT_FALSE(st);
  // The message is the server's own, with nothing in front: the steps add a call stack, not text.
  EXPECT_EQ(st.error().Message(), "disk");
  EXPECT_EQ(Keys("_jobs"), KeySet{"a"});
}

}  // namespace
}  // namespace corvanesync::access
