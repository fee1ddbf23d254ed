// The local cluster's facts, read over loopback from the simulated cluster.
#include "app/migration/local_deployment_info.h"

#include <gtest/gtest.h>

#include "app/migration/local_cluster.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::migration {
namespace {

using fakecluster::Fault;

constexpr int64_t kGiB = int64_t{1} << 30;

// Three DB servers holding "shop": "orders" (factor 2, 3 shards), "items"
// (factor 3, 5 shards) and the satellite "rates"; 100 GiB disks with 60
// GiB free.
struct Shop {
  explicit Shop(int dbservers = 3, std::string version = "3.11.4", int64_t diskTotal = 100 * kGiB) {
    fakecluster::ClusterOptions opts;
    opts.disk_total_bytes = diskTotal;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = dbservers;
    opts.jwt_secret = "s1";
    opts.version = std::move(version);
    cluster = fakecluster::Cluster::Start(opts).value();
    // Without DB servers no database or collection is created; that form serves only the test that
    // expects the fetch to stop at the empty server list.
    if (dbservers > 0) {
      EXPECT_TRUE(cluster->databases().Create("shop"));
      auto& store = cluster->documents();
      EXPECT_TRUE(
          store.CreateCollection("shop", {{"name", "orders"}, {"numberOfShards", 3}, {"replicationFactor", 2}}));
      EXPECT_TRUE(store.CreateCollection("shop", {{"name", "items"}, {"numberOfShards", 5}, {"replicationFactor", 3}}));
      EXPECT_TRUE(
          store.CreateCollection("shop", {{"name", "rates"}, {"numberOfShards", 1}, {"replicationFactor", "tethra"}}));
      const std::string body = R"("n":12345)";
      // Four identical documents go into each collection, so that every one contributes a nonzero
      // size to the statistics.
      std::vector<fakecluster::InputDocument> docs(4, {.key = {}, .rev = {}, .members = {body}, .error = {}});
      for (const char* name : {"orders", "items", "rates"}) {
        EXPECT_TRUE(store.Write("shop", name, fakecluster::WriteOp::kInsert, docs, {}));
      }
    }
    // Uses the same secret the cluster was started with; a different one here would not match its
    // authentication.
    client = InitLocalClusterConnection(cluster->endpoints(), syncapi::NewAuthentication({}, "s1")).value();
  }

  // What the figures of a collection add up to, times its copies.
  int64_t Size(const std::string& name, int64_t copies) const {
    // Adds up the stored documents directly instead of asking the figures endpoint, which gives
    // the tests an expected value that does not pass through the code under test.
    int64_t size = 0;
    const auto documents = cluster->documents().Documents("shop", name).value();
    for (const auto& d : documents) {
      size += static_cast<int64_t>(d.text.size() + d.key.size() + d.rev.size());
    }
    return copies * size;
  }
  // The cluster has a single coordinator, so a fault on coordinator 0 is enough to change the
  // answer for that path. It has to be set before the fetch.
  void Answer(Fault fault, const std::string& path) { cluster->coordinator(0).InjectFault(fault.OnPath(path)); }

  // Declared before the client and therefore destroyed after it, so the client reference is
  // dropped while the cluster still exists.
  std::unique_ptr<fakecluster::Cluster> cluster;
  std::shared_ptr<access::Client> client;
};

// The factor 3 and the 5 shards both come from "items"; the satellite "rates" must not influence
// either maximum.
TEST(FetchLocalDeploymentInfo, ReadsVersionServersShardingAndDiskFromTheMetrics) {
  Shop shop;
  auto info = fetchLocalDeploymentInfo(Background(), *shop.client, false);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, corvanedb::Version("3.11.4"));
  EXPECT_EQ(info->DBServersCount, 3);
  EXPECT_EQ(info->MaxUsedReplicationFactor, 3);
  EXPECT_EQ(info->MaxUsedNumberOfShards, 5);
  // Each server uses 100 - 60 = 40 GiB, and three of them make 120 GiB. The few small documents
  // could not produce this figure, so it proves that the metrics were the source.
  EXPECT_EQ(info->DiskUsage, 3 * 40 * kGiB);
}

