/*
 * Checks mode detection, inventory reading and disk usage against a fake cluster whose first
 * coordinator can be told what to answer on a path. Each fixture test gets its own cluster and
 * client; requests without an injected answer get the fake cluster's own. The gauge tests need no
 * cluster and build their metric families by hand.
 */
#include "cluster/access/inventory_readers.h"

#include <cstdint>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "cluster/access/disk_usage.h"
#include "cluster/access/errors.h"
#include "fixtures/access_client.h"

namespace corvanesync::access {
namespace {

using fakecluster::Fault;

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::StartCluster();
    client_ =
        InitCorvaneDBClient(
            {.Auth = std::make_shared<testing::TestAuth>("s1"), .TryReAuth = true, .Endpoints = cluster_->endpoints()})
            .value();
  }
  // An answer serves one request by default, so a test can set the next one for the same path
  // after each call. std::nullopt leaves the answer without a count.
  void Answer(const std::string& path, int status, std::string body, std::optional<int> times = 1) {
    Fault f = Fault::Respond(status, std::move(body)).OnPath(path);
    f.times = times;
    cluster_->coordinator(0).InjectFault(std::move(f));
  }
  const Context& ctx() { return ctx_.ctx(); }

  // Declared before client_ and so destroyed after it: the fixture lets go of its client while the
  // cluster still exists.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
  // The 20 seconds start when the fixture is constructed, so starting the cluster in SetUp counts
  // against them too.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
};

TEST_F(ReadersTest, ClusterModeFromTheServerRole) {
  // Nothing is injected yet: the fake cluster reports itself as a coordinator.
  EXPECT_EQ(GetClusterMode(ctx(), *client_).value(), ClusterModeFull);
  Answer("/_admin/server/role", 200, R"({"role":"SINGLE","mode":"default"})");
  EXPECT_EQ(GetClusterMode(ctx(), *client_).value(), ClusterModeUnknown);
  Answer("/_admin/server/role", 403, R"({"error":true,"code":403,"errorNum":11,"errorMessage":"no"})");
  const auto failed = GetClusterMode(ctx(), *client_);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the wrapped
  // cause may follow.
  EXPECT_EQ(failed.error().Message().rfind("get ServerRole failed", 0), 0u);
}

TEST_F(ReadersTest, UnknownModeIsAPreconditionFailure) {
  // No answer is prepared because the mode is rejected before the client is used.
  const auto inventory = GetDatabaseInventory(ctx(), *client_, ClusterModeUnknown, "db");
  ASSERT_FALSE(inventory);
  EXPECT_TRUE(IsPreconditionFailed(inventory.error()));
  EXPECT_EQ(inventory.error().Message().rfind("Unknown cluster mode", 0), 0u);
}

