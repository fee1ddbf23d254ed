/*
 * Seals the secrets inside the synchronization state before it is stored and opens them after it
 * is read. The free functions pair a record with its field path and peer and leave the sealing to
 * a callback. Opening works in place; a value that fails to open is cleared and its sealed text
 * remembered under mutex_, so that later sealing for the same owner stores it again instead of
 * losing it. When such text is superseded, sealing only reports it, and it stays remembered until
 * it is forgotten explicitly or the next stored state is opened.
 */
#include "master/synchronization_secrets.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "master/agency_keys.h"

namespace corvanesync::syncmaster {

namespace {

// The HKDF purpose of the key: a key for nothing else than this record.
constexpr std::string_view kStateSealingLabel = "corvanesync synchronization state secrets v1";

// Seal and Open both receive this path plus the secret's name, as in
// "incoming/authentication/clientKey". Changing the string would hand Open another field than
// stored values were sealed with.
const std::string kIncomingAuthenticationField = "incoming/authentication";
const std::string kRemoteQueueAuthenticationField = "incoming/remote-mq-config/authentication";

std::string targetQueueAuthenticationField(const std::string& targetID) {
  return fmt::format("outgoing/targets/{}/mq-config/authentication", targetID);
}

// The two secrets of a TLS record, by their names below the record.
std::array<std::pair<std::string* const, const char*>, 2> secretsOf(syncapi::TLSAuthentication& auth) {
  // Pointers into `auth` let the loops below replace the secrets in place, so `auth` must outlive
  // the array.
  return {std::pair{&auth.ClientKey, "clientKey"}, std::pair{&auth.ClientToken, "clientToken"}};
}

// Only builds the change of one key below the synchronization state; OpenStored collects these
// changes in its result for the caller.
template <class T>
Result<std::shared_ptr<const driver::agency::KeyChanger>> setStateKey(std::initializer_list<std::string> path,
                                                                      const T& value) {
  return driver::agency::NewKeySet(synchronizationStateKey.CreateSubKey(path), CS_TRY(driver::agency::ValueOf(value)),
                                   Duration::zero());
}

}  // namespace

Result<syncapi::TLSAuthentication> sealedIncomingAuthentication(const syncapi::TLSAuthentication& auth,
                                                                const syncapi::Endpoint& source,
                                                                const sealSecretFunc& seal) {
  return seal(kIncomingAuthenticationField, source, auth);
}

Result<RemoteMessageQueueConfig> sealedRemoteMessageQueueConfig(const RemoteMessageQueueConfig& config,
                                                                const sealSecretFunc& seal) {
  // Sealing works on a copy, so the caller's configuration keeps its plain secrets, also when
  // sealing fails.
  RemoteMessageQueueConfig out = config;
  out.Authentication = CS_TRY(seal(kRemoteQueueAuthenticationField, config.Endpoints, config.Authentication));
  return out;
}

Result<syncapi::MessageQueueConfig> sealedTargetMessageQueueConfig(const std::string& targetID,
                                                                   const syncapi::MessageQueueConfig& config,
                                                                   const sealSecretFunc& seal) {
  syncapi::MessageQueueConfig out = config;
  out.Authentication = CS_TRY(seal(targetQueueAuthenticationField(targetID), config.Endpoints, config.Authentication));
  return out;
}

Result<OutgoingSynchronizationState> sealedTarget(const OutgoingSynchronizationState& target,
                                                  const sealSecretFunc& seal) {
  OutgoingSynchronizationState out = target;
  // No stored record is the new target's: a value kept at its field is of
  // a target it replaces or that was removed, whose queue token must not
  // reach this one.
  out.MessageQueueConfig.Authentication = CS_TRY(
      seal(targetQueueAuthenticationField(target.ID), syncapi::Endpoint{}, target.MessageQueueConfig.Authentication));
  return out;
}

// A failure to create the sealer does not surface here. Its message is kept, and the first call
// that needs the sealer returns it.
synchronizationSecrets::synchronizationSecrets(std::string_view masterSecret) {
  auto sealer = access::SecretSealer::New(masterSecret, kStateSealingLabel);
  if (sealer) {
    sealer_.emplace(std::move(*sealer));
  } else {
    failure_ = sealer.error().Message();
  }
}

// Takes no lock, because SealAuthentication calls it while holding mutex_.
Result<std::string> synchronizationSecrets::Seal(const std::string& field, const std::string& plain) const {
  if (!sealer_) return Fail(errors::Newf("cannot seal {} for the synchronization state: {}", field, failure_));
  return CS_TRY_WRAPF(sealer_->Seal(plain, field), "cannot seal {} for the synchronization state", field);
}

// Returns `auth` with its secrets sealed. Example: the stored clientToken could not be opened, and
// a record arrives with a new clientKey and an empty clientToken. The key is sealed; the token
// gets its old sealed text back if the owner matches. Otherwise it stays empty and the old text
// goes to `replaced`.
Result<syncapi::TLSAuthentication> synchronizationSecrets::SealAuthentication(const std::string& field,
                                                                              const syncapi::Endpoint& peer,
                                                                              syncapi::TLSAuthentication auth,
                                                                              replacedValues& replaced) {
  std::lock_guard lock(mutex_);
  for (auto [value, name] : secretsOf(auth)) {
    const std::string path = field + "/" + name;
    const auto kept = unopened_.find(path);
    // An empty secret can mean "could not be opened" rather than "none", since OpenStored clears
    // such values.
    if (value->empty() && kept != unopened_.end() && kept->second.sameOwner(auth, peer)) {
      *value = kept->second.sealed;
      continue;
    }
    if (!value->empty()) *value = CS_TRY(Seal(path, *value));
    // The entry is reported but not erased, so the sealed text remains available until Forget is
    // called with this list.
    if (kept != unopened_.end()) replaced.emplace_back(path, kept->second.sealed);
  }
  return auth;
}

void synchronizationSecrets::Forget(const replacedValues& replaced) {
  std::lock_guard lock(mutex_);
  for (const auto& [path, sealed] : replaced) {
    const auto kept = unopened_.find(path);
    // Comparing the text spares an entry that OpenStored has put at the same path since the list
    // was made.
    if (kept != unopened_.end() && kept->second.sealed == sealed) unopened_.erase(kept);
  }
}

// Opens the secrets of `state` in place. A value that fails to open is skipped and reported, while
// a missing sealer or a failed rewrite ends the call with an error, possibly with part of `state`
// already opened. A state without secrets needs no sealer.
Result<synchronizationSecrets::opened> synchronizationSecrets::OpenStored(SynchronizationState& state) {
  {
    // Held for the clearing alone: the steps below lock mutex_ again for themselves.
    std::lock_guard lock(mutex_);
    unopened_.clear();
  }
  opened out;
  // Opens the two secrets of `auth`, the record of the peer at `peer`, in
  // place; true when the record must be stored again (a secret was plain).
  const auto open = [&](syncapi::TLSAuthentication& auth, const std::string& field,
                        const syncapi::Endpoint& peer) -> Result<bool> {
    bool rewrite = false;
    for (auto [value, name] : secretsOf(auth)) {
      if (value->empty()) continue;
      // Plain text is already usable and stays as it is; the record is only marked to be stored
      // again in sealed form.
      if (!access::IsSealedText(*value)) {
        rewrite = true;
        continue;
      }
      const std::string path = field + "/" + name;
      if (!sealer_) return Fail(errors::Newf("cannot open the stored {}: {}", path, failure_));
      auto plain = sealer_->Open(*value, path);
      if (!plain) {
        out.skipped.emplace_back(path, plain.error().Message());
        std::lock_guard lock(mutex_);
        // The certificates and the peer are kept beside the sealed text so that SealAuthentication
        // can tell whether a later record has the same owner.
        unopened_[path] = {.sealed = std::move(*value),
                           .clientCertificate = auth.ClientCertificate,
                           .caCertificate = auth.CACertificate,
                           .peer = peer};
        // A moved-from string has an unspecified value, and the empty one is what marks the secret
        // as not opened.
        value->clear();
        continue;
      }
      *value = std::move(*plain);
    }
    return rewrite;
  };
  // A rewritten record belongs to the peer it was read with: it stores its
  // kept values again (unless it names no peer at all).
  replacedValues replaced;
  const sealSecretFunc seal = [&](const std::string& field, const syncapi::Endpoint& peer,
                                  syncapi::TLSAuthentication auth) {
    return SealAuthentication(field, peer, std::move(auth), replaced);
  };

  IncomingSynchronizationState& in = state.Incoming;
  if (CS_TRY(open(in.Authentication, kIncomingAuthenticationField, in.Source))) {
    out.rewrites.push_back(CS_TRY(setStateKey(
        {"incoming", "authentication"}, CS_TRY(sealedIncomingAuthentication(in.Authentication, in.Source, seal)))));
  }
  // The count grows if either secret of the next record is skipped, which the boolean result of
  // `open` does not tell.
  const size_t skippedBefore = out.skipped.size();
  const bool rewriteRemote = CS_TRY(open(in.RemoteMessageQueueConfig.Authentication, kRemoteQueueAuthenticationField,
                                         in.RemoteMessageQueueConfig.Endpoints));
  // Without its token the configuration is as good as expired: the next
  // recreation of the tokens fetches a fresh one from the source.
  if (out.skipped.size() > skippedBefore) in.RemoteMessageQueueConfig.ClientTokenExpiresAt = {};
  // Comes after the expiry is reset, so a rewritten configuration is stored with the reset expiry
  // too.
  if (rewriteRemote) {
    out.rewrites.push_back(CS_TRY(setStateKey(
        {"incoming", "remote-mq-config"}, CS_TRY(sealedRemoteMessageQueueConfig(in.RemoteMessageQueueConfig, seal)))));
  }
  if (state.Outgoing.Targets) {
    for (auto& [id, target] : *state.Outgoing.Targets) {
      // The field path uses target.ID, as the sealing functions do, while the key written below
      // uses the map's `id`.
      if (CS_TRY(open(target.MessageQueueConfig.Authentication, targetQueueAuthenticationField(target.ID),
                      target.MessageQueueConfig.Endpoints))) {
        out.rewrites.push_back(
            CS_TRY(setStateKey({"outgoing", "targets", id, "mq-config"},
                               CS_TRY(sealedTargetMessageQueueConfig(target.ID, target.MessageQueueConfig, seal)))));
      }
    }
  }
  return out;
}

}  // namespace corvanesync::syncmaster
