// The target's upkeep of its way to the source: the synchronization
// service of a target (its state in a simulated cluster's agency, on a
// manual clock) against a real source master over loopback, which issues,
// renews and refuses queue tokens and takes the target's own token as a
// real source does. The client certificate's gauge is read from real
// certificates; the authentication trigger is shown through the gate of a
// real target master.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/certificates/certificates.h"
#include "base/runtime/eventually.h"
#include "fixtures/served_master.h"
#include "fixtures/sync_service.h"
#include "json/codec.h"
#include "master/metrics.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::ServedSyncMaster;
using testing::SyncServiceTest;

constexpr std::string_view kUpkeepClusterID = "cluster-b";
constexpr std::string_view kUpkeepIncomingPath = "/corvanedb/corvanesync/synchronizationState/incoming";
constexpr std::string_view kUpkeepLeadershipPath = "/corvanedb/corvanesync/leadership";
// Refuses every connection: an endpoint that is listed but never reached.
constexpr std::string_view kUpkeepDeadEndpoint = "http://127.0.0.1:1";
constexpr auto kUpkeepBound = 30s;

// A client of the real cache whose endpoint synchronization first runs the
// test's hook: the moment between the upkeep's read of the state and its
// update.
class hookedSourceClient final : public syncapi::API {
 public:
  hookedSourceClient(std::shared_ptr<syncapi::API> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  corvanesync::Status Close() override { return inner_->Close(); }
  syncapi::Endpoint Endpoint() const override { return inner_->Endpoint(); }
  corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                             const syncapi::RawAnswerSink& pass) override {
    return inner_->GetDirectMQMessagesRaw(ctx, channelName, pass);
  }
  corvanesync::Status Health(const Context& ctx) override { return inner_->Health(ctx); }
  std::shared_ptr<syncapi::MasterAPI> Master() override { return inner_->Master(); }
  Result<syncapi::Role> Role(const Context& ctx) override { return inner_->Role(ctx); }
  void SetShared() override { inner_->SetShared(); }
  Result<bool> SynchronizeMasterEndpoints(const Context& ctx) override {
    if (hook_) hook_();
    return inner_->SynchronizeMasterEndpoints(ctx);
  }
  Result<syncapi::VersionInfo> Version(const Context& ctx) override { return inner_->Version(ctx); }
  std::shared_ptr<syncapi::WorkerAPI> Worker() override { return inner_->Worker(); }

 private:
  std::shared_ptr<syncapi::API> inner_;
  std::function<void()> hook_;
};

// The real client cache, counting what it is asked and handing out hooked clients.
class hookedSourceCache final : public syncapi::Cacher {
 public:
  Result<std::shared_ptr<syncapi::API>> GetClient(const syncapi::EndpointsCreator& source,
                                                  const syncapi::Authentication& auth,
                                                  bool insecureSkipVerify) override {
    ++asked;
    auto client = CS_TRY(cache_.GetClient(source, auth, insecureSkipVerify));
    std::lock_guard lock(mu_);
    return std::shared_ptr<syncapi::API>(std::make_shared<hookedSourceClient>(std::move(client), hook_));
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::atomic<int> asked = 0;

 private:
  syncapi::ClientCache cache_;
  std::mutex mu_;
  std::function<void()> hook_;  // guarded by mu_
};

// The local queue's configurations and token renewals, counted; the next
// configuration, when a test says so, is made only after its hook ran.
class countingLocalMQ final : public synchronizationMQAPI {
 public:
  explicit countingLocalMQ(const Clock& clock) : mq_(clock) {}
  Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override {
    if (auto hook = std::exchange(beforeNextCreate, nullptr)) hook();
    ++created;
    return mq_.CreateMessageQueueConfig(ctx);
  }
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override {
    ++renewed;
    return mq_.RenewDirectMQToken(ctx, token);
  }
  std::vector<std::string> ValidTokensWithoutParent() override { return mq_.ValidTokensWithoutParent(); }
  Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) override {
    return mq_.CreateMessageQueueTopic(ctx, prefix);
  }
  corvanesync::Status EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) override {
    return mq_.EnsureMessageQueueTopic(ctx, topic);
  }
  std::atomic<int> created = 0;
  std::atomic<int> renewed = 0;
  // Set before the calls.
  std::function<void()> beforeNextCreate;

 private:
  testing::MemoryMQAPI mq_;
};

// How the target registers with its source: the request of the outgoing
// synchronization the source then holds for `kUpkeepClusterID`.
syncapi::OutgoingSynchronizationRequest upkeepTargetRequest() {
  syncapi::OutgoingSynchronizationRequest r;
  r.ID = std::string(kUpkeepClusterID);
  r.Target = syncapi::Endpoint{std::string(kUpkeepDeadEndpoint)};
  r.Channels.Inventory = "inventory-b";
  r.MessageQueueConfig.Endpoints = syncapi::Endpoint{std::string(kUpkeepDeadEndpoint)};
  r.MessageQueueConfig.Authentication.ClientToken = "first-target-token";
  return r;
}

// The client token of the target's queue as the source holds it.
std::string upkeepTokenAtSource(ServedSyncMaster& source) {
  const auto target = source.master().synchronization().cloneOutgoingTarget(std::string(kUpkeepClusterID));
  return target ? target->MessageQueueConfig.Authentication.ClientToken : "";
}

class IncomingUpkeepTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    source_.emplace("source", SourceOptions());
    ASSERT_TRUE(source_->AwaitLeading());
    service_ = std::make_unique<synchronizationService>(synchronizationServiceConfig{.clientCache = cache_,
                                                                                     .agencyController = *this,
                                                                                     .client = client_,
                                                                                     .taskAPI = *taskAPI_,
                                                                                     .mqAPI = localMQ_,
                                                                                     .stateSecret = kStateSecret},
                                                        logging::NewLogger({{.writer = lines_}}), clock_);
    ASSERT_TRUE(service_->Initialize(ctx()));
  }
  void TearDown() override {
    SyncServiceTest::TearDown();
    source_.reset();
  }
  virtual testing::ServedSyncMasterOptions SourceOptions() { return {}; }

  const Context& ctx() { return ctx_.ctx(); }
  std::shared_ptr<syncapi::MasterAPI> SourceMaster() {
    return source_->Client({.JWTSecret = std::string(ServedSyncMaster::kJWTSecret)})->Master();
  }
  // Our cluster as a target the source serves.
  void RegisterAtSource() { ASSERT_TRUE(SourceMaster()->OutgoingSynchronization(ctx(), upkeepTargetRequest())); }
  // An incoming synchronization in `status` from the source (or from
  // `source` when given), with a queue configuration the source issued
  // whose token expires `left` from now on our clock (none: no expiry
  // recorded).
  void SeedIncoming(const syncapi::SyncStatus& status, std::optional<Duration> left,
                    const syncapi::Endpoint& source = {}) {
    auto issued = SourceMaster()->CreateMessageQueueConfig(ctx());
    ASSERT_TRUE(issued) << issued.error().Message();
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.ClusterID = std::string(kUpkeepClusterID);
      s.Incoming.Source = source.IsEmpty() ? syncapi::Endpoint{source_->Endpoint()} : source;
      s.Incoming.Status = status;
      s.Incoming.RemoteMessageQueueConfig = {};
      static_cast<syncapi::MessageQueueConfig&>(s.Incoming.RemoteMessageQueueConfig) = *issued;
      if (left) s.Incoming.RemoteMessageQueueConfig.ClientTokenExpiresAt = json::Time::FromWall(clock_.Now() + *left);
      return ShardChanges{};
    }));
  }
  void ChangeIncoming(const std::function<void(IncomingSynchronizationState&)>& change) {
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      change(s.Incoming);
      return ShardChanges{};
    }));
  }
  IncomingSynchronizationState Incoming() { return service_->cloneState().Incoming; }
  nlohmann::json StoredIncoming() { return cluster_->agency().Get(kUpkeepIncomingPath); }
  int LinesWith(std::string_view text) {
    int n = 0;
    for (const auto& line : lines_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  hookedSourceCache cache_;
  countingLocalMQ localMQ_{clock_};
  std::optional<ServedSyncMaster> source_;
};

TEST_F(IncomingUpkeepTest, TheSourceTokenIsRenewedOnlyWithLessThanTwoHoursLeft) {
  const struct {
    std::string name;
    std::optional<Duration> left;
    bool renewed;
  } cases[] = {
      {"no expiry recorded, as a new synchronization stores it", std::nullopt, true},
      {"3 h left", 3h, false},
      {"1 h 59 min left", 1h + 59min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedIncoming(syncapi::SyncStatusRunning, c.left);
    const RemoteMessageQueueConfig before = Incoming().RemoteMessageQueueConfig;
    // The first pass of a new token loop works at once.
    auto pass = service_->incomingSourceTokenLoop();
    EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
    const RemoteMessageQueueConfig after = Incoming().RemoteMessageQueueConfig;
    EXPECT_EQ(after.Authentication.ClientToken, before.Authentication.ClientToken);
    if (c.renewed) {
      // The source renews for its time to live of 1 h.
      EXPECT_EQ(after.ClientTokenExpiresAt.ToWall(), clock_.Now() + 1h);
      EXPECT_EQ(StoredIncoming()["remote-mq-config"]["client-token-expires-at"],
                after.ClientTokenExpiresAt.Format().value());
    } else {
      EXPECT_TRUE(SameTime(after.ClientTokenExpiresAt, before.ClientTokenExpiresAt));
    }
  }
  EXPECT_EQ(LinesWith("Renewed incoming MQ client token"), 2);
  EXPECT_EQ(LinesWith("No need to renew incoming direct MQ token yet"), 1);
}

TEST_F(IncomingUpkeepTest, ARefusedTokenBringsANewSourceConfigurationAndOncePerLocalExpiryANewLocalToken) {
  RegisterAtSource();
  SeedIncoming(syncapi::SyncStatusRunning, 1h);
  // A token the source does not know, and a queue endpoint it no longer reports.
  const syncapi::Endpoint staleEndpoints{source_->Endpoint(), std::string(kUpkeepDeadEndpoint)};
  ChangeIncoming([&](IncomingSynchronizationState& in) {
    in.RemoteMessageQueueConfig.Endpoints = staleEndpoints;
    in.RemoteMessageQueueConfig.Authentication.ClientToken = "refused-token";
  });

  const nlohmann::json refusedStored = StoredIncoming()["remote-mq-config"]["authentication"]["clientToken"];
  auto renewal = service_->updateIncomingSynchronizationDirectMQToken(ctx());
  ASSERT_TRUE(renewal) << renewal.error().Message();
  const RemoteMessageQueueConfig fresh = Incoming().RemoteMessageQueueConfig;
  // The whole configuration is the source's new one.
  EXPECT_TRUE(fresh.Endpoints.EqualsOrder(syncapi::Endpoint{source_->Endpoint()})) << fresh.Endpoints.Entries().size();
  EXPECT_NE(fresh.Authentication.ClientToken, "refused-token");
  EXPECT_TRUE(source_->master().directMQ().IsDirectMQTokenValid(fresh.Authentication.ClientToken));
  EXPECT_EQ(fresh.ClientTokenExpiresAt.ToWall(), clock_.Now() + 1h);
  // Stored too (sealed).
  const nlohmann::json freshStored = StoredIncoming()["remote-mq-config"]["authentication"]["clientToken"];
  EXPECT_NE(freshStored, refusedStored);
  EXPECT_TRUE(freshStored.get<std::string>().starts_with("sealed1:")) << freshStored;
  // The local token had never been handed over: the source has a new one.
  EXPECT_EQ(localMQ_.created.load(), 1);
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-1");
  EXPECT_EQ(Incoming().expiresAt.ClientTokenExpiresAt.ToWall(), clock_.Now() + 1h);
  // That expiry lives in memory only.
  EXPECT_FALSE(StoredIncoming().contains("expiresAt")) << StoredIncoming().dump();

  // Refused again while the local token lives: only the source's side is new.
  ChangeIncoming([](IncomingSynchronizationState& in) {
    in.RemoteMessageQueueConfig.Authentication.ClientToken = "refused-again";
  });
  ASSERT_TRUE(service_->updateIncomingSynchronizationDirectMQToken(ctx()));
  EXPECT_NE(Incoming().RemoteMessageQueueConfig.Authentication.ClientToken, "refused-again");
  EXPECT_EQ(localMQ_.created.load(), 1);
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-1");

  // Once the local token has expired, the next recreation hands over another.
  clock_.Advance(1h + 1s);
  ChangeIncoming([](IncomingSynchronizationState& in) {
    in.RemoteMessageQueueConfig.Authentication.ClientToken = "refused-third";
  });
  ASSERT_TRUE(service_->updateIncomingSynchronizationDirectMQToken(ctx()));
  EXPECT_EQ(localMQ_.created.load(), 2);
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-2");
  EXPECT_EQ(LinesWith("remote MQ config recreated"), 3);
}

TEST_F(IncomingUpkeepTest, ASourceTokenLeftEmptyOnLoadingIsFetchedAfreshOnceWhileSynchronizing) {
  RegisterAtSource();
  const struct {
    syncapi::SyncStatus status;
    bool fetched;
  } cases[] = {
      {syncapi::SyncStatusRunning, true},
      {syncapi::SyncStatusInitialSync, true},
      {syncapi::SyncStatusInitializing, false},
  };
  int recreated = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.String());
    SeedIncoming(c.status, std::nullopt);
    // As a load leaves a token sealed with another master's secret.
    ChangeIncoming([](IncomingSynchronizationState& in) {
      in.RemoteMessageQueueConfig.Authentication.ClientToken.clear();
      in.RemoteMessageQueueConfig.ClientTokenExpiresAt = {};
    });
    auto pass = service_->incomingSourceTokenLoop();
    EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
    const RemoteMessageQueueConfig after = Incoming().RemoteMessageQueueConfig;
    if (!c.fetched) {
      EXPECT_EQ(after.Authentication.ClientToken, "");
      EXPECT_EQ(LinesWith("remote MQ config recreated"), recreated);
      continue;
    }
    ++recreated;
    EXPECT_EQ(LinesWith("remote MQ config recreated"), recreated);
    EXPECT_TRUE(source_->master().directMQ().IsDirectMQTokenValid(after.Authentication.ClientToken));
    EXPECT_EQ(after.ClientTokenExpiresAt.ToWall(), clock_.Now() + 1h);
    // The next pass renews that token as any other, and asks for no new one.
    clock_.Advance(5min);
    EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(300s)));
    EXPECT_EQ(LinesWith("remote MQ config recreated"), recreated);
  }
}

