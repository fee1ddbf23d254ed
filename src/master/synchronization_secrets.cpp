#include "master/synchronization_secrets.h"

#include <fmt/format.h>

#include <utility>

#include "master/agency_keys.h"

namespace corvanesync::syncmaster {

namespace {

// The HKDF purpose of the key: a key for nothing else than this record.
constexpr std::string_view kStateSealingLabel = "corvanesync synchronization state secrets v1";

const std::string kIncomingAuthenticationField = "incoming/authentication";
const std::string kRemoteQueueAuthenticationField = "incoming/remote-mq-config/authentication";

std::string targetQueueAuthenticationField(const std::string& targetID) {
  return fmt::format("outgoing/targets/{}/mq-config/authentication", targetID);
}

Result<syncapi::TLSAuthentication> sealedAuthentication(syncapi::TLSAuthentication auth, const std::string& field,
                                                        const sealSecretFunc& seal) {
  if (!auth.ClientKey.empty()) auth.ClientKey = CS_TRY(seal(field + "/clientKey", auth.ClientKey));
  if (!auth.ClientToken.empty()) auth.ClientToken = CS_TRY(seal(field + "/clientToken", auth.ClientToken));
  return auth;
}

template <class T>
Result<std::shared_ptr<const driver::agency::KeyChanger>> setStateKey(std::initializer_list<std::string> path,
                                                                      const T& value) {
  return driver::agency::NewKeySet(synchronizationStateKey.CreateSubKey(path), CS_TRY(driver::agency::ValueOf(value)),
                                   Duration::zero());
}

}  // namespace

Result<syncapi::TLSAuthentication> sealedIncomingAuthentication(const syncapi::TLSAuthentication& auth,
                                                                const sealSecretFunc& seal) {
  return sealedAuthentication(auth, kIncomingAuthenticationField, seal);
}

Result<RemoteMessageQueueConfig> sealedRemoteMessageQueueConfig(const RemoteMessageQueueConfig& config,
                                                                const sealSecretFunc& seal) {
  RemoteMessageQueueConfig out = config;
  out.Authentication = CS_TRY(sealedAuthentication(config.Authentication, kRemoteQueueAuthenticationField, seal));
  return out;
}

Result<syncapi::MessageQueueConfig> sealedTargetMessageQueueConfig(const std::string& targetID,
                                                                   const syncapi::MessageQueueConfig& config,
                                                                   const sealSecretFunc& seal) {
  syncapi::MessageQueueConfig out = config;
  out.Authentication =
      CS_TRY(sealedAuthentication(config.Authentication, targetQueueAuthenticationField(targetID), seal));
  return out;
}

Result<OutgoingSynchronizationState> sealedTarget(const OutgoingSynchronizationState& target,
                                                  const sealSecretFunc& seal) {
  OutgoingSynchronizationState out = target;
  out.MessageQueueConfig = CS_TRY(sealedTargetMessageQueueConfig(target.ID, target.MessageQueueConfig, seal));
  return out;
}

synchronizationSecrets::synchronizationSecrets(std::string_view masterSecret) {
  auto sealer = access::SecretSealer::New(masterSecret, kStateSealingLabel);
  if (sealer) {
    sealer_.emplace(std::move(*sealer));
  } else {
    failure_ = sealer.error().Message();
  }
}

Result<std::string> synchronizationSecrets::Seal(const std::string& field, const std::string& plain) const {
  if (!sealer_) return Fail(errors::Newf("cannot seal {} for the synchronization state: {}", field, failure_));
  return CS_TRY_WRAPF(sealer_->Seal(plain, field), "cannot seal {} for the synchronization state", field);
}

Result<synchronizationSecrets::opened> synchronizationSecrets::OpenStored(SynchronizationState& state) const {
  opened out;
  // Opens the two secrets of `auth` in place; true when the record must be
  // stored again (a secret was plain, or was dropped).
  const auto open = [&](syncapi::TLSAuthentication& auth, const std::string& field) -> Result<bool> {
    bool rewrite = false;
    for (auto [value, name] : {std::pair{&auth.ClientKey, "clientKey"}, std::pair{&auth.ClientToken, "clientToken"}}) {
      if (value->empty()) continue;
      if (!access::IsSealedText(*value)) {
        rewrite = true;
        continue;
      }
      const std::string path = field + "/" + name;
      if (!sealer_) return Fail(errors::Newf("cannot open the stored {}: {}", path, failure_));
      auto plain = sealer_->Open(*value, path);
      if (!plain) {
        out.dropped.emplace_back(path, plain.error().Message());
        value->clear();
        rewrite = true;
        continue;
      }
      *value = std::move(*plain);
    }
    return rewrite;
  };
  const sealSecretFunc seal = [this](const std::string& field, const std::string& plain) { return Seal(field, plain); };

  IncomingSynchronizationState& in = state.Incoming;
  if (CS_TRY(open(in.Authentication, kIncomingAuthenticationField))) {
    out.rewrites.push_back(CS_TRY(
        setStateKey({"incoming", "authentication"}, CS_TRY(sealedIncomingAuthentication(in.Authentication, seal)))));
  }
  const size_t droppedBefore = out.dropped.size();
  if (CS_TRY(open(in.RemoteMessageQueueConfig.Authentication, kRemoteQueueAuthenticationField))) {
    // Without its token the configuration is as good as expired: the next
    // recreation of the tokens fetches a fresh one from the source.
    if (out.dropped.size() > droppedBefore) in.RemoteMessageQueueConfig.ClientTokenExpiresAt = {};
    out.rewrites.push_back(CS_TRY(setStateKey(
        {"incoming", "remote-mq-config"}, CS_TRY(sealedRemoteMessageQueueConfig(in.RemoteMessageQueueConfig, seal)))));
  }
  if (state.Outgoing.Targets) {
    for (auto& [id, target] : *state.Outgoing.Targets) {
      if (CS_TRY(open(target.MessageQueueConfig.Authentication, targetQueueAuthenticationField(target.ID)))) {
        out.rewrites.push_back(
            CS_TRY(setStateKey({"outgoing", "targets", id, "mq-config"},
                               CS_TRY(sealedTargetMessageQueueConfig(target.ID, target.MessageQueueConfig, seal)))));
      }
    }
  }
  return out;
}

}  // namespace corvanesync::syncmaster
