// Shards in shard-index order. The shard index of a shard is its position
// in its collection's shard list sorted by the number after the shard ID's
// first character ("s10" comes after "s9"); every task, shard state and
// message that names a shard by index relies on this one rule.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "driver/v2/corvanedb/collection_types.h"

namespace corvanesync::access {

using ShardID = ::corvanesync::corvanedb::ShardID;
using ServerID = ::corvanesync::corvanedb::ServerID;
// A collection's shards: the servers holding each, the leader first.
using ShardMap = std::map<ShardID, std::vector<ServerID>>;

struct ShardInfo {
  ShardID ID;
  // The ID without its first character as a decimal integer with an
  // optional sign; 0 when it is not one (an empty ID included), the nearest
  // 64-bit limit when it is out of range.
  int64_t idNumeric = 0;
  // As the plan lists them; the first is the leader.
  std::vector<ServerID> DBServers;
};

// The shards ordered by their number, ascending.
std::vector<ShardInfo> SortedShards(const ShardMap& shards);

// The shard at `shardIndex` and its leader. An index out of range fails
// with "shardIndex <i> out of range <n>", a shard without servers with "no
// DB server found for the shard <id>"; both wrap NotFoundError, so
// IsNotFound holds for them.
Result<std::tuple<ShardID, ServerID>> GetShardLeader(const ShardMap& shards, int shardIndex);

}  // namespace corvanesync::access
