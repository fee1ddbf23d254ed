// The inventory of one database as the server's inventory operations
// describe it (its properties, collections with their parameters and
// indexes, views, replication state and tick), the lookups over it, and
// the cluster's health and server counts. The health records and the
// collection option records are the version-2 driver's, so both drivers
// read one form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/v1/collection_types.h"
#include "driver/v1/query_types.h"
#include "driver/v1/server_info.h"
#include "driver/v1/view_types.h"
#include "driver/v2/corvanedb/server_info.h"
#include "json/record.h"
#include "json/time.h"

namespace corvanesync::driver {

using corvanedb::ClusterHealth;
using corvanedb::ServerHealth;
using ShardID = std::string;
// The server's texts, passed on as they are.
using ServerStatus = std::string;
using ServerSyncStatus = std::string;

struct NumberOfServersResponse {
  int64_t NoCoordinators = 0;
  int64_t NoDBServers = 0;
  std::vector<std::string> CleanedServerIDs{};
};
CS_RECORD(NumberOfServersResponse, CS_FIELD(NoCoordinators, "numberOfCoordinators", omitempty),
          CS_FIELD(NoDBServers, "numberOfDBServers", omitempty),
          CS_FIELD(CleanedServerIDs, "cleanedServers", omitempty))

struct InventoryIndex {
  std::string ID{};
  std::string Type{};
  std::vector<std::string> Fields{};
  bool Unique = false;
  bool Sparse = false;
  bool Deduplicate = false;
  int64_t MinLength = 0;
  bool GeoJSON = false;
  std::string Name{};
  int64_t ExpireAfter = 0;
  bool Estimates = false;
  std::string FieldValueTypes{};
  std::optional<bool> CacheEnabled{};

