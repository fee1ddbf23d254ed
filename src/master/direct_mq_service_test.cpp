// The direct-queue token service against the simulated cluster's agency
// over loopback, as a master that leads there: what it stores, what a new
// leader loads, the removal loop on a manual clock, and a lost leadership
// that refuses a write and leaves memory as it was.
#include "master/direct_mq_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logging/logger.h"
#include "base/runtime/eventually.h"
#include "fixtures/master_agency.h"
#include "master/metrics.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kDirectMQTokensPath = "/corvanedb/corvanesync/directMQTokens";
constexpr auto kDirectMQTokenTTL = 10s;

class DirectMQServiceTest : public testing::LeadingMasterAgencyTest,
                            public directMQMasterAPI,
                            public directMQTaskAPI,
                            public directMQWorkerAPI {
 protected:
  std::unique_ptr<directMQService> NewTokenService() {
    return std::make_unique<directMQService>(
        directMQServiceDependencies{.agencyController = *this, .master = *this, .tasks = *this, .workers = *this},
        logging::NewLogger({{.writer = lines_}}), kDirectMQTokenTTL, clock_);
  }

  nlohmann::json StoredTokens() { return cluster_->agency().Get(std::string(kDirectMQTokensPath) + "/tokens"); }

  // directMQMasterAPI, directMQTaskAPI, directMQWorkerAPI: unused here.
  Result<std::string> CACertificate() override { return std::string(); }
  std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string&, const std::string&,
                                                                  const std::string&, int64_t) override {
    return std::nullopt;
  }
  syncapi::Endpoint LocalMasterEndpoints(bool) override { return {}; }
  std::vector<syncapi::TaskInfo> TasksByChannel(const std::string&) const override { return {}; }
  std::string CACertificate() const override { return {}; }
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context&, const std::string&) override {
    return Fail(syncapi::NotFoundError());
  }

  ManualClock clock_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
};

TEST_F(DirectMQServiceTest, FirstStartStampsTheVersion) {
  const double empty = directMQStorageCounters->WithLabelValues("load", "success", "empty").Value();
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  EXPECT_EQ(directMQStorageCounters->WithLabelValues("load", "success", "empty").Value(), empty + 1);
  EXPECT_EQ(cluster_->agency().Get(std::string(kDirectMQTokensPath) + "/structureVersion"), "0.2");
  EXPECT_FALSE(service->IsDirectMQTokenValid("anything"));
  // A stamped list is not stamped again.
  const size_t writes = AgencyWrites();
  ASSERT_TRUE(NewTokenService()->Initialize(Background()));
  EXPECT_EQ(AgencyWrites(), writes);
}

TEST_F(DirectMQServiceTest, TokensAreStoredAndANewLeaderLoadsThem) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const syncapi::DirectMQToken created = service->CreateDirectMQToken(Background()).value();
  EXPECT_EQ(created.TokenTTL, kDirectMQTokenTTL);
  clock_.Advance(4s);
  const syncapi::DirectMQToken clone = service->CloneDirectMQToken(Background(), created.Token).value();
  EXPECT_EQ(clone.TokenTTL, 6s);
  const syncapi::DirectMQToken renewed = service->RenewDirectMQToken(Background(), created.Token).value();
  EXPECT_EQ(renewed.Token, created.Token);
  EXPECT_EQ(renewed.TokenTTL, kDirectMQTokenTTL);

  const nlohmann::json stored = StoredTokens();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[clone.Token]["parent-token"], created.Token);
  EXPECT_FALSE(stored[created.Token].contains("parent-token"));

  auto next = NewTokenService();
  ASSERT_TRUE(next->Initialize(Background()));
  const DirectMQTokenList loaded = next->TokenList();
  ASSERT_EQ(loaded.Tokens.size(), 2u);
  EXPECT_EQ(loaded.Tokens.at(created.Token).ExpiresAt.ToWall(), clock_.Now() + kDirectMQTokenTTL);
  EXPECT_EQ(loaded.Tokens.at(clone.Token).ParentToken, created.Token);
  EXPECT_TRUE(next->IsDirectMQTokenValid(clone.Token));
}

TEST_F(DirectMQServiceTest, AFailedWriteLeavesMemoryUnchanged) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const syncapi::DirectMQToken token = service->CreateDirectMQToken(Background()).value();
  const DirectMQTokenList before = service->TokenList();
  const nlohmann::json storedBefore = StoredTokens();

  cluster_->agency().Set(testing::kMasterLeaderPath, "another-master");
  clock_.Advance(5s);
  auto created = service->CreateDirectMQToken(Background());
  ASSERT_FALSE(created);
  EXPECT_TRUE(driver::IsPreconditionFailed(created.error()));
  EXPECT_FALSE(service->RenewDirectMQToken(Background(), token.Token));
  EXPECT_FALSE(service->CloneDirectMQToken(Background(), token.Token));
  EXPECT_EQ(preconditionsFailed_, 3);

  const DirectMQTokenList after = service->TokenList();
  ASSERT_EQ(after.Tokens.size(), 1u);
  EXPECT_EQ(after.Tokens.at(token.Token).ExpiresAt, before.Tokens.at(token.Token).ExpiresAt);
  EXPECT_EQ(StoredTokens(), storedBefore);
}

TEST_F(DirectMQServiceTest, TheLoopRemovesExpiredTokensWithTheirDescendants) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const std::string root = service->CreateDirectMQToken(Background()).value().Token;
  const std::string clone = service->CloneDirectMQToken(Background(), root).value().Token;
  const std::string grandchild = service->CloneDirectMQToken(Background(), clone).value().Token;
  clock_.Advance(5s);
  const std::string later = service->CreateDirectMQToken(Background()).value().Token;

  ScopedContext loopCtx(WithCancel(Background()));
  std::jthread loop([&] { service->RemoveExpiredTokenLoop(loopCtx.ctx()); });
  // The loop sleeps on the manual clock until the earliest expiry; time
  // moves in steps, short of the later token's expiry, so that a wait that
  // began between two steps still ends.
  const WallTime limit = clock_.Now() + 9s;
  ASSERT_TRUE(Eventually(
      [&] {
        if (StoredTokens().size() == 1 && service->TokenList().Tokens.size() == 1) return true;
        if (clock_.Now() < limit) clock_.Advance(1s);
        return false;
      },
      30s));
  EXPECT_TRUE(StoredTokens().contains(later));
  EXPECT_TRUE(service->IsDirectMQTokenValid(later));
  EXPECT_FALSE(service->IsDirectMQTokenValid(grandchild));
  loopCtx.cancel()();
}

}  // namespace
}  // namespace corvanesync::syncmaster
