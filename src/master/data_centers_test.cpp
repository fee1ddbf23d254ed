/*
 * Checks the data-centre listing against a fake cluster that the fixture starts and fills anew for
 * each of its tests. SetUp creates one database with collections and a view, and a second one
 * whose inventory request is made to fail, so a single listing shows both the good and the failed
 * form of an entry. The source side is played by lambdas, which lets the tests check the order of
 * the merged list and the error text without a second cluster. The ID rule is a pure function and
 * is tested without the fixture.
 */
#include "master/data_centers.h"

#include <gtest/gtest.h>

#include "fakecluster/test_client.h"
#include "fixtures/access_client.h"

namespace corvanesync::syncmaster {
namespace {

class DataCentersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ =
        fakecluster::Cluster::Start({.coordinators = 1, .agents = 0, .dbservers = 2, .jwt_secret = "s1"}).value();
    client_ = access::InitCorvaneDBClient(
                  {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = cluster_->endpoints()})
                  .value();
    ASSERT_TRUE(cluster_->databases().Create("shop"));
    ASSERT_TRUE(cluster_->databases().Create("broken"));
    // One collection or more for each way out of describeDatabase: "orders" and "_users" are
    // synchronized, "_statistics" is excluded and "_jobsbackup" is left out.
    for (const char* name : {"orders", "_users", "_jobsbackup", "_statistics"}) {
      // The leading underscore marks a system collection. The second letter is 'r' in "orders"
      // alone, so that one gets 11 shards and the others get 1.
      ASSERT_TRUE(cluster_->documents().CreateCollection(
          "shop", {{"name", name}, {"isSystem", name[0] == '_'}, {"numberOfShards", name[1] == 'r' ? 11 : 1}}));
    }
    const auto made = fakecluster::testing::Client().Send("POST", cluster_->endpoints()[0] + "/_db/shop/_api/view",
                                                          cluster_->AuthorizationHeader(),
                                                          R"({"name":"catalog","type":"search-alias"})");
    // The request can fail without an answer or be answered with an error status; the message
    // prints whichever of the two there is.
    ASSERT_TRUE(made && made->status < 300) << (made ? made->body : made.error().Message());
    // The path names the "broken" database, so the inventory of "shop" and the database listing
    // are still answered normally.
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"disk on fire"})")
            .OnPath("/_db/broken/_api/replication/clusterInventory"));
  }

  // Members are destroyed in reverse order, so the client reference is released before the cluster
  // it talks to.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> client_;
};

TEST_F(DataCentersTest, TheLocalClusterAloneOnASource) {
  // nullptr becomes an empty std::function: no source is asked, and the local read words its
  // errors as a source's.
  const auto got = GetDataCentersInfo(Background(), *client_, access::ClusterModeFull, "source", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const syncapi::DataCenterResponse& dc = got->front();
  EXPECT_EQ(dc.ID, "source");
  const syncapi::DataCenterDatabaseResponse& shop = dc.Databases.at("shop");
  EXPECT_FALSE(shop.DatabaseID.empty());
  EXPECT_EQ(shop.Err, "");
  ASSERT_EQ((std::vector<std::string>{"_users", "orders"}),
            (std::vector<std::string>{shop.Collections.begin()->first, std::next(shop.Collections.begin())->first}));
  // With the two names above, the exact count shows that neither "_statistics" nor "_jobsbackup"
  // slipped in among the synchronized collections.
  EXPECT_EQ(shop.Collections.size(), 2u);
  // Shards by their number, not by their text.
  const auto& orders = shop.Collections.at("orders");
  ASSERT_EQ(orders.Shards.size(), 11u);
  for (int i = 1; i < 11; ++i) {
    // substr(1) drops the ID's leading letter so the rest compares as a number. As text "s10"
    // would come before "s9".
    EXPECT_LT(std::stoll(orders.Shards.at(i - 1).ID.substr(1)), std::stoll(orders.Shards.at(i).ID.substr(1)));
  }
  EXPECT_FALSE(orders.CollectionID.empty());
  // Excluded, but the backup of an incoming synchronization appears nowhere.
  EXPECT_EQ(shop.ExcludedCollections.size(), 1u);
  EXPECT_TRUE(shop.ExcludedCollections.contains("_statistics"));
  EXPECT_EQ(shop.Views.size(), 1u);
  EXPECT_TRUE(shop.Views.contains("catalog"));

  // The database is still listed although its inventory failed; the ID stays empty because it
  // comes from the inventory.
  const syncapi::DataCenterDatabaseResponse& broken = dc.Databases.at("broken");
  EXPECT_EQ(broken.DatabaseID, "");
  EXPECT_TRUE(broken.Err.starts_with("failed to fetch database from the cluster: ")) << broken.Err;
  // The server's own message must survive inside the prefixed error, so that the cause can be read
  // from the answer.
  EXPECT_NE(broken.Err.find("disk on fire"), std::string::npos) << broken.Err;
}

TEST_F(DataCentersTest, OnATargetTheSourceEntriesFollowTheLocalOne) {
  // Returns two entries, so the test sees both that the whole list is taken over and that its
  // order is kept.
  const sourceDataCentersFunc source = [](const Context&) -> Result<std::vector<syncapi::DataCenterResponse>> {
    std::vector<syncapi::DataCenterResponse> list(2);
    list[0].ID = "source";
    list[1].ID = "proxy-abc";
    return list;
  };
  const auto got = GetDataCentersInfo(Background(), *client_, access::ClusterModeFull, "target", source);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "target");
  EXPECT_EQ((*got)[1].ID, "source");
  EXPECT_EQ((*got)[2].ID, "proxy-abc");

  const sourceDataCentersFunc failing = [](const Context&) -> Result<std::vector<syncapi::DataCenterResponse>> {
    return Fail(errors::New("source unreachable"));
  };
  const auto failed = GetDataCentersInfo(Background(), *client_, access::ClusterModeFull, "target", failing);
  ASSERT_FALSE(failed);
  // Equality, not a prefix check: the source's error must come back without added text.
  EXPECT_EQ(failed.error().Message(), "source unreachable");
}

TEST_F(DataCentersTest, OnlyAnUnlistableClusterFails) {
  // The fault is limited to two answers, and the two listings below must both fail.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(500, R"({"error":true,"code":500})").OnPath("/_db/_system/_api/database").Times(2));
  auto failed = localDataCenter(Background(), *client_, access::ClusterModeFull, "source", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get databases on the source data center: "))
      << failed.error().Message();
  // The wording follows the last argument, not the ID, so both of its values are tried.
  failed = localDataCenter(Background(), *client_, access::ClusterModeFull, "target", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get databases on the target data center: "))
      << failed.error().Message();
}

TEST(DataCenterID, NamesTheMasterRole) {
  EXPECT_EQ(localDataCenterID(false, false, "id1"), "source");
  // Outgoing targets count just when there is an incoming side as well; on their own they leave
  // the master a "source".
  EXPECT_EQ(localDataCenterID(false, true, "id1"), "source");
  EXPECT_EQ(localDataCenterID(true, false, "id1"), "target");
  EXPECT_EQ(localDataCenterID(true, true, "id1"), "proxy-id1");
}

}  // namespace
}  // namespace corvanesync::syncmaster