TEST_F(IncomingUpkeepTest, APeerWithoutATokenGetsTheHandedLocalTokenAgainAtMostOncePerMinute) {
  RegisterAtSource();
  SeedIncoming(syncapi::SyncStatusRunning, 3h);
  // The local token handed over lives 1 h from here.
  ASSERT_TRUE(service_->recreateTokens(ctx(), false));
  ASSERT_EQ(upkeepTokenAtSource(*source_), "token-1");
  // Each hand-over after the first renews the token handed last while it
  // is valid (renewed), or makes a new one (created).
  const struct {
    std::string name;
    Duration later;
    bool tokenless;
    std::string atSource;
    int renewed;
    int created;
  } steps[] = {
      {"a refused token while the local one lives", 0s, false, "token-1", 0, 1},
      {"no token at all", 0s, true, "token-1", 1, 1},
      {"no token again at once", 0s, true, "token-1", 1, 1},
      {"no token again a minute later", 60s, true, "token-1", 1, 1},
      {"no token again just past a minute", 1s, true, "token-1", 2, 1},
      {"a refused token long after, while the local one lives", 5min, false, "token-1", 2, 1},
      {"no token once the handed one has lapsed", 1h, true, "token-2", 3, 2},
      {"no token again past a minute", 61s, true, "token-2", 4, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.Advance(step.later);
    if (step.tokenless) {
      service_->TriggerTokenless();
    } else {
      service_->TriggerAuth();
    }
    service_->recreateTokensAfterAuthTrigger(ctx());
    EXPECT_EQ(upkeepTokenAtSource(*source_), step.atSource);
    EXPECT_EQ(localMQ_.renewed.load(), step.renewed);
    EXPECT_EQ(localMQ_.created.load(), step.created);
  }
  // Handed again with its time to live renewed.
  EXPECT_EQ(Incoming().expiresAt.ClientTokenExpiresAt.ToWall(), clock_.Now() + 1h);
  // The source's own queue configuration was never renewed or replaced.
  EXPECT_EQ(LinesWith("remote MQ config recreated"), 0);

  // Outside initial sync and running nothing is handed over.
  ChangeIncoming([](IncomingSynchronizationState& in) { in.Status = syncapi::SyncStatusCancelling; });
  clock_.Advance(2min);
  service_->TriggerTokenless();
  service_->recreateTokensAfterAuthTrigger(ctx());
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-2");
  EXPECT_EQ(localMQ_.renewed.load(), 4);
}

// Requests with a refused token by the hundred: the source is asked only
// when there is something to fetch or hand over, and then at most once a
// minute, also while it cannot be reached.
TEST_F(IncomingUpkeepTest, RefusedTokensAskTheSourceOnlyForSomethingToDoAndAtMostOncePerMinute) {
  RegisterAtSource();
  SeedIncoming(syncapi::SyncStatusRunning, 3h);
  // The local token handed over lives 1 h from here.
  ASSERT_TRUE(service_->recreateTokens(ctx(), false));
  std::atomic<int> asked = 0;
  cache_.SetHook([&] { ++asked; });
  const auto refused = [&](int requests) {
    for (int i = 0; i < requests; ++i) {
      service_->TriggerAuth();
      service_->recreateTokensAfterAuthTrigger(ctx());
    }
  };
  refused(200);
  EXPECT_EQ(asked.load(), 0);

  // The token handed lapses while the source is gone.
  clock_.Advance(1h + 1s);
  source_.reset();
  refused(200);
  EXPECT_EQ(asked.load(), 1);
  clock_.Advance(60s);
  refused(1);
  EXPECT_EQ(asked.load(), 1);
  clock_.Advance(1s);
  refused(1);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(localMQ_.created.load(), 1);
}

// The token loop's forced recreation and a refused token's, at once on a
// leader that has handed the source nothing: one token is minted, and the
// one recorded as handed is the one the source holds.
TEST_F(IncomingUpkeepTest, TwoRecreationsAtOnceHandTheSourceOneToken) {
  RegisterAtSource();
  SeedIncoming(syncapi::SyncStatusRunning, 3h);
  corvanesync::Status forced = Ok();
  // The second begins while the first makes its token.
  localMQ_.beforeNextCreate = [&] { std::jthread([&] { forced = service_->recreateTokens(ctx(), true); }).join(); };
  ASSERT_TRUE(service_->recreateTokens(ctx(), false));
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(localMQ_.created.load(), 1);
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-1");
  EXPECT_EQ(Incoming().handedToken, "token-1");
  // The forced one fetched the source's configuration anew all the same.
  EXPECT_EQ(LinesWith("remote MQ config recreated"), 1);
}

TEST_F(IncomingUpkeepTest, RecreatingTheTokensOutsideInitialSyncOrRunningIsRefusedWithoutAskingAnyone) {
  for (const syncapi::SyncStatus& status : {syncapi::SyncStatusInitializing, syncapi::SyncStatusCancelling}) {
    SCOPED_TRACE(status.String());
    SeedIncoming(status, std::nullopt);
    cache_.asked = 0;
    auto refused = service_->recreateTokens(ctx(), true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(syncapi::IsPreconditionFailed(refused.error()));
    EXPECT_EQ(refused.error().Message(),
              "recreate token works only on incoming DC with status running or initial-sync: precondition failed");
    EXPECT_EQ(cache_.asked.load(), 0);
    EXPECT_EQ(localMQ_.created.load(), 0);
  }
  // In initial sync an expired source configuration and the never handed
  // over local token are both made anew, unforced.
  RegisterAtSource();
  SeedIncoming(syncapi::SyncStatusInitialSync, std::nullopt);
  const std::string expiredToken = Incoming().RemoteMessageQueueConfig.Authentication.ClientToken;
  ASSERT_TRUE(service_->recreateTokens(ctx(), false));
  EXPECT_NE(Incoming().RemoteMessageQueueConfig.Authentication.ClientToken, expiredToken);
  EXPECT_EQ(upkeepTokenAtSource(*source_), "token-1");
}

TEST_F(IncomingUpkeepTest, AStateChangedWhileTheSourceIsAskedIsNotOverwritten) {
  // Each listed with an extra endpoint the source does not report, so that
  // the source's answer is a change; each list its own, as the cache keeps
  // one client per list and a synchronized client keeps the new one.
  const syncapi::Endpoint seededA{source_->Endpoint(), std::string(kUpkeepDeadEndpoint)};
  const syncapi::Endpoint seededB{source_->Endpoint(), "http://127.0.0.1:3"};
  const syncapi::Endpoint other{source_->Endpoint(), "http://127.0.0.1:2"};
  const struct {
    std::string name;
    syncapi::Endpoint seeded;
    std::function<void(IncomingSynchronizationState&)> meanwhile;
    syncapi::SyncStatus wantStatus;
    syncapi::Endpoint wantSource;
  } cases[] = {
      {"other status", seededA, [](IncomingSynchronizationState& in) { in.Status = syncapi::SyncStatusCancelling; },
       syncapi::SyncStatusCancelling, seededA},
      {"other source", seededB, [&](IncomingSynchronizationState& in) { in.Source = other; },
       syncapi::SyncStatusRunning, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedIncoming(syncapi::SyncStatusRunning, 3h, c.seeded);
    cache_.SetHook([&] { ChangeIncoming(c.meanwhile); });
    EXPECT_TRUE(service_->updateIncomingSynchronizationMasterEndpoint(ctx()));
    cache_.SetHook(nullptr);
    EXPECT_EQ(Incoming().Status, c.wantStatus);
    EXPECT_TRUE(Incoming().Source.EqualsOrder(c.wantSource)) << Incoming().Source.Entries().size();
  }
  // Both times the source's answer was a change, left unapplied.
  EXPECT_EQ(LinesWith("Incoming (source) master endpoints changed"), 2);
}

TEST_F(IncomingUpkeepTest, AnOperationIsNotRunWhenTheSourceCannotBeReached) {
  int ran = 0;
  const auto operation = [&](syncapi::API&) -> corvanesync::Status {
    ++ran;
    return Ok();
  };
  // No synchronization: no source to build a client for.
  auto none = service_->runIncomingOperation(ctx(), operation);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("Failed to create master client: ")) << none.error().Message();

  SeedIncoming(syncapi::SyncStatusRunning, 3h);
  ASSERT_TRUE(service_->runIncomingOperation(ctx(), operation));
  EXPECT_EQ(ran, 1);
  source_.reset();
  auto gone = service_->runIncomingOperation(ctx(), operation);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("Failed to synchronize remote (source) master endpoints: "))
      << gone.error().Message();
  EXPECT_EQ(ran, 1);
}

// The source tells external callers of two endpoints, its own first.
class IncomingSourceEndpointsTest : public IncomingUpkeepTest {
 protected:
  testing::ServedSyncMasterOptions SourceOptions() override {
    return {.moreExternalEndpoints = {std::string(kUpkeepDeadEndpoint)}};
  }
};

TEST_F(IncomingSourceEndpointsTest, TheSourceEndpointsAreFollowedWhenTheirSetChangesNotTheirOrder) {
  const std::string own = source_->Endpoint();
  const std::string dead(kUpkeepDeadEndpoint);
  const struct {
    std::string name;
    syncapi::Endpoint stored;
    syncapi::Endpoint want;
  } cases[] = {
      {"one of two known", {own}, {own, dead}},
      {"both known in another order", {dead, own}, {dead, own}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedIncoming(syncapi::SyncStatusRunning, 3h, c.stored);
    const int64_t version = service_->cloneState().version;
    // The first pass of a new endpoint loop works at once.
    auto pass = service_->incomingSourceEndpointsLoop();
    EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
    EXPECT_TRUE(Incoming().Source.EqualsOrder(c.want)) << StoredIncoming()["source"].dump();
    // An order-only difference is none: nothing is written.
    const bool changed = !c.stored.EqualsOrder(c.want);
    EXPECT_EQ(service_->cloneState().version, version + (changed ? 1 : 0));
    if (changed) {
      EXPECT_EQ(StoredIncoming()["source"], nlohmann::json(c.want.Entries()));
    }
  }
  EXPECT_EQ(LinesWith("Incoming (source) master endpoints changed"), 1);
}

// No source is asked for the certificate's days.
class IncomingCertificateTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    auto caPem = certificates::CreateCertificate({.ValidFor = 365 * 24h, .IsCA = true, .ECDSACurve = "P256"});
    ASSERT_TRUE(caPem);
    auto ca = certificates::LoadCAFromPEM(caPem->Certificate, caPem->Key);
    ASSERT_TRUE(ca);
    auto client =
        certificates::CreateCertificate({.ValidFor = 30 * 24h, .IsClientAuth = true, .ECDSACurve = "P256"}, &*ca);
    auto other = certificates::CreateCertificate({.IsClientAuth = true, .ECDSACurve = "P256"}, &*ca);
    ASSERT_TRUE(client && other);
    auth_.CACertificate = caPem->Certificate;
    auth_.ClientCertificate = client->Certificate;
    auth_.ClientKey = client->Key;
    otherKey_ = other->Key;
    // The client certificate comes first in its chain and ends before its CA.
    notAfter_ = certificates::LoadCertPool(client->Certificate).value()->Certificates.front().NotAfter();
  }
  void SetIncoming(const syncapi::SyncStatus& status, const syncapi::TLSAuthentication& auth) {
    ASSERT_TRUE(service_->updateStateIncoming(ctx_.ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Source = syncapi::Endpoint{"https://source:8629"};
      s.Incoming.Status = status;
      s.Incoming.Authentication = auth;
      return ShardChanges{};
    }));
  }
  // Moves the clock to `left` before the client certificate's end.
  void LeftUntilExpiry(Duration left) { clock_.Advance(notAfter_ - left - clock_.Now()); }
  double Days() { return incomingClientCertExpirationDaysGauge->Value(); }

  syncapi::TLSAuthentication auth_;
  std::string otherKey_;
  WallTime notAfter_;
};

