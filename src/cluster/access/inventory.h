// The inventory of one database as the sync engine sees it: the database's
// properties, every collection with its properties, shard map and indexes,
// every view, the replication state and a tick. Inventories are read from
// the local cluster, published on the inventory topic and decoded by the
// remote peer, so their JSON form is a wire format: "properties" and "state"
// are always written, the other members are left out when empty, unknown
// members are ignored when reading.
//
// Index and view definitions are the database's own free-form objects,
// carried unchanged; only the members named below are read or written.
// Plain values without locks: copy an inventory before changing one that
// other tasks read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/access/replication.h"
#include "cluster/access/shards.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "driver/v2/corvanedb/database.h"
#include "json/codec.h"
#include "json/time.h"

namespace corvanesync::access {

// A free-form JSON object (null when absent). The base of index and view
// definitions; its JSON form is the object itself.
struct FreeObject {
  nlohmann::json value;

  bool operator==(const FreeObject&) const = default;
};

// An index definition as the server describes it. Members read: "id",
// "name", "type" (texts) and "fields" (a list).
struct InventoryIndex : FreeObject {
  // Each a required text: "could not find '<key>' field" when missing,
  // "expected '<key>' field to be type of string, got <type>" otherwise.
  Result<std::string> GetID() const;
  Result<std::string> GetName() const;
  Result<std::string> GetType() const;
  // The "fields" list; missing gives an empty list, another type fails.
  Result<nlohmann::json::array_t> GetFields() const;
};

// A view definition as the server describes it. Members read or written:
// "name", "isSystem", "indexes" (search-alias views: objects with
// "collection" and "index"), and "id" / "globallyUniqueId".
struct InventoryView : FreeObject {
  void SetName(std::string_view name);
  // The required text "name", failing as InventoryIndex::GetID does.
  Result<std::string> GetName() const;
  // GetName's text, or "" when it fails.
  std::string GetNameUnsafe() const;
  // "isSystem"; missing gives false, another type fails.
  Result<bool> GetIsSystem() const;
  // Deep equality: the same members with equal values, lists in order
  // (the "indexes" list too: the order in which the server lists a view's
  // indexes is part of the view), numbers compared as double values. An
  // absent view equals only an absent view.
  bool Equal(const InventoryView& other) const;
};

// The collection properties at the top level of "parameters", followed by
// the shard map.
struct CollectionParameters : ::corvanesync::corvanedb::CollectionProperties {
  ShardMap Shards;
};
CS_RECORD(CollectionParameters, CS_BASE(::corvanesync::corvanedb::CollectionProperties),
          CS_FIELD(Shards, "shards", omitempty))

struct InventoryCollection {
  CollectionParameters Parameters;
  std::vector<InventoryIndex> Indexes;
  int64_t PlanVersion = 0;
  bool IsReady = false;
  bool AllInSync = false;

  // The first index of the same "type" whose "fields" equal the wanted
  // ones ignoring order; null when there is none. A definition whose
  // "type" or "fields" cannot be read ends the search with that error.
  Result<const InventoryIndex*> FindIndex(const InventoryIndex& wanted) const;
};
CS_RECORD(InventoryCollection, CS_FIELD(Parameters, "parameters"), CS_FIELD(Indexes, "indexes", omitempty),
          CS_FIELD(PlanVersion, "planVersion", omitempty), CS_FIELD(IsReady, "isReady", omitempty),
          CS_FIELD(AllInSync, "allInSync", omitempty))

// The replication state fields, read from the object form.
struct ReplicationStateFields {
  bool Running = false;
  std::string LastLogTick;
  std::string LastUncommittedLogTick;
  int64_t TotalEvents = 0;
  // Always written; the zero time is 0001-01-01T00:00:00Z.
  json::Time Time;

  bool operator==(const ReplicationStateFields&) const = default;
};
CS_RECORD(ReplicationStateFields, CS_FIELD(Running, "running", omitempty),
          CS_FIELD(LastLogTick, "lastLogTick", omitempty),
          CS_FIELD(LastUncommittedLogTick, "lastUncommittedLogTick", omitempty),
          CS_FIELD(TotalEvents, "totalEvents", omitempty), CS_FIELD(Time, "time"))

// Written as its fields. Read from an object, from null (the empty state)
// or from a text: "unused" is the empty state, and any other text is the
// empty state too, after the line "unrecognized ReplicationState value:
// <text>" on standard output. An object that does not decode is a type
// error naming the whole value.
struct ReplicationState : ReplicationStateFields {};

struct DatabaseInventory {
  ::corvanesync::corvanedb::DatabaseInfo Info;
  std::vector<InventoryCollection> Collections;
  std::vector<InventoryView> Views;
  ReplicationState State;
  ::corvanesync::access::Tick Tick;

  // The first collection's plan version, 0 without collections.
  int64_t PlanVersion() const;
  // The first view with this "name", or null. A view without a text "name"
  // before it ends the scan with GetName's error.
  Result<const InventoryView*> ViewByName(std::string_view name) const;
  // The first collection with this name, or null.
  const InventoryCollection* CollectionByName(std::string_view name) const;
};
CS_RECORD(DatabaseInventory, CS_FIELD(Info, "properties"), CS_FIELD(Collections, "collections", omitempty),
          CS_FIELD(Views, "views", omitempty), CS_FIELD(State, "state"), CS_FIELD(Tick, "tick", omitempty))

// The names of the collection whose ID is `collectionID` and of its index
// whose "id" is `indexID`: both empty without such a collection, or when the
// matching index has no text "name"; the index name empty when no index
// matches or an index's "id" cannot be read as text before a match.
std::pair<std::string, std::string> GetIndexNameFromIndexID(const std::vector<InventoryCollection>& collections,
                                                            int64_t collectionID, int64_t indexID);

// Replaces the numeric "collection" and "index" references of every view's
// "indexes" entries by the collection's and the index's names (both empty
// text when they cannot be found). Entries without two numbers, and views
// without an "indexes" list, stay as they are. Never fails.
void AdjustDatabaseInventory(DatabaseInventory& inventory);

}  // namespace corvanesync::access

template <>
struct corvanesync::json::Codec<corvanesync::access::InventoryIndex> {
  static constexpr std::string_view kTypeName = "InventoryIndex";
  static Status Encode(Writer& w, const access::InventoryIndex& v) { return w.Value(v.value); }
  static Status Decode(Decoder& d, access::InventoryIndex& v);
  static bool IsEmpty(const access::InventoryIndex& v) { return v.value.is_null(); }
};

template <>
struct corvanesync::json::Codec<corvanesync::access::InventoryView> {
  static constexpr std::string_view kTypeName = "InventoryView";
  static Status Encode(Writer& w, const access::InventoryView& v) { return w.Value(v.value); }
  static Status Decode(Decoder& d, access::InventoryView& v);
  static bool IsEmpty(const access::InventoryView& v) { return v.value.is_null(); }
};

template <>
struct corvanesync::json::Codec<corvanesync::access::ReplicationState> {
  static constexpr std::string_view kTypeName = "ReplicationState";
  static Status Encode(Writer& w, const access::ReplicationState& v);
  static Status Decode(Decoder& d, access::ReplicationState& v);
  // A nested record: always written.
  static bool IsEmpty(const access::ReplicationState&) { return false; }
};
