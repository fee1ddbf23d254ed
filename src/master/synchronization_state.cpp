/*
 * Holds the logic of the synchronization record: it builds shard keys, merges reported shard
 * statuses, rolls shard states up to the synchronization's own status, and reads the stored shard
 * map. A report enters through a shard's UpdateStatus. The owner's UpdateStatusFromShardStates
 * then derives the overall status from the entries. Shard lookups by database, collection and
 * index rebuild the key with NewShardKey, so an entry is found only under that exact spelling.
 * Maps decoded from storage may still hold older spellings until MoveToOwnKeys has run.
 */
#include "master/synchronization_state.h"

#include <fmt/format.h>

#include "json/raw_message.h"
#include "syncapi/authentication.h"

namespace corvanesync::syncmaster {

namespace {

// Both roll-ups move a record only while its tasks run.
void rollUp(syncapi::SyncStatus& status, bool initialSync) {
  if (!status.IsInitialSyncOrRunning()) return;
  status = initialSync ? syncapi::SyncStatusInitialSync : syncapi::SyncStatusRunning;
}

// A client from a stored configuration: certificate verification on, and
// only the TLS part of an authentication (the cache then uses the client
// token as bearer value when one is set).
Result<std::shared_ptr<syncapi::API>> getClient(syncapi::Cacher& clientCache, const syncapi::Endpoint& endpoints,
                                                const syncapi::TLSAuthentication& auth, bool useFixedEndpoints) {
  return CS_TRY_WRAP(clientCache.GetClient(syncapi::NewExternalEndpoints(endpoints, useFixedEndpoints),
                                           syncapi::NewAuthentication(auth, ""), false),
                     "GetClient failed");
}

}  // namespace

ShardKey NewShardKey(const std::string& database, const std::string& collection, int64_t shardIndex) {
  // The key is an agency key below ".../shards": a "/" in it would make a
  // path of it, and a ":" in a name could make two shards share a key.
  // Each of the two, and the escape character itself, is written "%XX",
  // so that each name maps to one key and back; names without them keep
  // the plain form.
  const auto escaped = [](const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
      // "%" has to be escaped too: a database named "a%2Fb" becomes "a%252Fb", while "a/b" becomes
      // "a%2Fb". Left as it is, the first would share the second's key.
      if (c == '%' || c == '/' || c == ':') {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    return out;
  };
  // The escaped names hold no ":", so a key has exactly two, and the parts can be told apart from
  // the key alone.
  return fmt::format("{}:{}:{}", escaped(database), escaped(collection), shardIndex);
}

// 12:00Z and 13:00+01:00 are one instant, but their offsets differ, so they are not the same here.
// The stored text keeps the zone, and the two would be written differently.
bool SameTime(const json::Time& a, const json::Time& b) { return a == b && a.Offset() == b.Offset(); }

bool ClientTokenExpiration::ClientTokenRenewalNeeded(const Clock& clock) const {
  if (ClientTokenExpiresAt.IsZero()) return true;
  // The comparison is strict: 1h59m left asks for renewal, exactly 2h does not. A token already
  // past its expiry has a negative remainder and so asks for renewal as well.
  return ClientTokenExpiresAt.ToWall() - clock.Now() < clientTokenRenewalMargin;
}

// The instant of expiry itself already counts as expired.
bool ClientTokenExpiration::IsExpired(const Clock& clock) const { return ClientTokenExpiresAt.ToWall() <= clock.Now(); }

ClientTokenExpiration NewClientTokenExpiration(Duration ttl, const Clock& clock) {
  // A ttl of zero or less gives an expiry that IsExpired reports at once under the same clock.
  return {.ClientTokenExpiresAt = json::Time::FromWall(clock.Now() + ttl)};
}

bool RemoteMessageQueueConfig::ClientTokenRenewalNeeded(const Clock& clock) const {
  // The token is tested first because a queue without one usually has a zero expiry, which the
  // base method answers with true. The base class must be named in the call, or the method would
  // call itself.
  return !Authentication.ClientToken.empty() && ClientTokenExpiration::ClientTokenRenewalNeeded(clock);
}

bool RemoteMessageQueueConfig::Equals(const RemoteMessageQueueConfig& other) const {
  return SameTime(ClientTokenExpiresAt, other.ClientTokenExpiresAt) && Authentication.Equals(other.Authentication) &&
         Endpoints.EqualsOrder(other.Endpoints);
}

bool ShardSynchronizationState::IsPersistentChanged(const ShardSynchronizationState& other) const {
  // These are the six fields listed in the type's CS_RECORD. A stored field added there needs a
  // comparison here too, or a change to it alone goes unnoticed.
  return Status != other.Status || Reset != other.Reset || !Channels.IsEqual(other.Channels) ||
         ShardIndex != other.ShardIndex || Collection != other.Collection || Database != other.Database;
}

syncapi::ShardSyncInfo ShardSynchronizationState::ClientStatus() const {
  return {.Database = Database,
          .Collection = Collection,
          .ShardIndex = static_cast<int>(ShardIndex),
          .Status = Status,
          .StatusMessage = Volatile.StatusMessage,
          .Delay = Volatile.Delay,
          .LastMessage = Volatile.LastMessage,
          .LastDataChange = Volatile.LastDataChange,
          .LastShardMasterChange = Volatile.LastShardMasterChange,
          .ShardMasterKnown = Volatile.ShardMasterKnown,
          .InSync = Volatile.InSync};
}

std::pair<bool, bool> ShardSynchronizationState::UpdateStatus(const syncapi::SynchronizationStatus& status) {
  bool statusChanged = false;
  bool volatileChanged = false;
  // A shard still initializing has no running tasks to report on; only
  // their failure counts.
  const bool mayChange = Status.IsInitialSyncOrRunning() ||
                         (Status == syncapi::SyncStatusInitializing && status.Status == syncapi::SyncStatusFailed);
  // A failed report moves an "initializing" shard to "failed". From then on this condition is
  // false, and later reports can change only the delay.
  if (mayChange) {
    if (Status != status.Status) {
      Status = status.Status;
      statusChanged = true;
    }
    // The caller works out `same`, because points in time need SameTime while the other fields use
    // plain equality. A field that is the same is not written and does not count as a change.
    auto take = [&](auto& field, const auto& reported, bool same) {
      if (same) return;
      field = reported;
      volatileChanged = true;
    };
    take(Volatile.StatusMessage, status.StatusMessage, Volatile.StatusMessage == status.StatusMessage);
    take(Volatile.LastMessage, status.LastMessage, SameTime(Volatile.LastMessage, status.LastMessage));
    take(Volatile.LastDataChange, status.LastDataChange, SameTime(Volatile.LastDataChange, status.LastDataChange));
    take(Volatile.LastShardMasterChange, status.LastShardMasterChange,
         SameTime(Volatile.LastShardMasterChange, status.LastShardMasterChange));
    take(Volatile.ShardMasterKnown, status.ShardMasterKnown, Volatile.ShardMasterKnown == status.ShardMasterKnown);
    take(Volatile.InSync, status.InSync, Volatile.InSync == status.InSync);
  }
  // Small delay differences are dropped without being stored, so the next report is compared with
  // the last delay kept, and a slow drift still registers once its sum is significant. A status
  // change also sets volatileChanged, so {true, false} is never returned.
  if (statusChanged || volatileChanged || syncapi::IsSignificantDelayDiff(Volatile.Delay, status.Delay)) {
    Volatile.Delay = status.Delay;
    volatileChanged = true;
  }
  return {statusChanged, volatileChanged};
}

const ShardsSynchronizationState::Map& ShardsSynchronizationState::Entries() const {
  // The result is a reference, so the empty map for the absent case must outlive the call.
  static const Map none;
  return entries_ ? *entries_ : none;
}

// The pointer leads into the map. It must not be used after the entry is removed or after
// MoveToOwnKeys, which replaces the whole map.
const ShardSynchronizationState* ShardsSynchronizationState::Find(const ShardKey& key) const {
  if (!entries_) return nullptr;
  auto it = entries_->find(key);
  return it == entries_->end() ? nullptr : &it->second;
}

// The key is taken as given and not compared with the shard's own. Under any other key, Remove and
// UpdateShardState would miss the entry, since they build theirs from the names.
void ShardsSynchronizationState::Add(const ShardKey& key, ShardSynchronizationState shard) {
  if (!entries_) entries_.emplace();
  (*entries_)[key] = std::move(shard);
}

std::pair<ShardKey, bool> ShardsSynchronizationState::Remove(const std::string& database, const std::string& collection,
                                                             int64_t shardIndex) {
  ShardKey key = NewShardKey(database, collection, shardIndex);
  // Erasing the last entry leaves an empty map, not an absent one, so it is stored as {} and not
  // as null. The key is returned even when nothing was there.
  const bool existed = entries_ && entries_->erase(key) > 0;
  return {std::move(key), existed};
}

bool ShardsSynchronizationState::UpdateShardState(const std::string& database, const std::string& collection,
                                                  int64_t shardIndex, const FuncUpdateShardState& update) {
  const ShardKey key = NewShardKey(database, collection, shardIndex);
  if (!entries_) return false;
  auto it = entries_->find(key);
  if (it == entries_->end()) return false;
  // The update works on the live entry. If it changed the database, collection or index, the entry
  // would still sit under its old key.
  if (update) update(it->second, key);
  return true;
}

ShardsSynchronizationState::KeyMoves ShardsSynchronizationState::MoveToOwnKeys() {
  KeyMoves moves;
  if (!entries_) return moves;
  const auto named = [](const ShardSynchronizationState& shard) {
    return !shard.Database.empty() && !shard.Collection.empty();
  };
  // A fresh map keeps the moves from disturbing each other. Say database "a%2Fb" is stored under
  // "a%2Fb:c:0" and "a/b" under "a/b:c:0": the first moves to "a%252Fb:c:0" and the second to the
  // key "a%2Fb:c:0" that the first gives up.
  Map placed;
  // Entries that stay are placed first, so that no moving entry can take their key. An entry
  // lacking a database or collection name keeps its key, as no proper one can be built for it.
  for (const auto& [key, shard] : *entries_) {
    if (!named(shard) || shard.CreateShardKey() == key) placed.emplace(key, shard);
  }
  for (const auto& [key, shard] : *entries_) {
    if (!named(shard)) continue;
    ShardKey own = shard.CreateShardKey();
    if (own == key) continue;
    // emplace does not overwrite. When two moving entries share one own key, the one with the
    // smaller old key comes first in map order and wins, and the other is reported as superseded.
    if (placed.emplace(own, shard).second) {
      moves.moved.emplace_back(key, std::move(own));
    } else {
      moves.superseded.emplace_back(key, std::move(own));
    }
  }
  entries_ = std::move(placed);
  return moves;
}

namespace {

using storedEntries = std::map<std::string, json::RawMessage>;

// Whether `value` is a step of a nested path rather than a shard record:
// an object of objects, none of them a shard record's own field.
bool isNestedPath(const json::RawMessage& value, storedEntries& inner) {
  // An empty object is not a path step, so it is read as a shard record with default fields. A
  // value that is no object is left to the record decoder, which reports the error.
  if (!json::Unmarshal(value, inner) || inner.empty()) return false;
  for (const auto& [name, member] : inner) {
    if (name == "database" || name == "collection" || !member.View().starts_with('{')) return false;
  }
  return true;
}

Status addStoredEntries(const storedEntries& stored, const std::string& prefix, ShardsSynchronizationState::Map& out) {
  for (const auto& [name, value] : stored) {
    // At the top level the prefix is empty and the name is the whole key; each nested level adds
    // "/" and its own name.
    const std::string key = prefix.empty() ? name : prefix + "/" + name;
    if (storedEntries inner; isNestedPath(value, inner)) {
      CS_CHECK(addStoredEntries(inner, key, out));
      continue;
    }
    ShardSynchronizationState shard;
    // One unreadable record ends the whole read with its error. Entries read before it remain in
    // `out`.
    CS_CHECK(json::Unmarshal(value, shard));
    out[key] = std::move(shard);
  }
  return Ok();
}

}  // namespace

Status ShardsSynchronizationState::decodeStored(json::Decoder& d, std::optional<Map>& entries) {
  // The optional keeps null apart from {}: null leaves `entries` absent, {} makes it an empty map.
  // `entries` is cleared only once this decode has succeeded.
  std::optional<storedEntries> stored;
  CS_CHECK(json::DecodeValue(d, stored));
  entries.reset();
  if (!stored) return Ok();
  entries.emplace();
  return addStoredEntries(*stored, "", *entries);
}

bool ShardsSynchronizationState::IsTopicInUse(const std::string& topic) const {
  for (const auto& [key, shard] : Entries()) {
    // An empty topic matches a shard whose data or control channel is still empty.
    if (shard.IsTopicInUse(topic)) return true;
  }
  return false;
}

bool ShardsSynchronizationState::AnyInitialSync() const {
  for (const auto& [key, shard] : Entries()) {
    // Other states do not hold the roll-up back: with one shard "running" and one "failed" the
    // answer is false, and a running synchronization stays "running".
    if (shard.Status == syncapi::SyncStatusInitializing || shard.Status == syncapi::SyncStatusInitialSync) return true;
  }
  return false;
}

void IncomingSynchronizationState::Reset() {
  // Assigns only the request part of the object. Assigning {} to the whole object would be shorter
  // but would also clear expiresAt and handedToken, which have to survive a reset.
  static_cast<syncapi::SynchronizationRequest&>(*this) = {};
  Status = syncapi::SyncStatusInactive;
  Cancellation.Reset();
  SourceChannelPrefix.clear();
  TargetChannelPrefix.clear();
  RemoteMessageQueueConfig = {};
  Shards = {};
  TotalShardsCount = 0;
}

// Works in both directions: a "running" synchronization falls back to "initial-sync" when a new
// shard is added in "initializing".
void IncomingSynchronizationState::UpdateStatusFromShardStates() {
  // Without shards the synchronization waits for its first one.
  rollUp(Status, Shards.IsEmpty() || Shards.AnyInitialSync());
}

Result<std::shared_ptr<syncapi::API>> IncomingSynchronizationState::CreateMasterClient(syncapi::Cacher& clientCache,
                                                                                       bool useFixedEndpoints) const {
  return getClient(clientCache, Source, Authentication, useFixedEndpoints);
}

Result<std::shared_ptr<syncapi::API>> IncomingSynchronizationState::CreateDirectMQClient(syncapi::Cacher& clientCache,
                                                                                         bool useFixedEndpoints) const {
  return getClient(clientCache, RemoteMessageQueueConfig.Endpoints, RemoteMessageQueueConfig.Authentication,
                   useFixedEndpoints);
}

void OutgoingSynchronizationState::UpdateStatusFromShardStates() { rollUp(Status, Shards.AnyInitialSync()); }

bool OutgoingSynchronizationState::ClientTokenRenewalNeeded(const Clock& clock) const {
  // Here the expiry belongs to the target itself, while the token lies in its queue configuration.
  // As for the incoming side, no token means no renewal, whatever the expiry.
  return !MessageQueueConfig.Authentication.ClientToken.empty() &&
         ClientTokenExpiration::ClientTokenRenewalNeeded(clock);
}

Result<std::shared_ptr<syncapi::API>> OutgoingSynchronizationState::CreateDirectMQClient(
    syncapi::Cacher& clientCache) const {
  return getClient(clientCache, MessageQueueConfig.Endpoints, MessageQueueConfig.Authentication, false);
}

bool SynchronizationState::IsTopicInUse(const std::string& topic) const {
  if (Incoming.IsTopicInUse(topic)) return true;
  if (!Outgoing.Targets) return false;
  for (const auto& [id, target] : *Outgoing.Targets) {
    if (target.IsTopicInUse(topic)) return true;
  }
  return false;
}

bool SynchronizationState::HasActiveBarriers() const {
  if (!Outgoing.Targets) return false;
  for (const auto& [id, target] : *Outgoing.Targets) {
    if (target.ActiveBarrier) return true;
  }
  return false;
}

// Returns a copy, so changes made to the result do not reach the record; UpdateTarget is the way
// to change a stored target.
OutgoingSynchronizationState SynchronizationState::AddTarget(const syncapi::OutgoingSynchronizationRequest& request) {
  if (!Outgoing.Targets) Outgoing.Targets.emplace();
  auto [it, added] = Outgoing.Targets->try_emplace(request.ID);
  if (added) {
    static_cast<syncapi::OutgoingSynchronizationRequest&>(it->second) = request.Clone();
    // The shard roll-up leaves "initializing" alone, so the target stays there until its status is
    // set explicitly.
    it->second.Status = syncapi::SyncStatusInitializing;
  }
  return it->second;
}

bool SynchronizationState::RemoveTarget(const std::string& remoteID) {
  return Outgoing.Targets && Outgoing.Targets->erase(remoteID) > 0;
}

bool SynchronizationState::UpdateTarget(const std::string& targetID, const FuncUpdateTarget& update) {
  if (!Outgoing.Targets) return false;
  auto it = Outgoing.Targets->find(targetID);
  if (it == Outgoing.Targets->end()) return false;
  // The update gets the live target. The map key is separate from the target's ID field, so
  // changing the ID here would not move the entry.
  if (update) update(it->second);
  return true;
}

}  // namespace corvanesync::syncmaster
