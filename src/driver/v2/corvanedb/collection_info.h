// The records that describe a collection: basic information, extended
// information and full properties, with their schema and computed values.
// They are the database's reply bodies and, inside inventories, a wire
// format between two sync peers, so every key binds both directions. Every
// member is left out when empty unless its declaration says otherwise.
// Plain values without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v2/corvanedb/replication_factor.h"
#include "driver/v2/corvanedb/server_info.h"
#include "pkg/json/codec.h"

namespace corvanesync::corvanedb {

// The name of one shard as the database reports it ("s" and digits).
using ShardID = std::string;

using CollectionStatus = int64_t;
inline constexpr CollectionStatus CollectionStatusNewBorn = 1;
inline constexpr CollectionStatus CollectionStatusUnloaded = 2;
inline constexpr CollectionStatus CollectionStatusLoaded = 3;
inline constexpr CollectionStatus CollectionStatusUnloading = 4;
inline constexpr CollectionStatus CollectionStatusDeleted = 5;
inline constexpr CollectionStatus CollectionStatusLoading = 6;

using CollectionType = int64_t;
inline constexpr CollectionType CollectionTypeDocument = 2;
inline constexpr CollectionType CollectionTypeEdge = 3;

// Texts passed through as the database names them.
using KeyGeneratorType = std::string;
using ShardingStrategy = std::string;
using CollectionSchemaLevel = std::string;
using ComputeOn = std::string;

struct CollectionInfo {
  std::string ID = {};
  std::string Name = {};
  CollectionStatus Status = 0;
  std::string StatusString = {};
  CollectionType Type = 0;
  bool IsSystem = false;
  std::string GloballyUniqueId = {};
};
CS_RECORD(CollectionInfo, CS_FIELD(ID, "id", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(Status, "status", omitempty), CS_FIELD(StatusString, "statusString", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty))

struct CollectionKeyOptionsInfo {
  KeyGeneratorType Type = {};
  bool AllowUserKeys = false;
};
CS_RECORD(CollectionKeyOptionsInfo, CS_FIELD(Type, "type", omitempty),
          CS_FIELD(AllowUserKeys, "allowUserKeys", omitempty))

struct ComputedValue {
  std::string Name = {};
  std::string Expression = {};
  std::vector<corvanedb::ComputeOn> ComputeOn = {};
  bool Overwrite = false;
  std::optional<bool> FailOnWarning = {};
  std::optional<bool> KeepNull = {};

  bool operator==(const ComputedValue&) const = default;
};
CS_RECORD(ComputedValue, CS_FIELD(Name, "name"), CS_FIELD(Expression, "expression"),
          CS_FIELD(ComputeOn, "computeOn", omitempty), CS_FIELD(Overwrite, "overwrite"),
          CS_FIELD(FailOnWarning, "failOnWarning", omitempty), CS_FIELD(KeepNull, "keepNull", omitempty))

struct CollectionExtendedInfo : CollectionInfo {
  bool CacheEnabled = false;
  // Always written, as {} when both members are empty.
  CollectionKeyOptionsInfo KeyOptions = {};
  int64_t MinReplicationFactor = 0;
  int64_t NumberOfShards = 0;
  corvanedb::ShardingStrategy ShardingStrategy = {};
  std::vector<std::string> ShardKeys = {};
  corvanedb::ReplicationFactor ReplicationFactor = {};
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsKeelChild = false;
  bool IsKeel = false;
  std::vector<ComputedValue> ComputedValues = {};
};
CS_RECORD(CollectionExtendedInfo, CS_BASE(CollectionInfo), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(KeyOptions, "keyOptions"), CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(ShardingStrategy, "shardingStrategy", omitempty), CS_FIELD(ShardKeys, "shardKeys", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WaitForSync, "waitForSync", omitempty), CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(InternalValidatorType, "internalValidatorType", omitempty),
          CS_FIELD(IsDisjoint, "isDisjoint", omitempty), CS_FIELD(IsKeelChild, "isKeelChild", omitempty),
          CS_FIELD(IsKeel, "isKeel", omitempty), CS_FIELD(ComputedValues, "computedValues", omitempty))

struct CollectionSchemaOptions {
  nlohmann::json Rule = {};
  CollectionSchemaLevel Level = {};
  std::string Message = {};

  bool operator==(const CollectionSchemaOptions&) const = default;
};
CS_RECORD(CollectionSchemaOptions, CS_FIELD(Rule, "rule", omitempty), CS_FIELD(Level, "level", omitempty),
          CS_FIELD(Message, "message", omitempty))

struct CollectionProperties : CollectionExtendedInfo {
  int64_t IndexBuckets = 0;
  bool DoCompact = false;
  int64_t JournalSize = 0;
  bool IsVolatile = false;
  std::string KeelJoinAttribute = {};
  std::string KeelGraphAttribute = {};
  // The collection whose shard distribution this one follows.
  std::string DistributeShardsLike = {};
  bool UsesRevisionsAsDocumentIds = false;
  bool SyncByRevision = false;
  std::optional<CollectionSchemaOptions> Schema = {};

  bool IsTethra() const { return ReplicationFactor.IsTethra(); }
};
CS_RECORD(CollectionProperties, CS_BASE(CollectionExtendedInfo), CS_FIELD(IndexBuckets, "indexBuckets", omitempty),
          CS_FIELD(DoCompact, "doCompact", omitempty), CS_FIELD(JournalSize, "journalSize", omitempty),
          CS_FIELD(IsVolatile, "isVolatile", omitempty),
          CS_FIELD(KeelJoinAttribute, "keelJoinAttribute", omitempty),
          CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty),
          CS_FIELD(DistributeShardsLike, "distributeShardsLike", omitempty),
          CS_FIELD(UsesRevisionsAsDocumentIds, "usesRevisionsAsDocumentIds", omitempty),
          CS_FIELD(SyncByRevision, "syncByRevision", omitempty), CS_FIELD(Schema, "schema", omitempty))

// The shard map of a collection: shard name to the servers holding it, the
// leader first.
using CollectionShardMap = std::map<ShardID, std::vector<ServerID>>;

}  // namespace corvanesync::corvanedb
