// The cluster's administration against the simulated cluster, and the
// request shapes a recording connection sees where the simulation serves
// nothing to tell them apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/v1/client.h"
#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

// Adds a client, its cluster API and the IDs of the DB servers to the simulated cluster, so that
// tests can name a server without knowing how the simulation numbers them.
class ClusterOnFakeCluster : public testing::DatabaseOnCluster {
 protected:
  void SetUp() override {
    // Must run first: conn_ and cluster_, used below, come from the base fixture.
    DatabaseOnCluster::SetUp();
    auto c = NewClient({.Connection = conn_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    auto cl = client_->Cluster(Background());
    ASSERT_TRUE(cl) << cl.error().Message();
    cluster_api_ = *cl;
    for (auto* e : cluster_->all_endpoints()) {
      if (e->role() == fakecluster::Role::kDBServer) dbservers_.push_back(e->server_id());
    }
    // Tests index dbservers_[0] and [1] and take the other one as a move's destination, so they
    // depend on exactly two.
    ASSERT_EQ(dbservers_.size(), 2u);
  }

  std::shared_ptr<Client> client_;
  std::shared_ptr<ClusterAPI> cluster_api_;
  std::vector<std::string> dbservers_;
};

TEST_F(ClusterOnFakeCluster, HealthListsEveryServer) {
  auto health = cluster_api_->Health(Background());
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_FALSE(health->ID.empty());
  // One coordinator and the two DB servers.
  EXPECT_EQ(health->Health.size(), 3u);
  for (const auto& id : dbservers_) {
    ASSERT_TRUE(health->Health.contains(id)) << id;
    EXPECT_EQ(health->Health.at(id).Role, "DBServer");
  }
}

TEST_F(ClusterOnFakeCluster, InventoryOfADatabaseFindsItsCollectionsAndIndexes) {
  MakeCollection("orders");
  auto inv = cluster_api_->DatabaseInventory(Background(), *db_);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(Last().path, "/_db/sales/_api/replication/clusterInventory");
  EXPECT_TRUE(inv->IsReady());
  auto orders = inv->CollectionByName("orders");
  ASSERT_TRUE(orders);
  EXPECT_FALSE(orders->Parameters.Shards.empty());
  EXPECT_TRUE(orders->IndexByFieldsAndType({"_key"}, "primary"));
}

TEST_F(ClusterOnFakeCluster, CleanOutHandsTheJobBackAndTheServerCountsAsCleanedOut) {
  auto before = cluster_api_->NumberOfServers(Background());
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->NoCoordinators, 1);
  EXPECT_EQ(before->NoDBServers, 2);
  EXPECT_TRUE(before->CleanedServerIDs.empty());
  EXPECT_FALSE(cluster_api_->IsCleanedOut(Background(), dbservers_[0]).value());

  std::string job;
  // The job ID is written through the pointer held in the context, so the string must stay alive
  // until the call returns.
  ASSERT_TRUE(cluster_api_->CleanOutServer(WithValue(Background(), keyJobIDResponse, &job), dbservers_[0]));
  EXPECT_EQ(LastBody(), (nlohmann::json{{"server", dbservers_[0]}}));
  EXPECT_FALSE(job.empty());
  // The job is the cluster's: its state can be asked for.
  EXPECT_EQ(client_->AsyncJob()->Status(Background(), job).value(), "pending");

  // The simulation counts the server as cleaned out although its job was still pending a moment
  // ago, so no waiting is needed here.
  EXPECT_TRUE(cluster_api_->IsCleanedOut(Background(), dbservers_[0]).value());
  EXPECT_FALSE(cluster_api_->IsCleanedOut(Background(), dbservers_[1]).value());
}

TEST_F(ClusterOnFakeCluster, MoveShardNamesTheCollectionAndItsDatabase) {
  MakeCollection("orders");
  auto col = db_->Collection(Background(), "orders");
  ASSERT_TRUE(col) << col.error().Message();
  auto shards = (*col)->Shards(Background(), true);
  ASSERT_TRUE(shards) << shards.error().Message();
  ASSERT_FALSE(shards->Shards.empty());
  // Both names refer into the result held by shards, which has to outlive their use below.
  const auto& [shard, servers] = *shards->Shards.begin();
  ASSERT_FALSE(servers.empty());
  // The shard moves away from the first server in its list, so the destination is whichever DB
  // server that is not. If the front is dbservers_[0], it goes to dbservers_[1].
  const std::string to = servers.front() == dbservers_[0] ? dbservers_[1] : dbservers_[0];

  std::string job;
  ASSERT_TRUE(
      cluster_api_->MoveShard(WithValue(Background(), keyJobIDResponse, &job), **col, shard, servers.front(), to));
  EXPECT_FALSE(job.empty());
  EXPECT_EQ(LastBody(), (nlohmann::json{{"database", "sales"},
                                        {"collection", "orders"},
                                        {"shard", shard},
                                        {"fromServer", servers.front()},
                                        {"toServer", to}}));
  // A move the cluster refuses is its error.
  auto refused = cluster_api_->MoveShard(Background(), **col, "no-such-shard", servers.front(), to);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidRequest(refused.error()));
}