TEST_F(ReadersTest, EachModeReadsItsInventory) {
  // The two ticks differ so that the result shows which endpoint was asked.
  Answer("/_db/db/_api/replication/clusterInventory", 200, R"({"tick":"full"})");
  Answer("/_db/db/_api/replication/inventory", 200, R"({"tick":"single"})");
  EXPECT_EQ(GetDatabaseInventory(ctx(), *client_, ClusterModeFull, "db").value().Tick, "full");
  EXPECT_EQ(GetDatabaseInventory(ctx(), *client_, ClusterModeResilientSingle, "db").value().Tick, "single");
  // The single-server answer was used up by the read before, so this one meets the fake cluster's
  // own reply and must fail under the other wrapper.
  const auto failed = GetDatabaseInventory(ctx(), *client_, ClusterModeResilientSingle, "db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("DatabaseInventoryEx", 0), 0u) << failed.error().Message();
}

// One database failing: the others are still read and handed over.
TEST_F(ReadersTest, IteratesEveryDatabaseAndReturnsTheFailure) {
  ASSERT_TRUE(cluster_->databases().Create("a"));
  ASSERT_TRUE(cluster_->databases().Create("b"));
  // _system is listed although the test never creates it, so it needs an answer as well.
  Answer("/_db/_system/_api/replication/clusterInventory", 200, R"({"tick":"1"})", std::nullopt);
  Answer("/_db/a/_api/replication/clusterInventory", 200, R"({"tick":"2"})", std::nullopt);
  Answer("/_db/b/_api/replication/clusterInventory", 500,
         R"({"error":true,"code":500,"errorNum":4,"errorMessage":"broken"})", std::nullopt);
  // A set, because the order in which the reads finish is not fixed. The callback inserts without
  // a lock of its own since calls never overlap, and the set is read only after the iteration has
  // returned.
  std::set<std::string> seen;
  const Status s = IterateDatabasesInventories(
      ctx(), *client_, ClusterModeFull,
      [&](const std::string& name, const DatabaseInventory& inventory) { seen.insert(name + "=" + inventory.Tick); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("failed to get inventory for database \"b\"", 0), 0u) << s.error().Message();
  EXPECT_EQ(seen, (std::set<std::string>{"_system=1", "a=2"}));
}

TEST_F(ReadersTest, DiskUsageFromTheMetrics) {
  const auto usage = GetDBServerDiskUsageFromMetrics(ctx(), *client_, "");
  ASSERT_TRUE(usage) << usage.error().Message();
  // The int64_t operands keep the shift in 64 bits: 100 << 30 is 107374182400, too large for a
  // 32-bit int.
  EXPECT_EQ(*usage, (std::pair<int64_t, int64_t>{int64_t{100} << 30, int64_t{60} << 30}));

  // The total is present but the free space is not; one missing family fails the whole read.
  Answer("/_admin/metrics/v2", 200, "# TYPE rocksdb_total_disk_space gauge\nrocksdb_total_disk_space 99.9\n");
  const auto missing = GetDBServerDiskUsageFromMetrics(ctx(), *client_, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message(),
      "could not get metrics value for rocksdb_free_disk_space: metrics family rocksdb_free_disk_space not found");
}

metrics::MetricFamily Family(std::string name, metrics::MetricType type, std::vector<double> values) {
  metrics::MetricFamily family;
  family.name = name;
  family.type = type;
  for (double v : values) {
    metrics::Sample sample;
    sample.name = name;
    sample.value = v;
    family.samples.push_back(sample);
  }
  return family;
}

TEST(GaugeValue, FirstSampleWithoutFraction) {
  MetricFamilies families;
  // 99.9 gives 99, cut and not rounded, and the second sample, 5, is ignored.
  families["g"] = Family("g", metrics::MetricType::kGauge, {99.9, 5});
  families["c"] = Family("c", metrics::MetricType::kCounter, {1});
  families["e"] = Family("e", metrics::MetricType::kGauge, {});
  EXPECT_EQ(getIntGaugeValue(families, "g").value(), 99);
  EXPECT_EQ(getIntGaugeValue(families, "c").error().Message(), "expected metrics c to be of 'gauge' type");
  EXPECT_EQ(getIntGaugeValue(families, "e").error().Message(), "no metrics found for e");
  EXPECT_EQ(getIntGaugeValue(families, "x").error().Message(), "metrics family x not found");
  // The 64-bit range, its ends included, and past them.
  for (const auto& [value, want] :
       {std::pair<double, int64_t>{-0x1p63, INT64_MIN}, {0x1p63 - 1024, INT64_MAX - 1023}}) {
    // -2^63 is exactly INT64_MIN. Just below 2^63 doubles lie 1024 apart, so 2^63 - 1024 is the
    // largest one that fits, equal to INT64_MAX - 1023.
    families["g"] = Family("g", metrics::MetricType::kGauge, {value});
    EXPECT_EQ(getIntGaugeValue(families, "g").value(), want);
  }
  // 2^63 is the first double above the range and -2^63 - 2048 the first below it, as the spacing
  // there is 2048. Converting such a value to int64_t is undefined in C++, so it has to be refused
  // beforehand.
  for (double value : {0x1p63, -0x1p63 - 2048, 1e30}) {
    families["g"] = Family("g", metrics::MetricType::kGauge, {value});
    const auto got = getIntGaugeValue(families, "g");
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().Message(), "value of gauge g is out of range") << value;
  }
}

}  // namespace
}  // namespace corvanesync::access