TEST_F(IncomingCertificateTest, TheGaugeCountsWholeDaysLeftOnTheClientCertificate) {
  SetIncoming(syncapi::SyncStatusRunning, auth_);
  LeftUntilExpiry(10 * 24h + 1h);
  // The first pass of a new loop works at once, the next a day later.
  auto pass = service_->incomingTLSExpirationLoop();
  EXPECT_EQ(pass(ctx_.ctx(), 1ms), std::make_pair(true, Duration(24h)));
  EXPECT_EQ(Days(), 10);
  bool told = false;
  for (const auto& line : lines_->Lines()) {
    told = told || line.find("Incoming synchronization client certificate will expire in 10 days") != std::string::npos;
  }
  EXPECT_TRUE(told);
  // Whole days truncated toward zero: negative only a full day after the end.
  const struct {
    Duration left;
    double days;
  } cases[] = {{1h, 0}, {-23h, 0}, {-25h, -1}};
  for (const auto& c : cases) {
    LeftUntilExpiry(c.left);
    service_->updateIncomingSynchronizationTLSExpiration(ctx_.ctx());
    EXPECT_EQ(Days(), c.days) << std::chrono::duration_cast<std::chrono::hours>(c.left).count() << " h left";
  }
}

TEST_F(IncomingCertificateTest, TheGaugeIsLeftAloneWithoutAnActiveSynchronizationOrAUsableCertificate) {
  syncapi::TLSAuthentication noCertificate = auth_;
  noCertificate.ClientCertificate.clear();
  syncapi::TLSAuthentication noKey = auth_;
  noKey.ClientKey.clear();
  syncapi::TLSAuthentication wrongKey = auth_;
  wrongKey.ClientKey = otherKey_;
  const struct {
    std::string name;
    syncapi::SyncStatus status;
    syncapi::TLSAuthentication auth;
  } cases[] = {
      {"inactive", syncapi::SyncStatusInactive, auth_},
      {"no client certificate", syncapi::SyncStatusRunning, noCertificate},
      {"a certificate without its key, which makes no client certificate", syncapi::SyncStatusRunning, noKey},
      {"a key of another certificate", syncapi::SyncStatusRunning, wrongKey},
  };
  LeftUntilExpiry(10 * 24h + 1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetIncoming(c.status, c.auth);
    incomingClientCertExpirationDaysGauge->Set(-999);
    service_->updateIncomingSynchronizationTLSExpiration(ctx_.ctx());
    EXPECT_EQ(Days(), -999);
  }
  int warned = 0;
  for (const auto& line : lines_->Lines()) {
    warned += line.find("Failed to create TLS config from incoming synchronization (client authentication)") !=
              std::string::npos;
    // The key is a secret: no line quotes it.
    EXPECT_EQ(line.find(otherKey_.substr(40, 40)), std::string::npos) << line;
  }
  EXPECT_EQ(warned, 1);
}

