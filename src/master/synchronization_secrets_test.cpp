// The secrets of the synchronization state in the simulated cluster's
// agency: sealed on every write, opened on loading, plain ones of older
// records sealed when loaded, and sealed ones that do not open refused
// with their field named and left as they are.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

TEST_F(SynchronizationSecretsTest, ASealedValueThatDoesNotOpenFailsTheLoadNamingItsFieldAndStays) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t2")));
  const std::string tokenKey = "mq-config/authentication/clientToken";
  const nlohmann::json sealedT1 =
      StoredState()["outgoing"]["targets"]["t1"]["mq-config"]["authentication"]["clientToken"];
  ASSERT_TRUE(sealedT1.get<std::string>().starts_with("sealed1:")) << sealedT1.dump();

  const struct {
    const char* name;
    std::string secret;
    // Written below the record before loading, if any.
    std::string below;
    nlohmann::json value;
    std::string field;
    const char* reason;
  } cases[] = {
      {"another master secret", "another-secret", "", nullptr, "outgoing/targets/t1/" + tokenKey,
       "sealed value does not open with this key"},
      // Sealed for t1, it does not open as t2's.
      {"moved to another field", kStateSecret, "outgoing/targets/t2/" + tokenKey, sealedT1,
       "outgoing/targets/t2/" + tokenKey, "sealed value does not open with this key"},
      {"damaged", kStateSecret, "outgoing/targets/t2/" + tokenKey, "sealed1:AAAA", "outgoing/targets/t2/" + tokenKey,
       "damaged sealed value"},
      {"no secret", "", "", nullptr, "outgoing/targets/t1/" + tokenKey, "no secret to derive a sealing key from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.below.empty()) SetStored(c.below, c.value);
    const nlohmann::json before = StoredState();
    auto [loaded, next] = Reload(c.secret);
    ASSERT_FALSE(loaded);
    const std::string message = loaded.error().Message();
    EXPECT_NE(message.find("cannot open the stored " + c.field), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(StoredState(), before);
  }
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
