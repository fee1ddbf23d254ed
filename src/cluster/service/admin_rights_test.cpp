/*
 * Exercises the cached login check against a fake cluster with one coordinator and no agents. Each
 * test gets a new cluster and an empty cache, and a manual clock moves time by exact amounts.
 * Where a test must tell a cached answer from a real check, it compares the number of user
 * requests in the cluster's journal before and after the call.
 */
#include "cluster/service/admin_rights.h"

#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"

namespace corvanesync::cluster {
namespace {

using fakecluster::Fault;

class AdminRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.jwt_secret = "s1";
    opts.users = {{.name = "root", .password = "", .grants = {{"*", "rw"}}},
                  {.name = "admin", .password = "pw", .grants = {{"*", "rw"}}},
                  {.name = "reader", .password = "pw", .grants = {{"*", "ro"}}}};
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto coordinators = access::InitCorvaneDBClient({.Auth = std::make_shared<access::testing::TestAuth>("s1"),
                                                     .Endpoints = cluster_->endpoints()})
                            .value();
    auth_ = std::make_unique<basicAuth>(coordinators, nullptr, logging::Logger(), clock_);
  }

  // The journal keeps growing during a test, so callers save one count and compare a later one
  // with it instead of expecting a fixed number.
  uint64_t UserRequests() {
    return cluster_->journal()
        .Entries([](const fakecluster::JournalEntry& e) { return e.path.starts_with("/_api/user/"); })
        .size();
  }

  // Declared before auth_, which holds a reference to it: members are destroyed in reverse order,
  // so the clock outlives its user.
  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::unique_ptr<basicAuth> auth_;
};

TEST_F(AdminRightsTest, ReadWriteLoginIsCachedForSixtySeconds) {
  ASSERT_TRUE(auth_->VerifyAdminRights("admin", "pw"));
  const uint64_t asked = UserRequests();
  EXPECT_GT(asked, 0u);

  // While cached, the cluster is not asked: even one refusing everything.
  cluster_->coordinator(0).InjectFault(Fault::Respond(401, R"({"error":true,"code":401,"errorNum":11})"));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(auth_->VerifyAdminRights("admin", "pw"));
  EXPECT_EQ(UserRequests(), asked);

  // The same password under another name is another login.
  EXPECT_FALSE(auth_->VerifyAdminRights("reader", "pw"));

  // 59 s plus 1 s makes the entry exactly 60 s old, which no longer counts as cached. The check
  // therefore reaches the coordinator, and the injected 401 refuses it.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(auth_->VerifyAdminRights("admin", "pw"));
  ASSERT_TRUE(cluster_->ClearAllFaults());
  EXPECT_TRUE(auth_->VerifyAdminRights("admin", "pw"));
}

TEST_F(AdminRightsTest, ReadOnlyIsRefusedAndNotCached) {
  const Status refused = auth_->VerifyAdminRights("reader", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Invalid grant. Got 'ro', needed 'rw'");
  // The credentials are valid and only the grant is too low; a second try must still cost new
  // requests, or a later change of the grant would go unnoticed.
  const uint64_t asked = UserRequests();
  EXPECT_FALSE(auth_->VerifyAdminRights("reader", "pw"));
  EXPECT_GT(UserRequests(), asked);
}

TEST_F(AdminRightsTest, WrongPasswordFails) {
  EXPECT_FALSE(auth_->VerifyAdminRights("admin", "nope"));
  EXPECT_FALSE(auth_->VerifyAdminRights("nobody", "pw"));
}

TEST_F(AdminRightsTest, PruningDropsEntriesOfSixtySeconds) {
  ASSERT_TRUE(auth_->VerifyAdminRights("admin", "pw"));
  clock_.Advance(std::chrono::seconds(60));
  auth_->cleanupBasicAuthCache();
  // Back at 30 s, an entry that had survived the pruning would be young enough to be served. A new
  // request therefore shows that the entry was removed, not merely expired.
  clock_.Advance(-std::chrono::seconds(30));
  const uint64_t asked = UserRequests();
  ASSERT_TRUE(auth_->VerifyAdminRights("admin", "pw"));
  EXPECT_GT(UserRequests(), asked);
}

}  // namespace
}  // namespace corvanesync::cluster