TEST_F(ClusterOnFakeCluster, ResignAndRemoveServer) {
  std::string job;
  ASSERT_TRUE(cluster_api_->ResignServer(WithValue(Background(), keyJobIDResponse, &job), dbservers_[1]));
  EXPECT_EQ(Last().path, "/_admin/cluster/resignLeadership");
  EXPECT_FALSE(job.empty());

  ASSERT_TRUE(cluster_api_->RemoveServer(Background(), dbservers_[1]));
  // The ID itself is the body, as a JSON string.
  EXPECT_EQ(LastBody(), nlohmann::json(dbservers_[1]));
  // An ID the cluster does not know is reported as not found instead of passing as already
  // removed.
  auto unknown = cluster_api_->RemoveServer(Background(), "PRMR-none");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
}

// --- a recording connection ---

class ClusterRecorded : public ::testing::Test {
 protected:
  // Declared before cluster_, which is built from it: members are initialized in declaration
  // order. Requests add up over a test, so back() is the latest one.
  std::shared_ptr<testing::RecordingConnection> conn_ = std::make_shared<testing::RecordingConnection>();
  ClusterAPI cluster_{conn_};
};

// Of these roles only SINGLE is turned away, with code 412. An unfamiliar role such as SOMETHING
// still yields a cluster object, so the check excludes single servers rather than listing cluster
// roles.
TEST_F(ClusterRecorded, TheClusterObjectNeedsAClusterServer) {
  struct Case {
    std::string reply;
    bool cluster;
  } const cases[] = {
      {R"({"role":"SINGLE"})", false},
      {R"({"role":"SINGLE","mode":"resilient"})", false},  // the echo answers: SingleActive
      {R"({"role":"PRIMARY"})", true},
      {R"({"role":"COORDINATOR"})", true},
      {R"({"role":"AGENT"})", true},
      {R"({"role":"SOMETHING"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case gets its own connection and client, so nothing learned from an earlier role reply
    // can affect it.
    auto conn = std::make_shared<testing::RecordingConnection>();
    conn->Answer(200, c.reply);
    auto client = NewClient({.Connection = conn}).value();
    auto cl = client->Cluster(Background());
    EXPECT_EQ(bool(cl), c.cluster);
    if (!cl) {
      EXPECT_TRUE(IsCorvaneErrorWithCode(cl.error(), 412));
      EXPECT_EQ(cl.error().Message(), "Cluster expected, found SINGLE server");
    }
  }
}

// Moving a shard takes 202 alone, while cleaning out and resigning take 200 as well. With a status
// that is not accepted, the "17" in the reply must not reach the caller's job string.
TEST_F(ClusterRecorded, JobStartersAcceptTheirStatusesOnly) {
  struct Case {
    std::string name;
    int status;
    bool ok;
  } const cases[] = {
      {"move", 202, true},     {"move", 200, false},  {"cleanOut", 200, true},
      {"cleanOut", 202, true}, {"resign", 200, true}, {"resign", 202, true},
  };
  auto db = newDatabase("sales", conn_).value();
  auto col = newCollection("orders", db).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.status));
    conn_->Answer(c.status, R"({"id":"17"})");
    std::string job;
    const Context ctx = WithValue(Background(), keyJobIDResponse, &job);
    Status st = c.name == "move"       ? cluster_.MoveShard(ctx, *col, "s1", "A", "B")
                : c.name == "cleanOut" ? cluster_.CleanOutServer(ctx, "A")
                                       : cluster_.ResignServer(ctx, "A");
    EXPECT_EQ(bool(st), c.ok);
    EXPECT_EQ(job, c.ok ? "17" : "");
  }
}

