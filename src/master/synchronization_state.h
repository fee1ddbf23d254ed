// The leading master's record of every synchronization it takes part in:
// at most one incoming synchronization (this cluster the target) and any
// number of outgoing targets (this cluster their source), each with the
// request that started it, its state, the queue through which data flows
// and one entry per shard.
//
// Stored form (JSON, under synchronizationStateKey, layout "0.2"):
//   {"structureVersion": "0.2", "cluster-id": "...",
//    "incoming": {"source": [...], "authentication": {...}, "force" (when set),
//                 "state", "cancellation": {...}, "source-channel-prefix",
//                 "target-channel-prefix" (both left out when empty),
//                 "remote-mq-config": {"endpoints", "authentication",
//                                      "client-token-expires-at"},
//                 "shards": {"<db>:<col>:<index>": {...}} or null,
//                 "total-shards-count" (left out when 0)},
//    "outgoing": {"targets": {"<target ID>": {"id", "target", "channels",
//                 "mq-config", "client-token-expires-at", "state",
//                 "source_server_mode" (both left out when empty),
//                 "shards": {...} or null, "active_barrier"}} or null}}
// The client keys and tokens of the three authentications ("incoming"'s,
// "remote-mq-config"'s and each target's "mq-config") are stored sealed
// (synchronization_secrets.h). Durations are integer nanoseconds; points
// in time are RFC 3339 texts, written also when zero
// ("0001-01-01T00:00:00Z"), in the zone they were read in. Some fields
// live in memory only and have no key: the record's `version`, the
// incoming `expiresAt` and `handedToken`, and every shard's `Volatile` part.
//
// None of these operations locks, logs or writes: each works on a record
// its caller owns. The synchronization service owns the live record and
// changes it only through updateState (synchronization_persistence.h).
// Records are values: a copy (Clone) shares nothing with the original.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "driver/v1/server_info.h"
#include "json/record.h"
#include "json/time.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/handshake.h"
#include "syncapi/mq_config.h"
#include "syncapi/shard_status.h"
#include "syncapi/sync_info.h"
#include "syncapi/sync_status.h"
#include "syncapi/synchronization.h"

namespace corvanesync::syncmaster {

// The layout of the record this program writes.
inline constexpr std::string_view synchronizationStateStructureVersion = "0.2";
// A client token with less than this left is renewed.
inline constexpr Duration clientTokenRenewalMargin = std::chrono::hours(2);

// "<database>:<collection>:<shard index in decimal>", e.g. "db1:orders:3",
// each name with "%", "/" and ":" written "%25", "%2F" and "%3A" (a
// database "a/b" and collection "c:d" give "a%2Fb:c%3Ad:0"): a key is also
// an agency key, and each pair of names has its own.
using ShardKey = std::string;
ShardKey NewShardKey(const std::string& database, const std::string& collection, int64_t shardIndex);

// Two points in time are the same only when they are one instant written in
// one zone: a time read back in another zone counts as changed.
bool SameTime(const json::Time& a, const json::Time& b);

// When the client token of a queue configuration expires; the zero time:
// none recorded.
struct ClientTokenExpiration {
  json::Time ClientTokenExpiresAt = {};

  // None recorded, or less than clientTokenRenewalMargin left.
  bool ClientTokenRenewalNeeded(const Clock& clock) const;
  // The expiry is now or past; the zero time is expired.
  bool IsExpired(const Clock& clock) const;
};
CS_RECORD(ClientTokenExpiration, CS_FIELD(ClientTokenExpiresAt, "client-token-expires-at"))

// Now + ttl, in UTC.
ClientTokenExpiration NewClientTokenExpiration(Duration ttl, const Clock& clock);

// The source side's queue, as this (target) side reaches it.
struct RemoteMessageQueueConfig : syncapi::MessageQueueConfig, ClientTokenExpiration {
  // False without a client token; otherwise as for the expiry.
  bool ClientTokenRenewalNeeded(const Clock& clock) const;
  // Same exact expiry, the four authentication texts equal, and the same
  // endpoints in the same order.
  bool Equals(const RemoteMessageQueueConfig& other) const;
};
CS_RECORD(RemoteMessageQueueConfig, CS_BASE(syncapi::MessageQueueConfig), CS_BASE(ClientTokenExpiration))

// What a requested cancellation of the incoming synchronization asks for.
struct SynchronizationStateCancellation {
  Duration OutgoingSynchronizationTimeout{};
  driver::ServerMode TargetServerMode = {};
  driver::ServerMode SourceServerMode = {};
  bool Aborted = false;
  bool Force = false;

