// The status answers of a master: the incoming synchronization (this
// cluster as target), the outgoing ones (this cluster as source, one per
// target), per shard, and the barrier status. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/runtime/event.h"
#include "json/record.h"
#include "json/time.h"
#include "syncapi/endpoint.h"
#include "syncapi/sync_status.h"

namespace corvanesync::syncapi {

// The status of one shard. Unlike SynchronizationStatus, a zero delay and
// a false in-sync flag are left out.
struct ShardSyncInfo {
  std::string Database;
  std::string Collection;
  int ShardIndex = 0;
  SyncStatus Status;
  std::string StatusMessage;
  // How far the target lags behind the source.
  Duration Delay{};
  json::Time LastMessage;
  json::Time LastDataChange;
  json::Time LastShardMasterChange;
  bool ShardMasterKnown = false;
  bool InSync = false;
};
CS_RECORD(ShardSyncInfo, CS_FIELD(Database, "database"), CS_FIELD(Collection, "collection"),
          CS_FIELD(ShardIndex, "shardIndex"), CS_FIELD(Status, "status"),
          CS_FIELD(StatusMessage, "status_message", omitempty), CS_FIELD(Delay, "delay", omitempty),
          CS_FIELD(LastMessage, "last_message"), CS_FIELD(LastDataChange, "last_data_change"),
          CS_FIELD(LastShardMasterChange, "last_shard_master_change"), CS_FIELD(ShardMasterKnown, "shard_master_known"),
          CS_FIELD(InSync, "in_sync", omitempty))

// One outgoing synchronization.
struct OutgoingSyncInfo {
  std::string ID;  // of the target
  // Endpoints of the target's masters.
  syncapi::Endpoint Endpoint;
  SyncStatus Status;
  std::vector<ShardSyncInfo> Shards;
  int ShardsCount = 0;
  // A synchronization barrier is set for this target.
  bool ActiveBarrier = false;
};
CS_RECORD(OutgoingSyncInfo, CS_FIELD(ID, "id"), CS_FIELD(Endpoint, "endpoint"), CS_FIELD(Status, "status"),
          CS_FIELD(Shards, "shards", omitempty), CS_FIELD(ShardsCount, "shardsCount", omitempty),
          CS_FIELD(ActiveBarrier, "active_barrier", omitempty))

// The answer of a master's status request.
struct SyncInfo {
  // Source endpoints of the incoming synchronization.
  Endpoint Source;
  SyncStatus Status;
  std::vector<ShardSyncInfo> Shards;
  int ShardsCount = 0;
  int TotalShardsCount = 0;
  std::vector<OutgoingSyncInfo> Outgoing;
  // The last cancellation was aborted.
  bool CancellationAborted = false;

  // No outgoing entry, no shards and an inactive incoming status.
  bool IsInactive() const;
  // The normalised status of the first outgoing entry with this ID, or
  // nothing.
  std::optional<SyncStatus> GetOutgoingStatus(std::string_view id) const;
};
CS_RECORD(SyncInfo, CS_FIELD(Source, "source"), CS_FIELD(Status, "status"), CS_FIELD(Shards, "shards", omitempty),
          CS_FIELD(ShardsCount, "shardsCount", omitempty), CS_FIELD(TotalShardsCount, "totalShardsCount", omitempty),
          CS_FIELD(Outgoing, "outgoing", omitempty), CS_FIELD(CancellationAborted, "cancellationAborted", omitempty))

struct SynchronizationBarrierStatus {
  int InSyncShards = 0;
  int NotInSyncShards = 0;
  // The source cluster is read-only. Its key is always written.
  bool SourceServerReadonly = false;
};
CS_RECORD(SynchronizationBarrierStatus, CS_FIELD(InSyncShards, "in_sync_shards", omitempty),
          CS_FIELD(NotInSyncShards, "not_in_sync_shards", omitempty),
          CS_FIELD(SourceServerReadonly, "SourceServerReadonly"))

}  // namespace corvanesync::syncapi
