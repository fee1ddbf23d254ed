// The records that describe a collection: basic and extended info, full
// properties, the shard map, and the creation and change options. They are
// wire formats twice over (the database's bodies, and the inventory
// messages that carry `CollectionProperties`), so every key and the
// left-out rules below bind both directions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "driver/v2/corvanedb/replication_factor.h"
#include "json/codec.h"

namespace corvanesync::corvanedb {

using ShardID = std::string;
using ServerID = std::string;
using KeyGeneratorType = std::string;
using ShardingStrategy = std::string;
using CollectionSchemaLevel = std::string;
using ComputeOn = std::string;

using CollectionStatus = int64_t;
// These numbers travel on the wire and must not be changed. The alias is a plain integer, so other
// values are held as they come; 0, the default in `CollectionInfo`, is none of these states and is
// left out.
inline constexpr CollectionStatus CollectionStatusNewBorn = 1;
inline constexpr CollectionStatus CollectionStatusUnloaded = 2;
inline constexpr CollectionStatus CollectionStatusLoaded = 3;
inline constexpr CollectionStatus CollectionStatusUnloading = 4;
inline constexpr CollectionStatus CollectionStatusDeleted = 5;
inline constexpr CollectionStatus CollectionStatusLoading = 6;

using CollectionType = int64_t;
// Neither value is 0, so a type of 0 means not given and its key is left out when a collection is
// created or described.
inline constexpr CollectionType CollectionTypeDocument = 2;
inline constexpr CollectionType CollectionTypeEdge = 3;

struct CollectionInfo {
  std::string ID = {};
  std::string Name = {};
  CollectionStatus Status = 0;
  std::string StatusString = {};
  CollectionType Type = 0;
  // Left out when false, so a reader cannot tell a false flag from a missing key.
  bool IsSystem = false;
  std::string GloballyUniqueId = {};
};
CS_RECORD(CollectionInfo, CS_FIELD(ID, "id", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(Status, "status", omitempty), CS_FIELD(StatusString, "statusString", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty))

struct CollectionExtendedKeyOptions {
  KeyGeneratorType Type = {};
  // A plain flag, unlike the optional in `CollectionKeyOptions`: in a description, false and
  // absent mean the same.
  bool AllowUserKeys = false;
};
CS_RECORD(CollectionExtendedKeyOptions, CS_FIELD(Type, "type", omitempty),
          CS_FIELD(AllowUserKeys, "allowUserKeys", omitempty))

struct ComputedValue {
  std::string Name = {};
  std::string Expression = {};
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it inside the struct.
  std::vector<corvanedb::ComputeOn> ComputeOn = {};
  // Written even when false, as are an empty name and expression; these keys have no omitempty.
  bool Overwrite = false;
  // Optional, so that not given stays distinct from a chosen false.
  std::optional<bool> FailOnWarning = {};
  std::optional<bool> KeepNull = {};
};
CS_RECORD(ComputedValue, CS_FIELD(Name, "name"), CS_FIELD(Expression, "expression"),
          CS_FIELD(ComputeOn, "computeOn", omitempty), CS_FIELD(Overwrite, "overwrite"),
          CS_FIELD(FailOnWarning, "failOnWarning", omitempty), CS_FIELD(KeepNull, "keepNull", omitempty))

struct CollectionExtendedInfo {
  // Embedded, so its keys stand at the same level as the others and no "info" key appears on the
  // wire. In C++ the name is still reached as `Info.Name`.
  CollectionInfo Info = {};
  bool CacheEnabled = false;
  // Always written: an otherwise empty record becomes `{"keyOptions":{}}`. Adding omitempty would
  // change the text that peers exchange.
  CollectionExtendedKeyOptions KeyOptions = {};
  int64_t MinReplicationFactor = 0;
  int64_t NumberOfShards = 0;
  corvanedb::ShardingStrategy ShardingStrategy = {};
  std::vector<std::string> ShardKeys = {};
  // Written as a number, or as the text "tethra" for `ReplicationFactorTethra`; 0 counts as unset
  // and is left out.
  corvanedb::ReplicationFactor ReplicationFactor = {};
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsKeelChild = false;
  bool IsKeel = false;
  std::vector<ComputedValue> ComputedValues = {};
};
CS_RECORD(CollectionExtendedInfo, CS_EMBED(Info), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(KeyOptions, "keyOptions"), CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(ShardingStrategy, "shardingStrategy", omitempty), CS_FIELD(ShardKeys, "shardKeys", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty), CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(InternalValidatorType, "internalValidatorType", omitempty),
          CS_FIELD(IsDisjoint, "isDisjoint", omitempty), CS_FIELD(IsKeelChild, "isKeelChild", omitempty),
          CS_FIELD(IsKeel, "isKeel", omitempty), CS_FIELD(ComputedValues, "computedValues", omitempty))

struct CollectionSchemaOptions {
  // Any JSON value; null when unset.
  nlohmann::json Rule = {};
  CollectionSchemaLevel Level = {};
  std::string Message = {};
  // Parses `text` as the rule; on a parse error the rule stays as it was.
  Status LoadRule(std::string_view text);
};
CS_RECORD(CollectionSchemaOptions, CS_FIELD(Rule, "rule", omitempty), CS_FIELD(Level, "level", omitempty),
          CS_FIELD(Message, "message", omitempty))

struct CollectionProperties {
  // Embeds a record that itself embeds `CollectionInfo`, so three levels of structs share one flat
  // JSON object. A key used at one level must therefore not be used again at another.
  CollectionExtendedInfo Extended = {};
  int64_t IndexBuckets = 0;
  bool DoCompact = false;
  int64_t JournalSize = 0;
  bool IsVolatile = false;
  std::string KeelJoinAttribute = {};
  std::string KeelGraphAttribute = {};
  std::string DistributeShardsLike = {};
  bool UsesRevisionsAsDocumentIds = false;
  bool SyncByRevision = false;
  // Optional, which keeps a collection without a schema apart from one whose schema has empty
  // members.
  std::optional<CollectionSchemaOptions> Schema = {};
  // Has no key of its own; the answer comes from the replication factor alone.
  bool IsTethra() const { return Extended.ReplicationFactor.IsTethra(); }
};
CS_RECORD(CollectionProperties, CS_EMBED(Extended), CS_FIELD(IndexBuckets, "indexBuckets", omitempty),
          CS_FIELD(DoCompact, "doCompact", omitempty), CS_FIELD(JournalSize, "journalSize", omitempty),
          CS_FIELD(IsVolatile, "isVolatile", omitempty), CS_FIELD(KeelJoinAttribute, "keelJoinAttribute", omitempty),
          CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty),
          CS_FIELD(DistributeShardsLike, "distributeShardsLike", omitempty),
          CS_FIELD(UsesRevisionsAsDocumentIds, "usesRevisionsAsDocumentIds", omitempty),
          CS_FIELD(SyncByRevision, "syncByRevision", omitempty), CS_FIELD(Schema, "schema", omitempty))

struct CollectionShards {
  // The same flat embedding as in `CollectionProperties`, so a shard reply carries the description
  // of the collection beside the "shards" key.
  CollectionExtendedInfo Extended = {};
  // The servers of each shard, in the order the database lists them.
  std::map<ShardID, std::vector<ServerID>> Shards = {};
};
CS_RECORD(CollectionShards, CS_EMBED(Extended), CS_FIELD(Shards, "shards", omitempty))

struct CollectionKeyOptions {
  // Not written: `Init` copies it into AllowUserKeysPtr, so a caller may
  // set either.
  bool AllowUserKeys = false;
  // This is the member written as "allowUserKeys". Set it directly to send an explicit false,
  // which the plain flag cannot express.
  std::optional<bool> AllowUserKeysPtr = {};
  KeyGeneratorType Type = {};
  // As with `Offset`, 0 is left out, so the database does not receive it as a value.
  int64_t Increment = 0;
  int64_t Offset = 0;
  // Copies only a true flag and never overrides an optional that is already set: `AllowUserKeys`
  // true with `AllowUserKeysPtr` false stays false. It must run before the record is written, or
  // the plain flag is lost. Running it twice changes nothing more.
  void Init() {
    if (!AllowUserKeysPtr && AllowUserKeys) AllowUserKeysPtr = true;
  }
};
CS_RECORD(CollectionKeyOptions, CS_FIELD(AllowUserKeysPtr, "allowUserKeys", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(Increment, "increment", omitempty),
          CS_FIELD(Offset, "offset", omitempty))

struct CreateCollectionProperties {
  // This and `DoCompact` are optional so that false can be sent; the plain flags below are left
  // out when false.
  std::optional<bool> CacheEnabled = {};
  std::string DistributeShardsLike = {};
  std::optional<bool> DoCompact = {};
  int64_t IndexBuckets = 0;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsKeel = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  // Absent options leave the key out, while options that are present but empty are written as
  // `{}`.
  std::optional<CollectionKeyOptions> KeyOptions = {};
  int64_t MinReplicationFactor = 0;
  int64_t NumberOfShards = 0;
  corvanedb::ReplicationFactor ReplicationFactor = {};
  std::optional<CollectionSchemaOptions> Schema = {};
  corvanedb::ShardingStrategy ShardingStrategy = {};
  std::vector<std::string> ShardKeys = {};
  std::string KeelGraphAttribute = {};
  std::string KeelJoinAttribute = {};
  bool SyncByRevision = false;
  CollectionType Type = 0;
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  std::vector<ComputedValue> ComputedValues = {};
  // Passes the call on to the key options, the one member here with a plain flag to copy. Call it
  // before marshalling the properties.
  void Init() {
    if (KeyOptions) KeyOptions->Init();
  }
};
// There is no key for the name. It is given to the create call separately and joined with these
// keys in the request body.
CS_RECORD(CreateCollectionProperties, CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(DistributeShardsLike, "distributeShardsLike", omitempty),
          CS_FIELD(DoCompact, "doCompact", omitempty), CS_FIELD(IndexBuckets, "indexBuckets", omitempty),
          CS_FIELD(InternalValidatorType, "internalValidatorType", omitempty),
          CS_FIELD(IsDisjoint, "isDisjoint", omitempty), CS_FIELD(IsKeel, "isKeel", omitempty),
          CS_FIELD(IsSystem, "isSystem", omitempty), CS_FIELD(IsVolatile, "isVolatile", omitempty),
          CS_FIELD(JournalSize, "journalSize", omitempty), CS_FIELD(KeyOptions, "keyOptions", omitempty),
          CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty), CS_FIELD(Schema, "schema", omitempty),
          CS_FIELD(ShardingStrategy, "shardingStrategy", omitempty), CS_FIELD(ShardKeys, "shardKeys", omitempty),
          CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty),
          CS_FIELD(KeelJoinAttribute, "keelJoinAttribute", omitempty),
          CS_FIELD(SyncByRevision, "syncByRevision", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(WaitForSync, "waitForSync", omitempty), CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(ComputedValues, "computedValues", omitempty))

// Sent as a query parameter, never in the body.
struct CreateCollectionOptions {
  // When unset, the parameter is left out; false is sent as `enforceReplicationFactor=false`.
  std::optional<bool> EnforceReplicationFactor = {};
};

// Holds a partial change: only members that were set are written, and a default record becomes
// `{}`.
struct SetCollectionPropertiesOptions {
  std::optional<bool> WaitForSync = {};
  // The plain numbers use 0 for unset, so a change to 0 cannot be expressed here.
  int64_t JournalSize = 0;
  corvanedb::ReplicationFactor ReplicationFactor = {};
  int64_t MinReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::optional<bool> CacheEnabled = {};
  std::optional<CollectionSchemaOptions> Schema = {};
  // An empty list is left out in the same way as one that was never set.
  std::vector<ComputedValue> ComputedValues = {};
};
CS_RECORD(SetCollectionPropertiesOptions, CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(JournalSize, "journalSize", omitempty), CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(Schema, "schema", omitempty), CS_FIELD(ComputedValues, "computedValues", omitempty))

// Sent as a query parameter.
struct RemoveCollectionOptions {
  // Three states: unset, true and false, with unset meaning that the caller made no choice.
  std::optional<bool> IsSystem = {};
};

}  // namespace corvanesync::corvanedb