// Reaches the statistics by three routes: the caller's flag, the version limit and a failed
// metrics request. All three must end in the same sum.
TEST(FetchLocalDeploymentInfo, DiskUsageFallsBackToTheStatisticsWithSatellitesOnEveryServer) {
  struct Case {
    std::string name;
    bool ignoreMetrics;
    std::string version;
    bool metricsFail;
  };
  const Case cases[] = {
      {"metrics ignored", true, "3.11.4", false},
      {"servers older than 3.8.0", false, "3.7.12", false},
      {"metrics unreadable", false, "3.11.4", true},
  };
  for (const auto& c : cases) {
    // A new cluster for each case keeps an injected fault from leaking into the next one.
    Shop shop(3, c.version);
    if (c.metricsFail) shop.Answer(Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4})"), "/_admin/metrics");
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, c.ignoreMetrics);
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    // The second argument is the number of copies: the replication factor for "orders" and
    // "items", and the three DB servers for the satellite "rates".
    EXPECT_EQ(info->DiskUsage, shop.Size("orders", 2) + shop.Size("items", 3) + shop.Size("rates", 3)) << c.name;
    EXPECT_GT(info->DiskUsage, 0) << c.name;
  }
}

// Figures whose sum leaves the 64-bit range: the metrics give way to the
// collection figures, and figures past the range fail with the collection
// named.
TEST(FetchLocalDeploymentInfo, DiskFiguresPastTheRangeAreRefused) {
  {
    // Each server reports nearly 4 * 10^18 bytes in use. Two of them fit in 64 bits, the third
    // takes the sum past about 9.22 * 10^18, and the fetch must then succeed with the statistics'
    // figure.
    Shop shop(3, "3.11.4", int64_t{4'000'000'000'000'000'000});
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, false);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->DiskUsage, shop.Size("orders", 2) + shop.Size("items", 3) + shop.Size("rates", 3));
  }
  {
    Shop shop;
    shop.Answer(
        Fault::Respond(
            200, R"({"error":false,"code":200,"figures":{"indexes":{"size":1},"documentsSize":4000000000000000000}})"),
        "/_db/shop/_api/collection/items/figures");
    // Ignoring the metrics leaves the statistics as the only source, so their overflow becomes the
    // final error. The factor 3 of "items" is what pushes 4 * 10^18 bytes out of range.
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, true);
    ASSERT_FALSE(info);
    // The statistics error stands before the metrics refusal, because the latter is the wrapped
    // cause.
    EXPECT_EQ(info.error().Message(),
              "calcDiskUsage failed: both tryCalcDiskUsageFromMetrics and tryCalcDiskUsageFromAPI failed: "
              "disk usage of db shop col items is out of range: metrics data are marked as non-reliable");
  }
}

TEST(FetchLocalDeploymentInfo, FailuresNameTheirStep) {
  {
    Shop shop;
    // The index size is present but documentsSize is not: the fetch must report the gap and not
    // count the documents as 0 bytes.
    shop.Answer(Fault::Respond(200, R"({"error":false,"code":200,"figures":{"indexes":{"size":1}}})"),
                "/_db/shop/_api/collection/items/figures");
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, true);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(),
              "calcDiskUsage failed: both tryCalcDiskUsageFromMetrics and tryCalcDiskUsageFromAPI failed: "
              "documentSize field is not present on response for get CollectionStatistics for db shop col items: "
              "metrics data are marked as non-reliable");
  }
  {
    Shop shop;
    shop.Answer(Fault::Respond(503, R"({"error":true,"code":503,"errorNum":503})"), "/_admin/cluster/health");
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, false);
    ASSERT_FALSE(info);
    // Only the prefix added by the fetch is compared; the text after it comes from the cluster
    // client.
    EXPECT_TRUE(info.error().Message().starts_with("get cluster Health failed: ")) << info.error().Message();
  }
  {
    // Version, mode and health still answer here, so the error comes from the empty server list
    // and not from a failed request.
    Shop shop(0);
    auto info = fetchLocalDeploymentInfo(Background(), *shop.client, false);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "Specified source cluster has no DB servers");
  }
}

TEST(FindMaxUsedShardingParameters, StartsAtOneAndIgnoresSatellites) {
  // No collections at all leaves both starting values in place.
  EXPECT_EQ(findMaxUsedShardingParameters({}), std::make_pair(1, 1));
  const collectionsInfo info = {
      {"a", {{"x", {.replicationFactor = -1, .numberOfShards = 1}}}},
      {"b",
       {{"y", {.replicationFactor = 2, .numberOfShards = 9}}, {"z", {.replicationFactor = 4, .numberOfShards = 0}}}}};
  // The two maxima are independent and come from different collections: factor 4 from "z", 9
  // shards from "y". The -1 and the 0 lose to the starting value of 1.
  EXPECT_EQ(findMaxUsedShardingParameters(info), std::make_pair(4, 9));
}

}  // namespace
}  // namespace corvanesync::migration