// A real source master that serves our cluster as its target, and a real
// target master that begins to lead with a running synchronization from
// it, loaded from its agency. The target's source token has 3 h left:
// nothing asks for a renewal or a new configuration by itself.
class IncomingUpkeepMastersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source_.AwaitLeading());
    const auto sourceMaster = source_.Client({.JWTSecret = std::string(ServedSyncMaster::kJWTSecret)})->Master();
    ASSERT_TRUE(sourceMaster->OutgoingSynchronization(ctx(), upkeepTargetRequest()));
    auto issued = sourceMaster->CreateMessageQueueConfig(ctx());
    ASSERT_TRUE(issued) << issued.error().Message();
    issued_ = *issued;
  }
  void StartTarget(const std::vector<ShardSynchronizationState>& shards = {}, Duration tokenTTL = 1h) {
    testing::ServedSyncMasterOptions options{.directMQTokenTTL = tokenTTL};
    options.seed = [&](fakecluster::Cluster& cluster, const Clock& clock) {
      SynchronizationState s;
      s.StructureVersion = synchronizationStateStructureVersion;
      s.ClusterID = std::string(kUpkeepClusterID);
      s.Incoming.Source = syncapi::Endpoint{source_.Endpoint()};
      s.Incoming.Status = syncapi::SyncStatusRunning;
      static_cast<syncapi::MessageQueueConfig&>(s.Incoming.RemoteMessageQueueConfig) = issued_;
      s.Incoming.RemoteMessageQueueConfig.ClientTokenExpiresAt = json::Time::FromWall(clock.Now() + 3h);
      for (const auto& shard : shards) s.Incoming.AddShardState(shard.CreateShardKey(), shard);
      cluster.agency().Set("/corvanedb/corvanesync/synchronizationState",
                           nlohmann::json::parse(json::Marshal(s).value()));
    };
    target_.emplace("target", std::move(options));
    ASSERT_TRUE(target_->AwaitLeading());
  }
  // The source takes the target's queue to be the target's master, where
  // its token loop renews the target's token.
  void PointSourceAtTargetQueue() {
    ASSERT_TRUE(source_.master().synchronization().updateStateOutgoing(
        ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
          s.UpdateTarget(std::string(kUpkeepClusterID), [&](OutgoingSynchronizationState& t) {
            t.MessageQueueConfig.Endpoints = syncapi::Endpoint{target_->Endpoint()};
          });
          return ShardChanges{};
        }));
  }
  // How often the source was handed a token of the target's queue.
  int HandedToSource() {
    int n = 0;
    for (const auto& line : source_.Lines()) n += line.find("token updated") != std::string::npos;
    return n;
  }
  const Context& ctx() { return ctx_.ctx(); }
  std::shared_ptr<syncapi::MasterAPI> TargetMaster(syncapi::AuthenticationConfig auth) {
    return target_->Client(std::move(auth))->Master();
  }
  // The first token handed to the source, once handed, and a clone of it
  // as a task of the source takes one.
  void AwaitFirstHandOver(std::string& held, std::string& taskToken) {
    ASSERT_TRUE(testutil::Eventually([&] { return HandedToSource() == 1; }, kUpkeepBound));
    held = upkeepTokenAtSource(source_);
    ASSERT_NE(held, "first-target-token");
    auto cloned = TargetMaster({.BearerToken = held})->CloneDirectMQToken(ctx(), held);
    ASSERT_TRUE(cloned) << cloned.error().Message();
    taskToken = cloned->Token;
  }
  // A stranger's request with a bearer token the target never issued,
  // refused, and the target's token pass it wakes, ended.
  void RefuseMadeUpToken() {
    const synchronizationService& sync = target_->master().synchronization();
    const int passes = sync.TokenPassesForTest();
    const auto refused = TargetMaster({.BearerToken = "made-up-token"})->RenewDirectMQToken(ctx(), "made-up-token");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(syncapi::IsUnauthorized(refused.error())) << refused.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return sync.TokenPassesForTest() > passes; }, kUpkeepBound));
  }
  // Another master takes the target's leadership and then leaves it: the
  // target's master leads again in a new term, which knows nothing that
  // the last one kept in memory only.
  void ChangeTargetLeader() {
    fakecluster::AgencyStore& agency = target_->cluster().agency();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(target_->clock().Now().time_since_epoch());
    agency.Set(kUpkeepLeadershipPath, {{"data", "another-master"}, {"ttl", now.count() + 3600}});
    for (int i = 0; i < 60; ++i) {
      if (testutil::Eventually([&] { return !target_->master().IsLeaderRunning(); }, 300ms)) break;
      ASSERT_TRUE(target_->Advance(1s));
    }
    ASSERT_FALSE(target_->master().IsLeaderRunning());
    const auto removed =
        agency.Write(nlohmann::json::array({nlohmann::json::array({{{kUpkeepLeadershipPath, {{"op", "delete"}}}}})}));
    ASSERT_TRUE(removed && removed->any_applied);
    ASSERT_TRUE(target_->AwaitLeading());
  }

  ScopedContext ctx_{WithTimeout(Background(), kUpkeepBound)};
  ServedSyncMaster source_{"source"};
  syncapi::MessageQueueConfigExt issued_;
  std::optional<ServedSyncMaster> target_;
};

