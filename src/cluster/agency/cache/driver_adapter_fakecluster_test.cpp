// The state loader following the simulated agency through the version-1
// driver's agency connection, with the leader on an agent that does not
// sort first.
#include <gtest/gtest.h>

#include "cluster/agency/cache/driver_adapter.h"
#include "cluster/agency/poll/agency_applier.h"
#include "cluster/agency/poll/testing_state.h"
#include "driver/v1/agency/agency.h"
#include "driver/v1/agency/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::agency::cache {
namespace {

using poll::testing::Root;
using namespace std::chrono_literals;

class PollOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1, .agency_poll_wait = 100ms}).value();
    cluster_->SetAgencyLeader(2);
    auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster_->agents()}).value();
    conn_ = conn->SetAuthentication(driver::RawAuthentication(cluster_->AuthorizationHeader())).value();
    discovery_ = NewDriverV1DiscoveryAdapter(
        [this](const Context&) { return Result<std::shared_ptr<driver::Connection>>(conn_); });
  }
  Status Refresh() { return loader_->Refresh(Background(), *discovery_); }
  uint64_t Polls(std::string_view agent) { return cluster_->journal().EntriesFor(agent, "/_api/agency/poll").size(); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<driver::Connection> conn_;
  std::shared_ptr<DriverV1DiscoveryAdapter> discovery_;
  std::shared_ptr<StateLoader<Root>> loader_ = poll::NewAgencyApplier(poll::NewApplier<Root>());
};

TEST_F(PollOnFakeCluster, PollsReachTheLeaderAndFollowItsLog) {
  cluster_->agency().Set("/corvane/Plan/Version", 12);
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(loader_->State().Record->corvane.plan.Version, 12u);
  EXPECT_EQ(loader_->State().Index, 1u);
  // The followers sort first: each redirected once, then the leader answered.
  EXPECT_EQ(Polls("agent-0"), 1u);
  EXPECT_EQ(Polls("agent-1"), 1u);
  EXPECT_EQ(Polls("agent-2"), 1u);

  auto agency = driver::agency::NewAgency(conn_);
  ASSERT_TRUE(agency->WriteKey(Background(), {"corvanedb", "corvanesync", "masters", "m1"}, "e1", 0s));
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(loader_->State().Record->corvanedb.corvanesync.Masters, (std::map<std::string, std::string>{{"m1", "e1"}}));
  // Nothing new: the poll waits and answers with the index held.
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(loader_->State().Index, 2u);
  // The agent that answered last is asked first.
  EXPECT_EQ(Polls("agent-0"), 1u);
  EXPECT_EQ(Polls("agent-2"), 3u);
  EXPECT_EQ(cluster_->journal().EntriesFor("agent-2", "/_api/agency/poll").back().query, "index=3");

  // A new leader: the old one redirects, and the log goes on from the index.
  cluster_->SetAgencyLeader(0);
  ASSERT_TRUE(agency->WriteKey(Background(), {"corvane", "Readonly"}, true, 0s));
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(loader_->State().Record->corvane.Readonly);
  EXPECT_EQ(cluster_->journal().EntriesFor("agent-0", "/_api/agency/poll").back().query, "index=3");
}

TEST_F(PollOnFakeCluster, ADriverFailureEndsTheRefreshWithTheAdaptersMessages) {
  discovery_ = NewDriverV1DiscoveryAdapter(
      [](const Context&) -> Result<std::shared_ptr<driver::Connection>> { return Fail(errors::New("no agency")); });
  auto st = Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Discover failed: failed to get client: no agency");

  cluster_->Stop();
  discovery_ = NewDriverV1DiscoveryAdapter(
      [this](const Context&) { return Result<std::shared_ptr<driver::Connection>>(conn_); });
  ScopedContext ctx(WithTimeout(Background(), 3s));
  st = loader_->Refresh(ctx.ctx(), *discovery_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "GetAgencyPoll failed: generic Execute failed: Execute corvanesync::agency::cache::driverV1AgencyAdapter "
      "failed: Do failed: "))
      << st.error().Message();
}

}  // namespace
}  // namespace corvanesync::agency::cache