  void Reset() { *this = {}; }
  bool operator==(const SynchronizationStateCancellation&) const = default;
};
CS_RECORD(SynchronizationStateCancellation,
          CS_FIELD(OutgoingSynchronizationTimeout, "outgoing_sync_timeout", json::options::omitempty),
          CS_FIELD(TargetServerMode, "target_server_mode", json::options::omitempty),
          CS_FIELD(SourceServerMode, "source_server_mode", json::options::omitempty), CS_FIELD(Aborted, "aborted"),
          CS_FIELD(Force, "force"))

// The last status reported for a shard; never stored.
struct ShardVolatileState {
  std::string StatusMessage = {};
  Duration Delay{};
  json::Time LastMessage = {};
  json::Time LastDataChange = {};
  json::Time LastShardMasterChange = {};
  bool ShardMasterKnown = false;
  bool InSync = false;
};

struct ShardSynchronizationState {
  std::string Database = {};
  std::string Collection = {};
  int64_t ShardIndex = 0;
  // The queue topics of the shard's tasks.
  syncapi::Channels Channels = {};
  syncapi::SyncStatus Status = {};
  // The shard's tasks must be cancelled and started afresh.
  bool Reset = false;
  ShardVolatileState Volatile = {};

  ShardKey CreateShardKey() const { return NewShardKey(Database, Collection, ShardIndex); }
  // Whether `now`, the entry under this shard's key, is still the one this
  // copy was read from: a shard added again under the key since has new
  // channels or another status.
  bool IsSameEntry(const ShardSynchronizationState& now) const {
    return now.Status == Status && now.Channels.IsEqual(Channels);
  }
  // Any stored field differs; Volatile is not compared.
  bool IsPersistentChanged(const ShardSynchronizationState& other) const;
  bool IsTopicInUse(const std::string& topic) const { return topic == Channels.Data || topic == Channels.Control; }
  syncapi::ShardSyncInfo ClientStatus() const;
  // Takes a reported status. Only an entry in "running" or "initial-sync"
  // takes the status and the volatile fields, or one in "initializing" a
  // report of "failed". The delay is replaced whenever anything else
  // changed, and otherwise only when it differs significantly
  // (syncapi::IsSignificantDelayDiff), whatever the entry's state.
  // Returns {isStatusChanged, isVolatileChanged}.
  std::pair<bool, bool> UpdateStatus(const syncapi::SynchronizationStatus& status);
};
CS_RECORD(ShardSynchronizationState, CS_FIELD(Database, "database"), CS_FIELD(Collection, "collection"),
          CS_FIELD(ShardIndex, "shardIndex"), CS_FIELD(Channels, "channels"),
          CS_FIELD(Status, "state", json::options::omitempty), CS_FIELD(Reset, "reset"))

using FuncUpdateShardState = std::function<void(ShardSynchronizationState&, const ShardKey&)>;

// The shards of one synchronization by ShardKey; the key of an entry is
// always its own CreateShardKey. Absent (JSON null) and empty both mean no
// shards, but each is written back as it is.
class ShardsSynchronizationState {
 public:
  using Map = std::map<ShardKey, ShardSynchronizationState>;

  ShardsSynchronizationState() = default;
  ShardsSynchronizationState(Map entries) : entries_(std::move(entries)) {}  // NOLINT: a map is its entries

  bool IsAbsent() const { return !entries_; }
  bool IsEmpty() const { return !entries_ || entries_->empty(); }
  // The entries; empty when absent.
  const Map& Entries() const;
  const ShardSynchronizationState* Find(const ShardKey& key) const;
  // Stores the entry under `key`, replacing one there; makes the map when absent.
  void Add(const ShardKey& key, ShardSynchronizationState shard);
  // The key built from the three and whether an entry was there (now gone).
  std::pair<ShardKey, bool> Remove(const std::string& database, const std::string& collection, int64_t shardIndex);
  // False when there is no entry for the key; true without a call when
  // `update` is empty; otherwise the update changes the entry.
  bool UpdateShardState(const std::string& database, const std::string& collection, int64_t shardIndex,
                        const FuncUpdateShardState& update);
  bool IsTopicInUse(const std::string& topic) const;
  // Some entry is "initializing" or "initial-sync".
  bool AnyInitialSync() const;
  struct KeyMoves {
    // Old key, own key: the entry now under its own key.
    std::vector<std::pair<ShardKey, ShardKey>> moved;
    // Old key, own key: the entry under the old key was dropped, since
    // another entry already held its own key.
    std::vector<std::pair<ShardKey, ShardKey>> superseded;
    bool operator==(const KeyMoves&) const = default;
  };
  // Puts every entry that names a database and a collection but is not
  // under its own CreateShardKey (as an older program stored names with
  // ":", "%" or "/") under that key. An entry already under its own key
  // stays and wins over one that would move there. An old key may be
  // another entry's own key: all moves are made from the entries as they
  // were.
  KeyMoves MoveToOwnKeys();

