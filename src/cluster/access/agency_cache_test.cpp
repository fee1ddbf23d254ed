// The agency cache following the simulated agency.
#include "cluster/access/agency_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cluster/agency/cache/driver_adapter.h"
#include "driver/v1/agency/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::access {
namespace {

using namespace std::chrono_literals;
using Masters = std::map<std::string, std::string>;

// Runs the cache against a simulated cluster with a short poll wait, so a refresh that finds no
// change ends soon.
class AgencyCacheOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1, .agency_poll_wait = 50ms}).value();
    auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster_->agents()}).value();
    conn_ = conn->SetAuthentication(driver::RawAuthentication(cluster_->AuthorizationHeader())).value();
    // The lambda reads conn_ through this at each discovery, so the connection must be set up
    // first and the fixture must outlive the adapter's use.
    discovery_ = agency::cache::NewDriverV1DiscoveryAdapter(
        [this](const Context&) { return Result<std::shared_ptr<driver::Connection>>(conn_); });
  }
  // Which triggers fired since the last look: server mode, plan, masters.
  std::string Fired() {
    // Gives one letter per trigger in a fixed order, with "-" for one that did not fire: "-PE"
    // means plan and masters but not server mode.
    std::string out;
    out += cache_->ServerModeChange().Signaled() ? "M" : "-";
    out += planChanged_->Done().Signaled() ? "P" : "-";
    out += cache_->SyncmasterEndpointsChange().Signaled() ? "E" : "-";
    return out;
  }
  std::string RefreshAndFired() {
    auto st = cache_->Refresh(Background(), *discovery_);
    EXPECT_TRUE(st) << st.error().Message();
    return Fired();
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<driver::Connection> conn_;
  std::shared_ptr<agency::cache::DriverV1DiscoveryAdapter> discovery_;
  std::unique_ptr<AgencyCache> cache_ = NewAgencyCache();
  // Declared after cache_ because it is made from it, and because members are destroyed in reverse
  // order: the watcher has to go before the cache.
  const std::unique_ptr<trigger::GroupMember> planChanged_ = cache_->WatchPlanVersion();
};

TEST_F(AgencyCacheOnFakeCluster, EachTriggerFiresWhenItsFactChanged) {
  EXPECT_EQ(cache_->State().Corvane.GetServerMode(), "default");
  auto& agency = cluster_->agency();
  agency.Set("/corvane/Readonly", false);
  agency.Set("/corvane/Plan/Version", 12);
  agency.Set("/corvanedb/corvanesync/masters", {{"m1", "e1"}});
  agency.Set("/corvane/Other", "ignored");
  // Readonly was set to false, which equals the empty view's value, so the server mode trigger
  // stays quiet although the key is new.
  EXPECT_EQ(RefreshAndFired(), "-PE");
  EXPECT_EQ(cache_->State().Corvane.Plan.Version, 12u);
  EXPECT_EQ(cache_->State().CorvaneDB.Corvanesync.Masters, (Masters{{"m1", "e1"}}));

  agency.Set("/corvane/Readonly", true);
  EXPECT_EQ(RefreshAndFired(), "M--");
  EXPECT_EQ(cache_->State().Corvane.GetServerMode(), "readonly");

  EXPECT_EQ(RefreshAndFired(), "---");  // nothing new within the poll's wait
  // Each step builds on the masters left by the one before. Triggers follow a comparison of the
  // old and new maps, not the write itself, so writing equal masters fires nothing.
  const struct {
    const char* name;
    nlohmann::json masters;
    const char* fired;
  } steps[] = {
      {"the same masters again", {{"m1", "e1"}}, "---"},
      {"an endpoint changed", {{"m1", "e9"}}, "--E"},
      {"a master added", {{"m1", "e9"}, {"m2", "e2"}}, "--E"},
      {"a master removed", {{"m2", "e2"}}, "--E"},
  };
  for (const auto& s : steps) {
    agency.Set("/corvanedb/corvanesync/masters", s.masters);
    EXPECT_EQ(RefreshAndFired(), s.fired) << s.name;
  }
  EXPECT_EQ(cache_->State().CorvaneDB.Corvanesync.Masters, (Masters{{"m2", "e2"}}));
}

