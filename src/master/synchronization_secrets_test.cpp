// The secrets of the synchronization state in the simulated cluster's
// agency: sealed on every write, opened on loading, plain ones of older
// records sealed when loaded, sealed ones that do not open (a master with
// a stale secret) skipped with a warning naming their field but kept
// stored for a master that opens them, and refused only by a master
// without a secret.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/sync_service.h"
#include "json/codec.h"

namespace corvanesync::syncmaster {
namespace {

using testing::SyncServiceTest;

constexpr std::string_view kSecretsStatePath = "/corvanedb/corvanesync/synchronizationState";

class SynchronizationSecretsTest : public SyncServiceTest {
 protected:
  const Context& ctx() { return ctx_.ctx(); }
  void SetStored(const std::string& below, const nlohmann::json& value) {
    cluster_->agency().Set(std::string(kSecretsStatePath) + "/" + below, value);
  }
};

TEST_F(SynchronizationSecretsTest, PlainSecretsOfAnOlderRecordAreReadAsTheyStandAndSealedOnLoading) {
  SynchronizationState older;
  older.StructureVersion = "0.2";
  older.Incoming.Source = syncapi::Endpoint{"https://source:8629"};
  older.Incoming.Authentication = {
      {.ClientCertificate = "cert", .ClientKey = "plain-key", .ClientToken = "plain-token"}, "ca"};
  older.Incoming.Status = syncapi::SyncStatusRunning;
  older.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken = "plain-mq";
  older.AddTarget(TargetRequest("t1"));
  older.UpdateTarget(
      "t1", [](OutgoingSynchronizationState& t) { t.MessageQueueConfig.Authentication.ClientToken = "plain-t1"; });
  cluster_->agency().Set(std::string(kSecretsStatePath), nlohmann::json::parse(json::Marshal(older).value()));

  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "plain in the agency" : "sealed by the first load");
    auto [loaded, next] = Reload(kStateSecret);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const SynchronizationState s = next->cloneState();
    EXPECT_EQ(s.Incoming.Authentication.ClientKey, "plain-key");
    EXPECT_EQ(s.Incoming.Authentication.ClientToken, "plain-token");
    EXPECT_EQ(s.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken, "plain-mq");
    EXPECT_EQ(next->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken, "plain-t1");

    const nlohmann::json stored = StoredState();
    EXPECT_EQ(stored.dump().find("plain-"), std::string::npos) << stored.dump();
    EXPECT_EQ(stored["incoming"]["authentication"]["clientCertificate"], "cert");
    EXPECT_EQ(stored["incoming"]["state"], "running");
    EXPECT_EQ(stored["outgoing"]["targets"]["t1"]["mq-config"]["endpoints"],
              nlohmann::json::array({"https://target:8629"}));
  }
}

TEST_F(SynchronizationSecretsTest, ASealedValueThatDoesNotOpenIsSkippedWithAWarningStaysStoredAndIsHandedAgain) {
  const std::string tokenKey = "mq-config/authentication/clientToken";
  const std::string t1Token = "outgoing/targets/t1/" + tokenKey;
  const std::string t2Token = "outgoing/targets/t2/" + tokenKey;
  const std::string sourceToken = "incoming/remote-mq-config/authentication/clientToken";
  const struct {
    const char* name;
    std::string secret;
    // Written below the record before loading, if any.
    std::string below;
    bool damaged;  // else: t1's sealed token, which does not open as t2's
    std::vector<std::string> dropped;
    const char* reason;
  } cases[] = {
      {"the cluster's secret changed",
       "rotated-secret",
       "",
       false,
       {sourceToken, t1Token, t2Token},
       "sealed value does not open with this key"},
      {"moved to another field", kStateSecret, t2Token, false, {t2Token}, "sealed value does not open with this key"},
      {"damaged", kStateSecret, t2Token, true, {t2Token}, "damaged sealed value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->agency().Set(std::string(kSecretsStatePath), nlohmann::json::object());
    ASSERT_TRUE(service_->Initialize(ctx()));
    ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
    ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t2")));
    // The queue token this cluster holds of a source, for another hour.
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken = "source-token";
      s.Incoming.RemoteMessageQueueConfig.ClientTokenExpiresAt =
          json::Time::FromWall(clock_.Now() + std::chrono::hours(1));
      return ShardChanges{};
    }));
    if (!c.below.empty()) {
      const nlohmann::json sealedT1 =
          StoredState()["outgoing"]["targets"]["t1"]["mq-config"]["authentication"]["clientToken"];
      SetStored(c.below, c.damaged ? nlohmann::json("sealed1:AAAA") : sealedT1);
    }
    const nlohmann::json before = StoredState();
    size_t seen = lines_->Lines().size();

    // The next leader loads the state all the same.
    auto [loaded, next] = Reload(c.secret);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    for (const std::string id : {"t1", "t2"}) {
      const bool dropped = std::ranges::count(c.dropped, "outgoing/targets/" + id + "/" + tokenKey) > 0;
      EXPECT_EQ(next->cloneOutgoingTarget(id)->MessageQueueConfig.Authentication.ClientToken,
                dropped ? "" : "target-token-" + id)
          << id;
      EXPECT_EQ(next->cloneOutgoingTarget(id)->Status, syncapi::SyncStatusInitializing) << id;
    }
    // Its loss is not written: a master with the right secret finds it.
    EXPECT_EQ(StoredState(), before);
    // Without its token the source's configuration is as good as expired.
    const bool sourceDropped = std::ranges::count(c.dropped, sourceToken) > 0;
    const auto remote = next->cloneState().Incoming.RemoteMessageQueueConfig;
    EXPECT_EQ(remote.Authentication.ClientToken, sourceDropped ? "" : "source-token");
    EXPECT_EQ(remote.ClientTokenExpiresAt.IsZero(), sourceDropped);
    std::vector<std::string> warned;
    const auto logged = [&] {
      const auto all = lines_->Lines();
      std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
      seen = all.size();
      return since;
    };
    for (const auto& line : logged()) {
      const auto j = nlohmann::json::parse(line);
      if (j.value("level", "") != "warn") continue;
      warned.push_back(j.value("field", ""));
      EXPECT_NE(j.value("reason", "").find(c.reason), std::string::npos) << line;
    }
    EXPECT_EQ(warned, c.dropped);
    auto [again, third] = Reload(c.secret);
    ASSERT_TRUE(again) << again.error().Message();
    int warnedAgain = 0;
    for (const auto& line : logged()) warnedAgain += line.find(R"("level":"warn")") != std::string::npos;
    EXPECT_EQ(warnedAgain, c.dropped.size());

    // The targets hand their tokens again: t2 pushes a new one, t1 asks for
    // the synchronization again with its own. They are sealed under the
    // secret in use and open for the leader after.
    ASSERT_TRUE(
        third->UpdateMessageQueue(ctx(), {.ID = "t2", .Token = "handed-again", .TokenTTL = std::chrono::hours(1)}));
    ASSERT_TRUE(third->OutgoingSynchronization(ctx(), TargetRequest("t1")));
    auto [last, fourth] = Reload(c.secret);
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_EQ(fourth->cloneOutgoingTarget("t2")->MessageQueueConfig.Authentication.ClientToken, "handed-again");
    EXPECT_EQ(fourth->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken, "target-token-t1");
  }
}

// A rolling restart during a rotation of the masters' secret: a leader
// with the old secret cannot open the operator's client key, which no peer
// hands again. Whatever it writes, the key stays stored for the leader
// after it, unless the synchronization itself was replaced; a write the
// agency refuses replaces nothing.
TEST_F(SynchronizationSecretsTest, ALeaderWithAStaleSecretLeavesTheClientKeyToTheLeaderAfterIt) {
  const std::string keyField = "incoming/authentication/clientKey";
  const syncapi::TLSAuthentication operatorAuth{
      {.ClientCertificate = "client-cert", .ClientKey = "client-key", .ClientToken = "client-token"}, "source-ca"};
  using staleWrite = std::function<void(SynchronizationState&)>;
  const auto newCA = [](SynchronizationState& s) { s.Incoming.Authentication.CACertificate = "renewed-source-ca"; };
  const struct {
    const char* name;
    // Changes the stale leader writes; none: it only leads.
    staleWrite write = nullptr;
    // Stored plainly before the stale leader loads, as an older record has it.
    bool plainToken = false;
    std::string wantKey;
    // Changes it writes first, and whether the agency refuses them.
    staleWrite earlier = nullptr;
    bool earlierRefused = true;
    // The operator's record names the source by its endpoints alone.
    bool withoutCertificates = false;
  } cases[] = {
      {"it only leads", nullptr, false, "client-key"},
      {"it writes the incoming status",
       [](SynchronizationState& s) { s.Incoming.Status = syncapi::SyncStatusInitialSync; }, false, "client-key"},
      {"it writes the record with a new CA certificate of the source", newCA, false, "client-key"},
      {"it writes the record with a new CA certificate of a moved source",
       [&](SynchronizationState& s) {
         newCA(s);
         s.Incoming.Source = syncapi::Endpoint{"https://other-source:8629"};
       },
       false, ""},
      {"it writes the source's queue configuration",
       [](SynchronizationState& s) { s.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken = "mq-2"; }, false,
       "client-key"},
      {"it seals a plain token of the record on loading", nullptr, true, "client-key"},
      {"the synchronization ended", [](SynchronizationState& s) { s.Incoming.Reset(); }, false, ""},
      {"its write of a new client key is refused before it writes the record", newCA, false, "client-key",
       [](SynchronizationState& s) { s.Incoming.Authentication.ClientKey = "refused-key"; }},
      {"its write that ends the synchronization is refused before it writes the record", newCA, false, "client-key",
       [](SynchronizationState& s) { s.Incoming.Reset(); }},
      // Its own key, sealed under its stale secret, does not open for the next leader either.
      {"its new client key is written and then taken back",
       [](SynchronizationState& s) { s.Incoming.Authentication.ClientKey = ""; }, false, "",
       [](SynchronizationState& s) { s.Incoming.Authentication.ClientKey = "new-key"; }, false},
      {.name = "without certificates: it seals a plain token of the record on loading",
       .plainToken = true,
       .wantKey = "client-key",
       .withoutCertificates = true},
      {.name = "without certificates: it writes the record with a CA certificate of the source",
       .write = newCA,
       .wantKey = "client-key",
       .withoutCertificates = true},
      {.name = "without certificates: it writes the record with a CA certificate of a moved source",
       .write =
           [&](SynchronizationState& s) {
             newCA(s);
             s.Incoming.Source = syncapi::Endpoint{"https://other-source:8629"};
           },
       .wantKey = "",
       .withoutCertificates = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->agency().Set(std::string(kSecretsStatePath), nlohmann::json::object());
    ASSERT_TRUE(service_->Initialize(ctx()));
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Source = syncapi::Endpoint{"https://source:8629"};
      s.Incoming.Authentication = operatorAuth;
      if (c.withoutCertificates) {
        s.Incoming.Authentication.ClientCertificate = "";
        s.Incoming.Authentication.CACertificate = "";
      }
      s.Incoming.Status = syncapi::SyncStatusRunning;
      s.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken = "mq-1";
      return ShardChanges{};
    }));
    if (c.plainToken) SetStored("incoming/authentication/clientToken", "plain-token");

    auto [staleLoaded, stale] = Reload("stale-secret");
    ASSERT_TRUE(staleLoaded) << staleLoaded.error().Message();
    EXPECT_EQ(stale->cloneState().Incoming.Authentication.ClientKey, "");
    EXPECT_EQ(stale->cloneState().Incoming.Authentication.ClientToken, c.plainToken ? "plain-token" : "");
    if (c.earlier) {
      if (c.earlierRefused) LoseLeadership();
      EXPECT_EQ(static_cast<bool>(stale->updateStateIncoming(ctx(),
                                                             [&](SynchronizationState& s) -> Result<ShardChanges> {
                                                               c.earlier(s);
                                                               return ShardChanges{};
                                                             })),
                !c.earlierRefused);
      cluster_->agency().Set(testing::kMasterLeaderPath, "me");
    }
    if (c.write) {
      ASSERT_TRUE(stale->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
        c.write(s);
        return ShardChanges{};
      }));
    }
    EXPECT_TRUE(StoredState()["incoming"]["authentication"].is_object()) << StoredState().dump();

    // The next leader has the secret the key was sealed with.
    const size_t seen = lines_->Lines().size();
    auto [loaded, next] = Reload(kStateSecret);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(next->cloneState().Incoming.Authentication.ClientKey, c.wantKey);
    const auto all = lines_->Lines();
    for (size_t i = seen; i < all.size(); ++i) EXPECT_EQ(all[i].find(keyField), std::string::npos) << all[i];
  }
}

// A target's queue token that a leader with a stale secret keeps is
// stored again only with that target's record: a new synchronization under
// its ID, at other endpoints or at the same, and a target added again
// after its removal, take none of it, so that the leader after it sends
// the token to none of them.
TEST_F(SynchronizationSecretsTest, ATargetsKeptQueueTokenStaysWithThatTargetOnly) {
  const auto request = [](const std::string& inventory, const std::string& endpoint, const std::string& token) {
    auto r = TargetRequest("t1", endpoint);
    r.Channels.Inventory = inventory;
    r.MessageQueueConfig.Authentication.CACertificate = "target-ca";
    r.MessageQueueConfig.Authentication.ClientToken = token;
    return r;
  };
  const std::string here = "https://target:8629";
  const std::string elsewhere = "https://other-cluster:8629";
  const struct {
    const char* name;
    std::function<void(synchronizationService&)> write;
    std::string wantEndpoint;
    std::string wantToken;
  } cases[] = {
      {"it writes the target's state",
       [&](synchronizationService& stale) {
         ASSERT_TRUE(stale.updateStateOutgoing(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
           s.UpdateTarget("t1", [](OutgoingSynchronizationState& t) { t.Status = syncapi::SyncStatusInitialSync; });
           return ShardChanges{};
         }));
       },
       here, "target-token"},
      {"a new synchronization at other endpoints replaces it",
       [&](synchronizationService& stale) {
         ASSERT_TRUE(stale.OutgoingSynchronization(ctx(), request("inventory-2", elsewhere, "")));
       },
       elsewhere, ""},
      {"a new synchronization at the same endpoints replaces it",
       [&](synchronizationService& stale) {
         ASSERT_TRUE(stale.OutgoingSynchronization(ctx(), request("inventory-2", here, "")));
       },
       here, ""},
      {"it is removed and added again",
       [&](synchronizationService& stale) {
         ASSERT_TRUE(stale.updateStateOutgoing(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
           s.RemoveTarget("t1");
           return ShardChanges{};
         }));
         ASSERT_TRUE(stale.OutgoingSynchronization(ctx(), request("inventory-t1", here, "")));
       },
       here, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->agency().Set(std::string(kSecretsStatePath), nlohmann::json::object());
    ASSERT_TRUE(service_->Initialize(ctx()));
    ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), request("inventory-t1", here, "target-token")));

    auto [staleLoaded, stale] = Reload("stale-secret");
    ASSERT_TRUE(staleLoaded) << staleLoaded.error().Message();
    ASSERT_EQ(stale->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken, "");
    c.write(*stale);

    // The next leader has the secret the token was sealed with.
    auto [loaded, next] = Reload(kStateSecret);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const auto target = next->cloneOutgoingTarget("t1");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->MessageQueueConfig.Endpoints, syncapi::Endpoint{c.wantEndpoint});
    EXPECT_EQ(target->MessageQueueConfig.Authentication.ClientToken, c.wantToken);
  }
}

TEST_F(SynchronizationSecretsTest, WithoutASecretASealedValueFailsTheLoadNamingItsFieldAndStays) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  const nlohmann::json before = StoredState();
  auto [loaded, next] = Reload("");
  ASSERT_FALSE(loaded);
  const std::string message = loaded.error().Message();
  EXPECT_NE(message.find("cannot open the stored outgoing/targets/t1/mq-config/authentication/clientToken"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("no secret to derive a sealing key from"), std::string::npos) << message;
  EXPECT_EQ(StoredState(), before);
}

TEST_F(SynchronizationSecretsTest, WithoutASecretNoSecretIsStored) {
  auto [loaded, keyless] = Reload("");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto refused = keyless->OutgoingSynchronization(ctx(), TargetRequest("t1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("cannot seal outgoing/targets/t1/mq-config/authentication/clientToken for "
                                           "the synchronization state: no secret to derive a sealing key from"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(keyless->cloneOutgoingTarget("t1"));
  EXPECT_EQ(StoredState().dump().find("target-token-t1"), std::string::npos) << StoredState().dump();
}

}  // namespace
}  // namespace corvanesync::syncmaster