// A bearer token the target never issued suggests that the source holds
// a lapsed token of the target's: the target hands it a fresh one.
TEST_F(IncomingUpkeepMastersTest, ATokenTheTargetRefusesHandsTheSourceAFreshTargetToken) {
  StartTarget();
  EXPECT_EQ(upkeepTokenAtSource(source_), "first-target-token");

  const auto refused =
      TargetMaster({.BearerToken = "not-a-queue-token"})->RenewDirectMQToken(ctx(), "not-a-queue-token");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsUnauthorized(refused.error())) << refused.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return upkeepTokenAtSource(source_) != "first-target-token"; }, kUpkeepBound));
  EXPECT_TRUE(target_->master().directMQ().IsDirectMQTokenValid(upkeepTokenAtSource(source_)));
  // The source's token had not expired: the target keeps it.
  EXPECT_EQ(
      target_->master().synchronization().cloneState().Incoming.RemoteMessageQueueConfig.Authentication.ClientToken,
      issued_.Authentication.ClientToken);
}

// A source that lost the target's token (it did not open on loading) and
// a target whose token at the source has not expired: the source's token
// loop asks the target, and the target pushes that token again at once.
TEST_F(IncomingUpkeepMastersTest, ASourceThatLostItsTargetTokenGetsItBackAtItsNextTokenPass) {
  StartTarget();
  synchronizationService& atSource = source_.master().synchronization();
  const std::string targetID(kUpkeepClusterID);
  // Its first refused token makes the target hand the source a token that
  // lives an hour.
  PointSourceAtTargetQueue();
  (void)TargetMaster({.BearerToken = "not-a-queue-token"})->RenewDirectMQToken(ctx(), "not-a-queue-token");
  ASSERT_TRUE(testutil::Eventually([&] { return upkeepTokenAtSource(source_) != "first-target-token"; }, kUpkeepBound));
  const std::string handed = upkeepTokenAtSource(source_);

  // As a leader with another secret loads it.
  ASSERT_TRUE(atSource.updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget(targetID,
                   [](OutgoingSynchronizationState& t) { t.MessageQueueConfig.Authentication.ClientToken.clear(); });
    return ShardChanges{};
  }));
  ASSERT_EQ(upkeepTokenAtSource(source_), "");
  // The first pass of a token loop works at once.
  auto pass = atSource.outgoingTokenLoop(targetID);
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
  ASSERT_TRUE(testutil::Eventually([&] { return !upkeepTokenAtSource(source_).empty(); }, kUpkeepBound));
  // The token the source's tasks cloned theirs from, so they keep them.
  EXPECT_EQ(upkeepTokenAtSource(source_), handed);
  EXPECT_TRUE(target_->master().directMQ().IsDirectMQTokenValid(handed));
  // It lives an hour: the source's next token pass renews it at the target.
  auto next = atSource.outgoingTokenLoop(targetID);
  EXPECT_EQ(next(ctx(), 1ms), std::make_pair(true, Duration(300s)));
  EXPECT_EQ(upkeepTokenAtSource(source_), handed);
  int renewedLines = 0;
  for (const auto& line : source_.Lines()) {
    renewedLines += line.find("Renewed outgoing MQ client token") != std::string::npos;
  }
  EXPECT_EQ(renewedLines, 1);
}

// Strangers ask the target's leader for a token without showing one, every
// few seconds for longer than two token lifetimes. Each time the source is
// handed a token it is the one it holds, so the token a send task cloned
// from it, and renews as tasks do, is never removed with an abandoned
// parent.
TEST_F(IncomingUpkeepMastersTest, AsksWithoutATokenNeverTakeTheSourceOrItsTasksTheirTokens) {
  constexpr Duration kTokenTTL = 2min;
  StartTarget({}, kTokenTTL);
  synchronizationService& atSource = source_.master().synchronization();
  const std::string targetID(kUpkeepClusterID);
  PointSourceAtTargetQueue();
  const auto stranger = TargetMaster({});
  const auto askWithoutToken = [&] {
    const auto refused = stranger->RenewDirectMQToken(ctx(), "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(syncapi::IsUnauthorized(refused.error())) << refused.error().Message();
  };
  // A new leader knows no token handed to the source: the first ask brings
  // the source a new one.
  ASSERT_NO_FATAL_FAILURE(askWithoutToken());
  std::string held, taskToken;
  ASSERT_NO_FATAL_FAILURE(AwaitFirstHandOver(held, taskToken));

  // The target hands a token over at most once a minute; each hand-over is
  // awaited before its clock moves on.
  int handed = 1;
  Duration sinceHanded = 0s;
  for (Duration at = 5s; at <= 5min; at += 5s) {
    SCOPED_TRACE(::testing::Message() << "at " << std::chrono::duration_cast<std::chrono::seconds>(at).count()
                                      << " s of the target's clock");
    ASSERT_TRUE(target_->Advance(5s));
    sinceHanded += 5s;
    ASSERT_NO_FATAL_FAILURE(askWithoutToken());
    if (sinceHanded > 60s) {
      ++handed;
      sinceHanded = 0s;
      ASSERT_TRUE(testutil::Eventually([&] { return HandedToSource() >= handed; }, kUpkeepBound));
    }
    // The source's token loop and the task renew well before a lifetime ends.
    if (at % 30s == Duration::zero()) {
      auto pass = atSource.outgoingTokenLoop(targetID);
      EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
      const auto renewed = TargetMaster({.BearerToken = taskToken})->RenewDirectMQToken(ctx(), taskToken);
      ASSERT_TRUE(renewed) << renewed.error().Message();
    }
  }
  EXPECT_EQ(upkeepTokenAtSource(source_), held);
  // Every token that lapsed meanwhile is removed, and those two are not.
  directMQService& tokens = target_->master().directMQ();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& [token, entry] : tokens.TokenList().Tokens) {
          if (entry.IsExpired(target_->clock())) return false;
        }
        return true;
      },
      kUpkeepBound));
  EXPECT_TRUE(tokens.IsDirectMQTokenValid(held));
  EXPECT_TRUE(tokens.IsDirectMQTokenValid(taskToken));
}

// The target's leader changes after it handed the source a token from
// which a task of the source cloned its own. The new leader knows of no
// token handed: strangers' made-up tokens, the first before the source
// renews one there, must not have it hand the source a new one while a
// token handed out may still be the source's, for longer than a token's
// lifetime. The source's renewals tell it which token that is; once that
// one has lapsed, the source's refused renewal brings it a new one.
TEST_F(IncomingUpkeepMastersTest, AStrangersTokenAtANewLeaderNeverTakesTheSourceOrItsTasksTheirTokens) {
  constexpr Duration kTokenTTL = 4min;
  StartTarget({}, kTokenTTL);
  synchronizationService& atSource = source_.master().synchronization();
  const std::string targetID(kUpkeepClusterID);
  PointSourceAtTargetQueue();
  // The first leader, which has handed out nothing, hands the source a
  // token at the first token it refuses.
  ASSERT_NO_FATAL_FAILURE(RefuseMadeUpToken());
  std::string held, taskToken;
  ASSERT_NO_FATAL_FAILURE(AwaitFirstHandOver(held, taskToken));

  ASSERT_NO_FATAL_FAILURE(ChangeTargetLeader());
  // Past the minute in which refused tokens have the source asked once.
  ASSERT_TRUE(target_->Advance(61s));
  for (Duration at = 5s; at <= 5min; at += 5s) {
    SCOPED_TRACE(::testing::Message() << "at " << std::chrono::duration_cast<std::chrono::seconds>(at).count()
                                      << " s of the new term");
    ASSERT_TRUE(target_->Advance(5s));
    ASSERT_NO_FATAL_FAILURE(RefuseMadeUpToken());
    // The source's token loop and the task renew well before a lifetime
    // ends, the first time after six strangers.
    if (at % 30s == Duration::zero()) {
      auto pass = atSource.outgoingTokenLoop(targetID);
      EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
      const auto renewed = TargetMaster({.BearerToken = taskToken})->RenewDirectMQToken(ctx(), taskToken);
      ASSERT_TRUE(renewed) << renewed.error().Message();
    }
  }
  EXPECT_EQ(HandedToSource(), 1);
  EXPECT_EQ(upkeepTokenAtSource(source_), held);
  directMQService& tokens = target_->master().directMQ();
  EXPECT_TRUE(tokens.IsDirectMQTokenValid(held));
  EXPECT_TRUE(tokens.IsDirectMQTokenValid(taskToken));

  // Taught by the renewals, the new leader hands a source that asks
  // without a token the one it holds.
  const int passes = target_->master().synchronization().TokenPassesForTest();
  const auto tokenless = TargetMaster({})->RenewDirectMQToken(ctx(), "");
  ASSERT_FALSE(tokenless);
  EXPECT_TRUE(syncapi::IsUnauthorized(tokenless.error())) << tokenless.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return HandedToSource() == 2; }, kUpkeepBound));
  // The source took it before it answered, and the pass records the new
  // expiry only after that answer: the clock moves once the pass ended.
  ASSERT_TRUE(testutil::Eventually([&] { return target_->master().synchronization().TokenPassesForTest() > passes; },
                                   kUpkeepBound));
  EXPECT_EQ(upkeepTokenAtSource(source_), held);

  // That token lapses: the source's next renewal is refused, and the
  // target hands it a new one.
  ASSERT_TRUE(target_->Advance(kTokenTTL + 1s));
  auto pass = atSource.outgoingTokenLoop(targetID);
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(60s)));
  ASSERT_TRUE(testutil::Eventually([&] { return HandedToSource() == 3; }, kUpkeepBound));
  const std::string fresh = upkeepTokenAtSource(source_);
  EXPECT_NE(fresh, held);
  EXPECT_TRUE(tokens.IsDirectMQTokenValid(fresh));
}

// A new leader makes the source a token when its own has lapsed; the
// source fails to take it (it cannot store it). That token, valid and
// handed out without a parent, is known not to be the source's: the next
// refused token, past the minute, has it pushed again, no other made.
TEST_F(IncomingUpkeepMastersTest, ATokenTheSourceFailedToTakeIsHandedAtTheNextRefusedToken) {
  constexpr Duration kTokenTTL = 4min;
  StartTarget({}, kTokenTTL);
  PointSourceAtTargetQueue();
  ASSERT_NO_FATAL_FAILURE(RefuseMadeUpToken());
  std::string held, taskToken;
  ASSERT_NO_FATAL_FAILURE(AwaitFirstHandOver(held, taskToken));
  ASSERT_NO_FATAL_FAILURE(ChangeTargetLeader());
  ASSERT_TRUE(target_->Advance(kTokenTTL + 1s));
  directMQService& tokens = target_->master().directMQ();
  ASSERT_FALSE(tokens.IsDirectMQTokenValid(held));
  ASSERT_EQ(tokens.ValidTokensWithoutParent(), std::vector<std::string>{});

  fakecluster::Endpoint& sourceAgency = source_.cluster().agent(0);
  sourceAgency.InjectFault(fakecluster::Fault::Respond(412, R"({"results":[0]})").OnPath("/_api/agency/write"));
  ASSERT_NO_FATAL_FAILURE(RefuseMadeUpToken());
  const std::vector<std::string> made = tokens.ValidTokensWithoutParent();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(HandedToSource(), 1);
  EXPECT_EQ(upkeepTokenAtSource(source_), held);
  ASSERT_TRUE(sourceAgency.ClearFaults());

  ASSERT_TRUE(target_->Advance(61s));
  ASSERT_NO_FATAL_FAILURE(RefuseMadeUpToken());
  ASSERT_TRUE(testutil::Eventually([&] { return HandedToSource() == 2; }, kUpkeepBound));
  EXPECT_EQ(upkeepTokenAtSource(source_), made.front());
  EXPECT_EQ(tokens.ValidTokensWithoutParent(), made);
}

TEST_F(IncomingUpkeepMastersTest, ATargetAsksItsSourceForTheDataCentresAndTheSourcesServerMode) {
  ShardSynchronizationState shard{.Database = "_system", .Collection = "orders", .ShardIndex = 0};
  shard.Status = syncapi::SyncStatusRunning;
  StartTarget({shard});
  // Inventories are read in the cluster's mode, once the cluster service knows it.
  ASSERT_TRUE(testutil::Eventually([&] { return target_->master().cluster().Mode() == access::ClusterModeFull; }));
  const auto target = TargetMaster({.JWTSecret = std::string(ServedSyncMaster::kJWTSecret)});

  const auto centres = target->GetDataCentersInfo(ctx());
  ASSERT_TRUE(centres) << centres.error().Message();
  std::vector<std::string> ids;
  for (const auto& dc : centres->DataCenters) ids.push_back(dc.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"target", "source"}));

  auto barrier = target->GetSynchronizationBarrierStatus(ctx());
  ASSERT_TRUE(barrier) << barrier.error().Message();
  EXPECT_EQ(barrier->NotInSyncShards, 1);
  EXPECT_FALSE(barrier->SourceServerReadonly);
  source_.cluster().admin().SetMode("readonly");
  barrier = target->GetSynchronizationBarrierStatus(ctx());
  ASSERT_TRUE(barrier) << barrier.error().Message();
  EXPECT_TRUE(barrier->SourceServerReadonly);
}

}  // namespace
}  // namespace corvanesync::syncmaster