TEST_F(AgencyCacheOnFakeCluster, AFailedRefreshKeepsTheViewAndFiresNothing) {
  cluster_->agency().Set("/corvane/Plan/Version", 3);
  EXPECT_EQ(RefreshAndFired(), "-P-");
  // Fails at discovery, before a connection exists, so the cache returns before it compares or
  // swaps views.
  auto failing = agency::cache::NewDriverV1DiscoveryAdapter(
      [](const Context&) -> Result<std::shared_ptr<driver::Connection>> { return Fail(errors::New("no agency")); });
  // Changed before the failing refresh, so that version 4 is there to be picked up, and its
  // trigger fired, by the next successful one.
  cluster_->agency().Set("/corvane/Plan/Version", 4);
  auto st = cache_->Refresh(Background(), *failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Refresh failed: Discover failed: failed to get client: no agency");
  EXPECT_EQ(Fired(), "---");
  EXPECT_EQ(cache_->State().Corvane.Plan.Version, 3u);
  // The next refresh starts over from a snapshot.
  EXPECT_EQ(RefreshAndFired(), "-P-");
  EXPECT_EQ(cache_->State().Corvane.Plan.Version, 4u);
}

TEST(AgencyCacheDuringAPoll, AReaderGetsTheLastCompleteViewWithoutWaitingForThePollInFlight) {
  // The agency holds a poll open for a minute unless something changes.
  auto cluster = fakecluster::Cluster::Start({.coordinators = 1, .agency_poll_wait = 60s}).value();
  auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster->agents()}).value();
  auto authed = conn->SetAuthentication(driver::RawAuthentication(cluster->AuthorizationHeader())).value();
  std::promise<void> polling;
  // Counts discoveries across threads: the first belongs to the snapshot refresh, the second to
  // the refresh on the other thread. Comparing with exactly 2 matters, because setting a promise
  // twice throws.
  std::atomic<int> discovered = 0;
  auto discovery = agency::cache::NewDriverV1DiscoveryAdapter([&](const Context&) {
    if (++discovered == 2) polling.set_value();
    return Result<std::shared_ptr<driver::Connection>>(authed);
  });
  auto cache = NewAgencyCache();
  auto planChanged = cache->WatchPlanVersion();
  cluster->agency().Set("/corvane/Plan/Version", 3);
  ASSERT_TRUE(cache->Refresh(Background(), *discovery));  // the snapshot answers at once
  ASSERT_TRUE(planChanged->Done().Signaled());

  // Declared after the cache and the discovery it uses, so if an assertion leaves the test early,
  // the jthread is joined before they are destroyed.
  std::jthread refresher([&] { EXPECT_TRUE(cache->Refresh(Background(), *discovery)); });
  ASSERT_EQ(polling.get_future().wait_for(30s), std::future_status::ready);
  // Read on its own thread, so that a State that blocked would show as a timeout and not hang the
  // test here.
  auto read = std::async(std::launch::async, [&] { return cache->State(); });
  // Only recorded here and checked after the poll has been ended; the 30 seconds stay well below
  // the minute for which the agency holds the poll.
  const bool prompt = read.wait_for(30s) == std::future_status::ready;
  // Ends the poll, also for a reader that was kept waiting.
  cluster->agency().Set("/corvane/Plan/Version", 4);
  EXPECT_TRUE(prompt) << "the reader waited for the poll";
  // The view was taken before version 4 was written, so a prompt reader holds 3.
  EXPECT_EQ(read.get().Corvane.Plan.Version, 3u);
  // Waits until the second refresh has swapped in its view; the checks below would otherwise race
  // with it.
  refresher.join();
  EXPECT_EQ(cache->State().Corvane.Plan.Version, 4u);
  EXPECT_TRUE(planChanged->Done().Signaled());
}

}  // namespace
}  // namespace corvanesync::access