  // Whether the index covers exactly `fields`, in any order: the two lists
  // hold the same names, each as often ([a, a] is not [a, b]).
  bool FieldsEqual(const std::vector<std::string>& fields) const;
};
CS_RECORD(InventoryIndex, CS_FIELD(ID, "id", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(Fields, "fields", omitempty), CS_FIELD(Unique, "unique"), CS_FIELD(Sparse, "sparse"),
          CS_FIELD(Deduplicate, "deduplicate"), CS_FIELD(MinLength, "minLength", omitempty),
          CS_FIELD(GeoJSON, "geoJson", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(ExpireAfter, "expireAfter", omitempty), CS_FIELD(Estimates, "estimates", omitempty),
          CS_FIELD(FieldValueTypes, "fieldValueTypes", omitempty), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty))

struct InventoryKeyOptions {
  bool AllowUserKeys = false;
  // Kept for callers that read the value signed; never on the wire.
  int64_t LastValue = 0;
  // "lastValue" on the wire. Written from LastValueV2, or from LastValue
  // when that is 0; read into both.
  uint64_t LastValueV2 = 0;
  std::string Type{};
};

// Written and read through its own codec (inventory.cpp): the key
// options' last value as above, and the replication factor as a number or
// "tethra" (-1). Every member but "keyOptions" is left out when empty.
struct InventoryCollectionParameters {
  bool CacheEnabled = false;
  bool Deleted = false;
  std::string DistributeShardsLike{};
  bool DoCompact = false;
  std::string GloballyUniqueId{};
  std::string ID{};
  int64_t IndexBuckets = 0;
  std::vector<InventoryIndex> Indexes{};
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsKeel = false;
  bool IsKeelChild = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  InventoryKeyOptions KeyOptions{};
  int64_t MinReplicationFactor = 0;
  std::string Name{};
  int64_t NumberOfShards = 0;
  std::string Path{};
  std::string PlanID{};
  int64_t ReplicationFactor = 0;
  std::optional<CollectionSchemaOptions> Schema{};
  std::vector<int64_t> ShadowCollections{};
  corvanedb::ShardingStrategy ShardingStrategy{};
  std::vector<std::string> ShardKeys{};
  std::map<ShardID, std::vector<ServerID>> Shards{};
  std::string KeelGraphAttribute{};
  std::string KeelJoinAttribute{};
  CollectionStatus Status = 0;
  bool SyncByRevision = false;
  CollectionType Type = 0;
  bool UsesRevisionsAsDocumentIds = false;
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  std::vector<ComputedValue> ComputedValues{};

  bool IsTethra() const { return ReplicationFactor == ReplicationFactorTethra.value; }
};

struct InventoryCollection {
  InventoryCollectionParameters Parameters{};
  std::vector<InventoryIndex> Indexes{};
  int64_t PlanVersion = 0;
  bool IsReady = false;
  bool AllInSync = false;

  // The first index (in list order) of that type on exactly `fields`, in
  // any order.
  std::optional<InventoryIndex> IndexByFieldsAndType(const std::vector<std::string>& fields,
                                                     std::string_view indexType) const;
};
CS_RECORD(InventoryCollection, CS_FIELD(Parameters, "parameters"), CS_FIELD(Indexes, "indexes", omitempty),
          CS_FIELD(PlanVersion, "planVersion", omitempty), CS_FIELD(IsReady, "isReady", omitempty),
          CS_FIELD(AllInSync, "allInSync", omitempty))

// A view's identity, then its search properties at the same level; where
// both name a key ("name", "id", "type") the view's own member is the one
// read and written.
struct InventoryView : CorvaneSearchViewProperties {
  std::string Name{};
  bool Deleted = false;
  std::string ID{};
  bool IsSystem = false;
  std::string PlanID{};
  ViewType Type{};
};
CS_RECORD(InventoryView, CS_FIELD(Name, "name", omitempty), CS_FIELD(Deleted, "deleted", omitempty),
          CS_FIELD(ID, "id", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(PlanID, "planId", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_BASE(CorvaneSearchViewProperties))

// The server's replication state when the inventory was taken.
struct StateFields {
  bool Running = false;
  std::string LastLogTick{};
  std::string LastUncommittedLogTick{};
  int64_t TotalEvents = 0;
  json::Time Time{};
};
CS_RECORD(StateFields, CS_FIELD(Running, "running", omitempty), CS_FIELD(LastLogTick, "lastLogTick", omitempty),
          CS_FIELD(LastUncommittedLogTick, "lastUncommittedLogTick", omitempty),
          CS_FIELD(TotalEvents, "totalEvents", omitempty), CS_FIELD(Time, "time", omitempty))

// Written as its fields. Read from an object, or from a text, which leaves
// the state empty: "unused" silently, any other text after the line
// "unrecognized State value: <text>" on standard output. An object that
// does not decode is a type error naming the whole value.
struct State : StateFields {};

struct DatabaseInventory {
  DatabaseInfo Info{};
  std::vector<InventoryCollection> Collections{};
  std::vector<InventoryView> Views{};
  driver::State State{};
  std::string Tick{};

  // Every collection is ready (true without collections).
  bool IsReady() const;
  // The first collection's plan version, 0 without collections.
  int64_t PlanVersion() const;
  // The first collection or view of that name, compared byte for byte.
  std::optional<InventoryCollection> CollectionByName(std::string_view name) const;
  std::optional<InventoryView> ViewByName(std::string_view name) const;
};
CS_RECORD(DatabaseInventory, CS_FIELD(Info, "properties", omitempty), CS_FIELD(Collections, "collections", omitempty),
          CS_FIELD(Views, "views", omitempty), CS_FIELD(State, "state", omitempty), CS_FIELD(Tick, "tick", omitempty))

}  // namespace corvanesync::driver

template <>
struct corvanesync::json::Codec<corvanesync::driver::InventoryCollectionParameters> {
  static constexpr std::string_view kTypeName = "InventoryCollectionParameters";
  static Status Encode(Writer& w, const driver::InventoryCollectionParameters& v);
  static Status Decode(Decoder& d, driver::InventoryCollectionParameters& v);
  // A record: always written.
  static bool IsEmpty(const driver::InventoryCollectionParameters&) { return false; }
};

template <>
struct corvanesync::json::Codec<corvanesync::driver::State> {
  static constexpr std::string_view kTypeName = "State";
  static Status Encode(Writer& w, const driver::State& v);
  static Status Decode(Decoder& d, driver::State& v);
  static bool IsEmpty(const driver::State&) { return false; }
};