 private:
  friend struct json::Codec<ShardsSynchronizationState>;
  // Reads the stored map; an older program stored a name with "/" as a
  // nested path ({"db:a": {"b:0": {...}}}), whose entries are read under
  // their whole key ("db:a/b:0") for MoveToOwnKeys to move.
  static Status decodeStored(json::Decoder& d, std::optional<Map>& entries);
  std::optional<Map> entries_ = {};
};

}  // namespace corvanesync::syncmaster

// Declared before the records that hold it.
template <>
struct corvanesync::json::Codec<corvanesync::syncmaster::ShardsSynchronizationState> {
  static constexpr std::string_view kTypeName = "ShardsSynchronizationState";
  static Status Encode(Writer& w, const syncmaster::ShardsSynchronizationState& s) {
    return EncodeValue(w, s.entries_);
  }
  static Status Decode(Decoder& d, syncmaster::ShardsSynchronizationState& s) {
    return syncmaster::ShardsSynchronizationState::decodeStored(d, s.entries_);
  }
  static bool IsEmpty(const syncmaster::ShardsSynchronizationState& s) { return s.IsEmpty(); }
};

namespace corvanesync::syncmaster {

struct ShardChange {
  ShardKey Index = {};
};
// The shards an update function may have changed.
using ShardChanges = std::vector<ShardChange>;

// The incoming synchronization: this cluster is the target.
struct IncomingSynchronizationState : syncapi::SynchronizationRequest {
  syncapi::SyncStatus Status = {};
  SynchronizationStateCancellation Cancellation = {};
  std::string SourceChannelPrefix = {};
  // This master's own prefix, recorded with the source's.
  std::string TargetChannelPrefix = {};
  syncmaster::RemoteMessageQueueConfig RemoteMessageQueueConfig = {};
  ShardsSynchronizationState Shards = {};
  int64_t TotalShardsCount = 0;
  // Of the queue token this side last handed to the source; never stored.
  ClientTokenExpiration expiresAt = {};
  // That token itself (empty: none handed in this leadership); never
  // stored. While the token service still holds it valid, it is the one
  // the source gets again.
  std::string handedToken = {};

  IncomingSynchronizationState Clone() const { return *this; }
  // Back to "inactive" with nothing configured; expiresAt and handedToken
  // stay.
  void Reset();
  bool IsTopicInUse(const std::string& topic) const { return Shards.IsTopicInUse(topic); }
  void AddShardState(const ShardKey& key, ShardSynchronizationState shard) { Shards.Add(key, std::move(shard)); }
  bool UpdateShardState(const std::string& database, const std::string& collection, int64_t shardIndex,
                        const FuncUpdateShardState& update) {
    return Shards.UpdateShardState(database, collection, shardIndex, update);
  }
  std::pair<ShardKey, bool> RemoveShardState(const ShardSynchronizationState& shard) {
    return Shards.Remove(shard.Database, shard.Collection, shard.ShardIndex);
  }
  // Only in "initial-sync" or "running": "initial-sync" while there is no
  // shard or any shard is still initializing or in initial sync, else
  // "running".
  void UpdateStatusFromShardStates();
  // A client of the source's masters, by the request's endpoints and TLS
  // authentication. "GetClient failed" around the cache's error.
  Result<std::shared_ptr<syncapi::API>> CreateMasterClient(syncapi::Cacher& clientCache, bool useFixedEndpoints) const;
  // A client of the source's queue ("remote-mq-config").
  Result<std::shared_ptr<syncapi::API>> CreateDirectMQClient(syncapi::Cacher& clientCache,
                                                             bool useFixedEndpoints) const;
};
CS_RECORD(IncomingSynchronizationState, CS_BASE(syncapi::SynchronizationRequest), CS_FIELD(Status, "state"),
          CS_FIELD(Cancellation, "cancellation"),
          CS_FIELD(SourceChannelPrefix, "source-channel-prefix", json::options::omitempty),
          CS_FIELD(TargetChannelPrefix, "target-channel-prefix", json::options::omitempty),
          CS_FIELD(RemoteMessageQueueConfig, "remote-mq-config"), CS_FIELD(Shards, "shards"),
          CS_FIELD(TotalShardsCount, "total-shards-count", json::options::omitempty))

// One outgoing target: this cluster is its source.
struct OutgoingSynchronizationState : syncapi::OutgoingSynchronizationRequest, ClientTokenExpiration {
  syncapi::SyncStatus Status = {};
  // The mode this cluster gets when the target's synchronization is cancelled.
  driver::ServerMode SourceServerMode = {};
  ShardsSynchronizationState Shards = {};
  bool ActiveBarrier = false;

