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
// not open (this master's secret is not the one it was sealed with, as
// during a rolling restart that rotates the secret, or the value is
// damaged) is skipped: it is empty in memory, so that this master still
// leads, but it stays stored, and every later write of its record by this
// master stores it again as it was, as long as the record still belongs to
// the same peer (the same peer endpoints, and the same client certificate,
// or without one the same CA certificate) and holds no new value for it; a
// new record stored there (a target added again, or replaced, under its ID)
// takes nothing of it. It is forgotten only once a write that stores
// something else there has committed. A master that has the secret it was
// sealed with finds it again; the operator's client key, which no peer
// hands again, is not lost to a leader with a stale secret.
#pragma once

#include <functional>
#include <map>
#include <mutex>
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

// The TLS record `auth`, stored at `field`, of the peer reached at `peer`,
// with its secrets sealed. An empty `peer`: a new record, which is no
// stored peer's.
using sealSecretFunc = std::function<Result<syncapi::TLSAuthentication>(
    const std::string& field, const syncapi::Endpoint& peer, syncapi::TLSAuthentication auth)>;

// Copies as they are stored: the secrets sealed by `seal`.
// `source`: the incoming synchronization's source, the peer of `auth`.
Result<syncapi::TLSAuthentication> sealedIncomingAuthentication(const syncapi::TLSAuthentication& auth,
                                                                const syncapi::Endpoint& source,
                                                                const sealSecretFunc& seal);
Result<RemoteMessageQueueConfig> sealedRemoteMessageQueueConfig(const RemoteMessageQueueConfig& config,
                                                                const sealSecretFunc& seal);
Result<syncapi::MessageQueueConfig> sealedTargetMessageQueueConfig(const std::string& targetID,
                                                                   const syncapi::MessageQueueConfig& config,
                                                                   const sealSecretFunc& seal);
// A new target: sealed as a new record, even under the ID of one that it
// replaces or that was removed.
Result<OutgoingSynchronizationState> sealedTarget(const OutgoingSynchronizationState& target,
                                                  const sealSecretFunc& seal);

// The sealing of one master, with the sealed values of the last loaded
// state that it could not open. Safe from any thread.
class synchronizationSecrets {
 public:
  // An empty secret gives a sealing that fails every seal and every open
  // of a sealed value, naming the field.
  explicit synchronizationSecrets(std::string_view masterSecret);

  Result<std::string> Seal(const std::string& field, const std::string& plain) const;
  // Kept values, by field, that a write stores something else in place of.
  using replacedValues = std::vector<std::pair<std::string, std::string>>;
  // `auth` as stored at `field` (a sealSecretFunc): each secret sealed; an
  // empty one that did not open at the last load stays as it was stored
  // while `auth` belongs to the same peer. Every kept value that this
  // record does not store again is added to `replaced`: it stays kept
  // until Forget, once the write has committed, as a write that fails
  // leaves it stored.
  Result<syncapi::TLSAuthentication> SealAuthentication(const std::string& field, const syncapi::Endpoint& peer,
                                                        syncapi::TLSAuthentication auth, replacedValues& replaced);
  // Drops the kept values that a committed write replaced (those kept
  // since, by a later load, stay).
  void Forget(const replacedValues& replaced);
  struct opened {
    // The writes that store again, sealed, the records which held plain
    // secrets (none when all were sealed).
    access::KeyChangers rewrites;
    // Each secret that did not open, by field, with the reason; it is
    // empty in the state and kept as it was stored.
    std::vector<std::pair<std::string, std::string>> skipped;
  };
  // Opens every secret of a state read from the agency, in place, and
  // keeps the sealed values that do not open (forgetting those of an
  // earlier load). Fails only without a secret (naming the first sealed
  // field), or when a value cannot be sealed again.
  Result<opened> OpenStored(SynchronizationState& state);

 private:
  // A sealed value that did not open, and the peer of its record.
  struct unopened {
    std::string sealed;
    std::string clientCertificate;
    std::string caCertificate;
    syncapi::Endpoint peer;

    // Whether `auth`, of the peer at `at`, still belongs to that peer: it
    // is reached at the same endpoints, and the client certificate names
    // it (a client key is its key), else the CA certificate. A record of
    // other endpoints (a certificate or CA names no single cluster), one
    // that was emptied or given to another peer, and a new record (it
    // names no peer) do not, nor does one whose peer was unknown when it
    // was loaded.
    bool sameOwner(const syncapi::TLSAuthentication& auth, const syncapi::Endpoint& at) const {
      if (peer.IsEmpty() || !at.Equals(peer)) return false;
      if (!clientCertificate.empty()) return auth.ClientCertificate == clientCertificate;
      return caCertificate.empty() || auth.CACertificate == caCertificate;
    }
  };

  std::optional<access::SecretSealer> sealer_;
  // Why there is no sealer.
  std::string failure_;
  std::mutex mutex_;
  // By the secret's field.
  std::map<std::string, unopened> unopened_;  // guarded by mutex_
};

}  // namespace corvanesync::syncmaster
