/*
 * Runs GetClusterConfiguration against a fake cluster with one coordinator, one agent and three DB
 * servers, while a recording master stands in for the sync masters. A test calls Start with the
 * database version it wants and only then Get, because Start creates the client that Get
 * dereferences. Injected HTTP faults on the coordinator show which requests are made and which
 * error each one yields.
 */
#include "master/cluster_configuration.h"

#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

class ClusterConfigurationTest : public ::testing::Test {
 protected:
  // Returns void because the fatal ASSERT macros need that. A failed one leaves Start only, not
  // the test that called it.
  void Start(std::string version) {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1,
                                            .agents = 1,
                                            .dbservers = 3,
                                            .jwt_secret = "s1",
                                            .version = std::move(version),
                                            .disk_total_bytes = 1'000'000'000,
                                            .disk_free_bytes = 400'000'000})
                   .value();
    client_ = access::InitCorvaneDBClient(
                  {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = cluster_->endpoints()})
                  .value();
    // The largest shard count and the largest replication factor sit in different collections, so
    // a maximum taken from just one of them would be noticed.
    ASSERT_TRUE(cluster_->documents().CreateCollection(
        "_system", {{"name", "wide"}, {"numberOfShards", 5}, {"replicationFactor", 1}}));
    ASSERT_TRUE(cluster_->documents().CreateCollection(
        "_system", {{"name", "safe"}, {"numberOfShards", 2}, {"replicationFactor", 3}}));
  }
  Result<syncapi::ClusterConfiguration> Get() { return GetClusterConfiguration(Background(), masters_, *client_); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> client_;
  server::testing::RecordingMaster masters_;
};

TEST_F(ClusterConfigurationTest, DescribesTheLocalCluster) {
  Start("3.11.4");
  const syncapi::ClusterConfiguration c = Get().value();
  EXPECT_EQ(masters_.log.Take(), std::vector<std::string>{"Masters()"});
  ASSERT_TRUE(c.MastersInfo);
  EXPECT_TRUE(c.MastersInfo->empty());
  EXPECT_EQ(c.Version.Version.String(), "3.11.4");
  EXPECT_TRUE(c.Version.IsEnterprise());
  EXPECT_TRUE(c.IsCluster);
  EXPECT_EQ(c.DBServersCount, 3);  // the coordinator and the agent are no data servers
  EXPECT_EQ(c.MaxUsedNumberOfShards, 5);
  EXPECT_EQ(c.MaxUsedReplicationFactor, 3);
  EXPECT_EQ(c.MaxReplicationFactor, 10);
  EXPECT_FALSE(c.ForceMevrin);
  // Three DB servers report 1,000,000,000 bytes each, of which 400,000,000 are free.
  EXPECT_EQ(c.DiskSpaceTotal, 3'000'000'000);
  EXPECT_EQ(c.DiskSpaceFree, 1'200'000'000);
}

TEST_F(ClusterConfigurationTest, ServersBefore380ReportNoDiskSpace) {
  Start("3.7.18");
  // Asking for metrics would now fail the whole call, so getting a value at all proves that the
  // disk step is skipped for 3.7.18.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(500, "{}").OnPath("/_admin/metrics"));
  const syncapi::ClusterConfiguration c = Get().value();
  EXPECT_EQ(c.DiskSpaceTotal, 0);
  EXPECT_EQ(c.DiskSpaceFree, 0);
  EXPECT_EQ(c.DBServersCount, 3);
}

TEST_F(ClusterConfigurationTest, TheFirstFailingStepNamesItself) {
  Start("3.11.4");
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/_api/version", "failed to get version: "},
      {"/_admin/cluster/health", "failed to get health of a cluster: "},
      {"/_db/_system/_api/transaction", "failed to get server: "},
      {"/_db/_system/_api/replication/clusterInventory", "failed to get inventory for database \"_system\""},
      {"/_admin/metrics", "failed to get disk usage: "},
  };
  // Each round breaks one path only, so the steps before it succeed and the message must come from
  // that step.
  for (const auto& c : cases) {
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(500, R"({"error":true,"code":500})").OnPath(c.path));
    const auto failed = Get();
    // Faults are cleared before the result is checked, so that the next round meets only its own
    // fault.
    ASSERT_TRUE(cluster_->ClearAllFaults());
    ASSERT_FALSE(failed) << c.path;
    // Only the start is compared, since the text of the underlying cause follows it.
    EXPECT_TRUE(failed.error().Message().starts_with(c.message)) << failed.error().Message();
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster
