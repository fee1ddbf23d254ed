// The secrets of the synchronization state in the simulated cluster's
// agency: sealed on every write, opened on loading, plain ones of older
// records sealed when loaded, sealed ones that do not open (after a change
// of the cluster's secret) dropped with a warning naming their field, and
// refused only by a master without a secret.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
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

TEST_F(SynchronizationSecretsTest, ASealedValueThatDoesNotOpenIsDroppedWithAWarningAndHandedAgain) {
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
      // Stored without it, so that the next load has nothing to drop.
      const auto stored = StoredState()["outgoing"]["targets"][id]["mq-config"]["authentication"];
      EXPECT_EQ(stored.value("clientToken", "").starts_with("sealed1:"), !dropped) << id << ": " << stored.dump();
    }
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
    for (const auto& line : logged()) EXPECT_EQ(line.find(R"("level":"warn")"), std::string::npos) << line;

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