TEST_F(ClusterRecorded, TheJobReplyIsReadEvenWithoutATarget) {
  auto db = newDatabase("sales", conn_).value();
  auto col = newCollection("orders", db).value();
  conn_->Answer(202, R"(["17"])");
  // The reply is an array where an object is expected. The call fails although the context asks
  // for no job ID, so a 202 status alone is not enough.
  EXPECT_FALSE(cluster_.MoveShard(Background(), *col, "s1", "A", "B"));
  conn_->Answer(202, R"({"error":false})");
  // An object without an "id" is accepted when no job ID was asked for.
  EXPECT_TRUE(cluster_.MoveShard(Background(), *col, "s1", "A", "B"));
  // The names go into the body as they are.
  auto odd = newCollection("a/b", newDatabase("x y", conn_).value()).value();
  conn_->Answer(202, "{}");
  ASSERT_TRUE(cluster_.MoveShard(Background(), *odd, "s1", "A", "B"));
  EXPECT_EQ(nlohmann::json::parse(conn_->requests().back().body)["database"], "x y");
  EXPECT_EQ(nlohmann::json::parse(conn_->requests().back().body)["collection"], "a/b");
}

// A missing list counts as empty, "prmr-1" does not match "PRMR-1" because case matters, and a
// match may stand anywhere in the list.
TEST_F(ClusterRecorded, IsCleanedOutComparesExactly) {
  struct Case {
    std::string reply;
    bool cleaned;
  } const cases[] = {
      {R"({})", false},
      {R"({"cleanedServers":[]})", false},
      {R"({"cleanedServers":["prmr-1"]})", false},
      {R"({"cleanedServers":["PRMR-2","PRMR-1"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    conn_->Answer(200, c.reply);
    EXPECT_EQ(cluster_.IsCleanedOut(Background(), "PRMR-1").value(), c.cleaned);
  }
  // The path is recorded as handed to the connection, without the leading slash that the simulated
  // cluster sees.
  EXPECT_EQ(conn_->requests().back().path, "_admin/cluster/numberOfServers");
}

// The DB server ID set in the context must show up as the query of a read, an inventory and a
// removal alike.
TEST_F(ClusterRecorded, EveryOperationAppliesTheContextSettings) {
  const Context ctx = WithValue(Background(), keyDBServerID, std::string("PRMR-9"));
  auto db = newDatabase("sales", conn_).value();
  conn_->Answer(200, "{}");
  ASSERT_TRUE(cluster_.Health(ctx));
  conn_->Answer(200, "{}");
  ASSERT_TRUE(cluster_.DatabaseInventory(ctx, *db));
  conn_->Answer(200, "{}");
  ASSERT_TRUE(cluster_.RemoveServer(ctx, "A"));
  // Three operations, three requests: newDatabase sends none of its own. The check also guards the
  // index [2] below.
  ASSERT_EQ(conn_->requests().size(), 3u);
  for (const auto& r : conn_->requests()) EXPECT_EQ(r.query, "DBserver=PRMR-9") << r.path;
  // The raw text is compared here, so the quotes count: the body is the JSON string "A", not a
  // bare A.
  EXPECT_EQ(conn_->requests()[2].body, R"("A")");
}

}  // namespace
}  // namespace corvanesync::driver
