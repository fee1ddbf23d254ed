// The description of a synchronization task, as the master registers it
// and as a worker receives it. Plain values; copies are independent.
#pragma once

#include <string>

#include "json/record.h"

namespace corvanesync::syncapi {

// The kind of a task; `String` of a TaskType is the value itself.
using TaskType = std::string;
inline const TaskType TaskTypeSendShard = "send-shard";                // source side of one shard
inline const TaskType TaskTypeReceiveShard = "receive-shard";          // target side of one shard
inline const TaskType TaskTypeSendInventory = "send-inventory";        // source side: publishes the inventory
inline const TaskType TaskTypeReceiveInventory = "receive-inventory";  // target side: applies the inventory

// The message-queue channels of a task.
struct TaskChannels {
  std::string Data;
  std::string Control;

  bool operator==(const TaskChannels&) const = default;
};
CS_RECORD(TaskChannels, CS_FIELD(Data, "data", omitempty), CS_FIELD(Control, "control", omitempty))

struct TaskData {
  TaskType Type;
  // The master hands the task to another worker when its worker is lost,
  // instead of removing it (the two inventory tasks).
  bool Persistent = false;
  TaskChannels Channels;
  std::string TargetID;
  std::string Database;
  std::string Collection;
  int ShardIndex = 0;

  // Both database and collection are set.
  bool IsShardSpecific() const { return !Database.empty() && !Collection.empty(); }
  // Every field, the two channel names included, is equal.
  bool Equals(const TaskData& other) const { return *this == other; }
  bool operator==(const TaskData&) const = default;
};
CS_RECORD(TaskData, CS_FIELD(Type, "type"), CS_FIELD(Persistent, "persistent", omitempty),
          CS_FIELD(Channels, "channels"), CS_FIELD(TargetID, "target_id", omitempty),
          CS_FIELD(Database, "database", omitempty), CS_FIELD(Collection, "collection", omitempty),
          CS_FIELD(ShardIndex, "shardIndex", omitempty))

}  // namespace corvanesync::syncapi
