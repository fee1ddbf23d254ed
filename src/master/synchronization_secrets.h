// The secrets of the stored synchronization state: the incoming source's
// client key and token, those of its queue ("remote-mq-config"), and those
// of each outgoing target's queue ("mq-config"). In memory they are plain;
// in the agency each is sealed (cluster/access/sealing.h) under a key
// derived from the masters' shared JWT secret, which every master of the
// cluster has, so that whoever reads the agency without that secret learns
// none of them. The record's layout stays: a sealed text takes the place
// of the plain one. Each value is sealed for its field, named by its path
// below the record:
//
//   incoming/authentication/clientKey             .../clientToken
//   incoming/remote-mq-config/authentication/clientKey      ...
//   outgoing/targets/<ID>/mq-config/authentication/clientKey ...
//
// A stored value without the sealed prefix was written before sealing and
// is read as it stands; empty values stay empty. A sealed value that does
// not open (the cluster's secret was changed since, or the value is
// damaged) is dropped: a token or key of a peer's is handed again by the
// peer (a target pushes its queue token with UpdateMessageQueue), while a
// record that no master can read would keep every later leader from
// running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/sealing.h"
#include "master/synchronization_state.h"

namespace corvanesync::syncmaster {

// Seals `plain` for the field `field`.
using sealSecretFunc = std::function<Result<std::string>(const std::string& field, const std::string& plain)>;

// Copies as they are stored: the secrets sealed by `seal`.
Result<syncapi::TLSAuthentication> sealedIncomingAuthentication(const syncapi::TLSAuthentication& auth,
                                                                const sealSecretFunc& seal);
Result<RemoteMessageQueueConfig> sealedRemoteMessageQueueConfig(const RemoteMessageQueueConfig& config,
                                                                const sealSecretFunc& seal);
Result<syncapi::MessageQueueConfig> sealedTargetMessageQueueConfig(const std::string& targetID,
                                                                   const syncapi::MessageQueueConfig& config,
                                                                   const sealSecretFunc& seal);
Result<OutgoingSynchronizationState> sealedTarget(const OutgoingSynchronizationState& target,
                                                  const sealSecretFunc& seal);

// The sealing of one master. A value; safe from any thread.
class synchronizationSecrets {
 public:
  // An empty secret gives a sealing that fails every seal and every open
  // of a sealed value, naming the field.
  explicit synchronizationSecrets(std::string_view masterSecret);

  Result<std::string> Seal(const std::string& field, const std::string& plain) const;
  struct opened {
    // The writes that store again, sealed, the records which held plain
    // secrets or secrets that were dropped (none when all opened).
    access::KeyChangers rewrites;
    // Each secret that did not open, by field, with the reason; it is
    // empty in the state and in `rewrites`.
    std::vector<std::pair<std::string, std::string>> dropped;
  };
  // Opens every secret of a state read from the agency, in place. Fails
  // only without a secret (naming the first sealed field), or when a value
  // cannot be sealed again.
  Result<opened> OpenStored(SynchronizationState& state) const;

 private:
  std::optional<access::SecretSealer> sealer_;
  // Why there is no sealer.
  std::string failure_;
};

}  // namespace corvanesync::syncmaster
