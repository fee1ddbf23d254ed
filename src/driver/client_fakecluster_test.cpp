// The client against the simulated cluster over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/client.h"
#include "driver/context.h"
#include "driver/errors.h"
#include "driver/http/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond for up to 10 s. The time is looked at only after a failed check, so
// `done` runs at least once. It returns false on a time-out, and the caller asserts on that.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ClientOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakecluster::Cluster::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
  }

  // A client of coordinator 0 alone, authenticated as the superuser.
  std::shared_ptr<Client> NewCoordinatorClient(ClientConfig config = {}) {
    auto conn = http::NewConnection({.Endpoints = {cluster_->endpoints()[0]}});
    EXPECT_TRUE(conn);
    config.Connection = *conn;
    config.Authentication = RawAuthentication(cluster_->AuthorizationHeader());
    auto c = NewClient(config);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // Counts over the whole cluster's journal, whichever coordinator took the request.
  size_t EndpointRequests() {
    return cluster_->journal()
        .Entries([](const fakecluster::JournalEntry& e) { return e.path == "/_api/cluster/endpoints"; })
        .size();
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
};

TEST_F(ClientOnFakeCluster, SynchronisationLearnsEveryCoordinator) {
  auto client = NewCoordinatorClient();
  ASSERT_EQ(client->Connection()->Endpoints().size(), 1u);
  ASSERT_TRUE(client->SynchronizeEndpoints(Background()));
  auto endpoints = client->Connection()->Endpoints();
  auto want = cluster_->endpoints();
  // The order of the endpoints does not matter here, so both lists are sorted before they are
  // compared.
  std::ranges::sort(endpoints);
  std::ranges::sort(want);
  EXPECT_EQ(endpoints, want);
}

TEST_F(ClientOnFakeCluster, SynchronisationLoopStopsWhenTheClientIsClosed) {
  // Declared before the client, which keeps a pointer to it, so that it is destroyed after the
  // client.
  ManualClock clock;
  auto client = NewCoordinatorClient({.SynchronizeEndpointsInterval = 60s, .SynchronizeEndpointsClock = &clock});
  // Waits for the pending timer as well as the request: only then has the loop begun its pause,
  // and Advance has a timer to fire.
  ASSERT_TRUE(Eventually([&] { return EndpointRequests() == 1 && clock.PendingTimers() == 1; }));
  EXPECT_EQ(client->Connection()->Endpoints().size(), 3u);
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return EndpointRequests() == 2 && clock.PendingTimers() == 1; }));

  // The hour spans 60 intervals. A loop still alive would send more requests or leave a timer
  // pending, so the two checks show that it has ended.
  client->Close();
  clock.Advance(1h);
  EXPECT_EQ(EndpointRequests(), 2u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ClientOnFakeCluster, ServerInformation) {
  auto client = NewCoordinatorClient();
  auto version = client->Version(WithValue(Background(), keyDetails, true));
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->Server, "corvane");
  EXPECT_EQ(version->Version.Major(), 3);
  EXPECT_TRUE(version->IsEnterprise());
  EXPECT_FALSE(version->Details.empty());

  auto role = client->ServerRole(Background());
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, ServerRoleCoordinator);
  auto id = client->ServerID(Background());
  ASSERT_TRUE(id);
  // The client knows coordinator 0 alone, so the answer can only be that server's ID.
  EXPECT_EQ(*id, cluster_->coordinator(0).server_id());
  EXPECT_TRUE(client->Cluster(Background()));
}

}  // namespace
}  // namespace corvanesync::driver
