// Per-shard status reports that workers send to their master and masters
// to each other. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/runtime/event.h"
#include "json/record.h"
#include "json/time.h"
#include "syncapi/sync_status.h"

namespace corvanesync::syncapi {

// Whether `delay` differs enough from `reference` to be worth reporting:
// against a zero reference every non-zero delay does; otherwise the ratio
// delay / reference must be below 0.9 or above 1.1 (exactly 0.9 or 1.1
// does not differ).
bool IsSignificantDelayDiff(Duration delay, Duration reference);

// The status of one shard. Unlike ShardSyncInfo, "delay" and "in_sync" are
// written also when zero or false.
struct SynchronizationStatus {
  SyncStatus Status;
  std::string StatusMessage;
  // How far the receiving side lags behind.
  Duration Delay{};
  json::Time LastMessage;
  json::Time LastDataChange;
  json::Time LastShardMasterChange;
  bool ShardMasterKnown = false;
  bool InSync = false;

  // Status texts (as written), messages, times (as instants) and flags are
  // equal, and this delay does not differ significantly from the other's.
  bool IsSame(const SynchronizationStatus& other) const;
};
CS_RECORD(SynchronizationStatus, CS_FIELD(Status, "status"), CS_FIELD(StatusMessage, "status_message", omitempty),
          CS_FIELD(Delay, "delay"), CS_FIELD(LastMessage, "last_message"), CS_FIELD(LastDataChange, "last_data_change"),
          CS_FIELD(LastShardMasterChange, "last_shard_master_change"), CS_FIELD(ShardMasterKnown, "shard_master_known"),
          CS_FIELD(InSync, "in_sync"))

struct SynchronizationShardStatusRequestEntry {
  // ID of the other side of the synchronization.
  std::string RemoteID;
  std::string Database;
  std::string Collection;
  int ShardIndex = 0;
  SynchronizationStatus Status;
};
CS_RECORD(SynchronizationShardStatusRequestEntry, CS_FIELD(RemoteID, "remoteID"), CS_FIELD(Database, "database"),
          CS_FIELD(Collection, "collection"), CS_FIELD(ShardIndex, "shardIndex"), CS_FIELD(Status, "status"))

// Body of the two multi-shard status requests.
struct SynchronizationShardStatusRequest {
  std::optional<std::vector<SynchronizationShardStatusRequestEntry>> Entries;
};
CS_RECORD(SynchronizationShardStatusRequest, CS_FIELD(Entries, "entries"))

struct UpdateIncomingSynchronizationStatusRequest {
  // Shard count reported by the target.
  int TotalNumberOfShards = 0;
};
CS_RECORD(UpdateIncomingSynchronizationStatusRequest, CS_FIELD(TotalNumberOfShards, "totalNumberOfShards"))

}  // namespace corvanesync::syncapi