  OutgoingSynchronizationState Clone() const { return *this; }
  // Whether `now`, the target under this one's ID, is still the one this
  // copy was read from: a new synchronization under the ID since has
  // another inventory channel or another status.
  bool IsSameEntry(const OutgoingSynchronizationState& now) const {
    return now.Status == Status && now.Channels.Inventory == Channels.Inventory;
  }
  bool IsTopicInUse(const std::string& topic) const {
    return topic == Channels.Inventory || Shards.IsTopicInUse(topic);
  }
  void AddShardState(const ShardKey& key, ShardSynchronizationState shard) { Shards.Add(key, std::move(shard)); }
  bool UpdateShardState(const std::string& database, const std::string& collection, int64_t shardIndex,
                        const FuncUpdateShardState& update) {
    return Shards.UpdateShardState(database, collection, shardIndex, update);
  }
  std::pair<ShardKey, bool> RemoveShardState(const ShardSynchronizationState& shard) {
    return Shards.Remove(shard.Database, shard.Collection, shard.ShardIndex);
  }
  // Only in "initial-sync" or "running": "initial-sync" while any shard is
  // initializing or in initial sync, else (no shards too) "running".
  void UpdateStatusFromShardStates();
  // False without a client token in "mq-config"; otherwise as for the expiry.
  bool ClientTokenRenewalNeeded(const Clock& clock) const;
  // A client of the target's queue ("mq-config"), endpoints not fixed.
  Result<std::shared_ptr<syncapi::API>> CreateDirectMQClient(syncapi::Cacher& clientCache) const;
};
CS_RECORD(OutgoingSynchronizationState, CS_BASE(syncapi::OutgoingSynchronizationRequest),
          CS_BASE(ClientTokenExpiration), CS_FIELD(Status, "state", json::options::omitempty),
          CS_FIELD(SourceServerMode, "source_server_mode", json::options::omitempty), CS_FIELD(Shards, "shards"),
          CS_FIELD(ActiveBarrier, "active_barrier"))

using FuncUpdateTarget = std::function<void(OutgoingSynchronizationState&)>;

// Target ID -> target; absent and empty both mean no target.
using OutgoingsSynchronizationState = std::optional<std::map<std::string, OutgoingSynchronizationState>>;

struct OutgoingSynchronizationTargets {
  OutgoingsSynchronizationState Targets = {};
};
CS_RECORD(OutgoingSynchronizationTargets, CS_FIELD(Targets, "targets"))

struct SynchronizationState {
  // Writes committed since the record was loaded (and in-memory-only
  // installs); 0 after loading. Never stored.
  int64_t version = 0;
  // "0.2", or "0.1" for the older layout that loading converts.
  std::string StructureVersion = {};
  // This cluster's ID as the target of an incoming synchronization.
  std::string ClusterID = {};
  IncomingSynchronizationState Incoming = {};
  OutgoingSynchronizationTargets Outgoing = {};

  SynchronizationState Clone() const { return *this; }
  bool IsTopicInUse(const std::string& topic) const;
  bool HasActiveBarriers() const;
  // The target as stored: an existing one with the request's ID unchanged
  // (the request is then ignored), else a new one in "initializing".
  OutgoingSynchronizationState AddTarget(const syncapi::OutgoingSynchronizationRequest& request);
  // Whether it existed.
  bool RemoveTarget(const std::string& remoteID);
  // False when there is no such target; true without a call when `update`
  // is empty; otherwise the update changes the target.
  bool UpdateTarget(const std::string& targetID, const FuncUpdateTarget& update);
};
CS_RECORD(SynchronizationState, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(ClusterID, "cluster-id"),
          CS_FIELD(Incoming, "incoming"), CS_FIELD(Outgoing, "outgoing"))

}  // namespace corvanesync::syncmaster
