// The lookups over an inventory, and the wire forms of a collection's
// parameters and of the replication state.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "driver/v1/inventory_types.h"

namespace corvanesync::driver {

// Compares sorted copies of both lists, so order is ignored while repeats count. Names are
// compared byte for byte: "A" does not match "a".
bool InventoryIndex::FieldsEqual(const std::vector<std::string>& fields) const {
  // Lists of different length can't match, so this spares the two copies and sorts below. Two
  // empty lists pass and compare equal.
  if (fields.size() != Fields.size()) return false;
  // Compared as multisets: a set of the given names would let an index on
  // [a, a] match [a, b].
  std::vector<std::string> given = fields;
  // The index's own list is copied as well: the method is const, and the order of Fields stays as
  // the server gave it.
  std::vector<std::string> own = Fields;
  std::ranges::sort(given);
  std::ranges::sort(own);
  // With both sides sorted, equal multisets are equal element by element: [a, a, b] and [a, b, a]
  // both become [a, a, b], while [a, a] and [a, b] differ at the second place.
  return given == own;
}

// Returns a copy, so changing the result leaves the inventory as it is, and the result outlives
// it. nullopt means that no index has both the type and the fields.
std::optional<InventoryIndex> InventoryCollection::IndexByFieldsAndType(const std::vector<std::string>& fields,
                                                                        std::string_view indexType) const {
  for (const auto& index : Indexes) {
    // The cheap type test comes first, so FieldsEqual copies and sorts only for indexes of the
    // wanted type.
    if (index.Type == indexType && index.FieldsEqual(fields)) return index;
  }
  return std::nullopt;
}

// Stops at the first collection that is not ready. An empty inventory counts as ready, so a caller
// that expects collections has to check for them separately.
bool DatabaseInventory::IsReady() const {
  return std::ranges::all_of(Collections, [](const InventoryCollection& c) { return c.IsReady; });
}

// The emptiness test must come first, as front() on an empty vector is undefined. Versions of
// later collections are not looked at, even when they are higher.
int64_t DatabaseInventory::PlanVersion() const { return Collections.empty() ? 0 : Collections.front().PlanVersion; }

// A linear search that returns a copy of the whole collection, its indexes and shards included.
// Keep the result rather than repeating the call in a loop.
std::optional<InventoryCollection> DatabaseInventory::CollectionByName(std::string_view name) const {
  for (const auto& c : Collections) {
    if (c.Parameters.Name == name) return c;
  }
  return std::nullopt;
}

std::optional<InventoryView> DatabaseInventory::ViewByName(std::string_view name) const {
  for (const auto& v : Views) {
    // Name is the view's own member, declared in InventoryView, not one of the search properties
    // it inherits.
    if (v.Name == name) return v;
  }
  return std::nullopt;
}

namespace {

// The wire form of the parameters: one unsigned last value, and the
// replication factor in its own encoding.
struct inventoryKeyOptionsInternal {
  bool AllowUserKeys = false;
  // Unsigned, so it holds values above the int64_t range. The public form spreads the same number
  // over LastValue and LastValueV2.
  uint64_t LastValue = 0;
  std::string Type{};
};
CS_RECORD(inventoryKeyOptionsInternal, CS_FIELD(AllowUserKeys, "allowUserKeys", omitempty),
          CS_FIELD(LastValue, "lastValue", omitempty), CS_FIELD(Type, "type", omitempty))

struct inventoryCollectionParametersInternal {
  // Mirrors InventoryCollectionParameters member by member, differing only in the types of
  // KeyOptions and ReplicationFactor. It exists just during a call of the codec below.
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
  inventoryKeyOptionsInternal KeyOptions{};
  int64_t MinReplicationFactor = 0;
  std::string Name{};
  int64_t NumberOfShards = 0;
  std::string Path{};
  std::string PlanID{};
  // The wrapper type brings its own codec, which turns -1 into "tethra" and back; the public form
  // holds the bare number.
  corvanedb::ReplicationFactor ReplicationFactor{};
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
};
// KeyOptions alone lacks omitempty, so empty parameters are written as {"keyOptions":{}}.
CS_RECORD(inventoryCollectionParametersInternal, CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(Deleted, "deleted", omitempty), CS_FIELD(DistributeShardsLike, "distributeShardsLike", omitempty),
          CS_FIELD(DoCompact, "doCompact", omitempty), CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty),
          CS_FIELD(ID, "id", omitempty), CS_FIELD(IndexBuckets, "indexBuckets", omitempty),
          CS_FIELD(Indexes, "indexes", omitempty), CS_FIELD(InternalValidatorType, "internalValidatorType", omitempty),
          CS_FIELD(IsDisjoint, "isDisjoint", omitempty), CS_FIELD(IsKeel, "isKeel", omitempty),
          CS_FIELD(IsKeelChild, "isKeelChild", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(IsVolatile, "isVolatile", omitempty), CS_FIELD(JournalSize, "journalSize", omitempty),
          CS_FIELD(KeyOptions, "keyOptions"), CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(Name, "name", omitempty), CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(Path, "path", omitempty), CS_FIELD(PlanID, "planId", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty), CS_FIELD(Schema, "schema", omitempty),
          CS_FIELD(ShadowCollections, "shadowCollections", omitempty),
          CS_FIELD(ShardingStrategy, "shardingStrategy", omitempty), CS_FIELD(ShardKeys, "shardKeys", omitempty),
          CS_FIELD(Shards, "shards", omitempty), CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty),
          CS_FIELD(KeelJoinAttribute, "keelJoinAttribute", omitempty), CS_FIELD(Status, "status", omitempty),
          CS_FIELD(SyncByRevision, "syncByRevision", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(UsesRevisionsAsDocumentIds, "usesRevisionsAsDocumentIds", omitempty),
          CS_FIELD(WaitForSync, "waitForSync", omitempty), CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(ComputedValues, "computedValues", omitempty))

// The members both forms share, copied in either direction.
template <class From, class To>
void copySharedParameters(const From& from, To& to) {
  // A new parameter needs a line here besides its member in both structs and its entry in the
  // record table; without this line it is silently lost in both directions. KeyOptions.LastValue
  // and ReplicationFactor are left to the callers, since their form differs between the two sides.
  to.CacheEnabled = from.CacheEnabled;
  to.Deleted = from.Deleted;
  to.DistributeShardsLike = from.DistributeShardsLike;
  to.DoCompact = from.DoCompact;
  to.GloballyUniqueId = from.GloballyUniqueId;
  to.ID = from.ID;
  to.IndexBuckets = from.IndexBuckets;
  to.Indexes = from.Indexes;
  to.InternalValidatorType = from.InternalValidatorType;
  to.IsDisjoint = from.IsDisjoint;
  to.IsKeel = from.IsKeel;
  to.IsKeelChild = from.IsKeelChild;
  to.IsSystem = from.IsSystem;
  to.IsVolatile = from.IsVolatile;
  to.JournalSize = from.JournalSize;
  // Copied singly because the two key option types differ and the last value needs a conversion.
  to.KeyOptions.AllowUserKeys = from.KeyOptions.AllowUserKeys;
  to.KeyOptions.Type = from.KeyOptions.Type;
  to.MinReplicationFactor = from.MinReplicationFactor;
  to.Name = from.Name;
  to.NumberOfShards = from.NumberOfShards;
  to.Path = from.Path;
  to.PlanID = from.PlanID;
  to.Schema = from.Schema;
  to.ShadowCollections = from.ShadowCollections;
  to.ShardingStrategy = from.ShardingStrategy;
  to.ShardKeys = from.ShardKeys;
  to.Shards = from.Shards;
  to.KeelGraphAttribute = from.KeelGraphAttribute;
  to.KeelJoinAttribute = from.KeelJoinAttribute;
  to.Status = from.Status;
  to.SyncByRevision = from.SyncByRevision;
  to.Type = from.Type;
  to.UsesRevisionsAsDocumentIds = from.UsesRevisionsAsDocumentIds;
  to.WaitForSync = from.WaitForSync;
  to.WriteConcern = from.WriteConcern;
  to.ComputedValues = from.ComputedValues;
}

}  // namespace
}  // namespace corvanesync::driver

namespace corvanesync::json {

Status Codec<driver::InventoryCollectionParameters>::Encode(Writer& w, const driver::InventoryCollectionParameters& v) {
  driver::inventoryCollectionParametersInternal internal;
  driver::copySharedParameters(v, internal);
  // LastValueV2 wins unless it is 0: 42 with 7 writes 7, 42 with 0 writes 42. A negative LastValue
  // wraps to a large unsigned number, -1 to 18446744073709551615, and the cast in Decode turns it
  // back into -1.
  internal.KeyOptions.LastValue =
      v.KeyOptions.LastValueV2 != 0 ? v.KeyOptions.LastValueV2 : static_cast<uint64_t>(v.KeyOptions.LastValue);
  internal.ReplicationFactor = corvanedb::ReplicationFactor{v.ReplicationFactor};
  return EncodeValue(w, internal);
}

Status Codec<driver::InventoryCollectionParameters>::Decode(Decoder& d, driver::InventoryCollectionParameters& v) {
  // Starts out empty, so a key missing from the input resets the member in v instead of keeping
  // its earlier value.
  driver::inventoryCollectionParametersInternal internal;
  // Comes before v is touched: when decoding fails, v keeps what it held.
  CS_CHECK(DecodeValue(d, internal));
  driver::copySharedParameters(internal, v);
  // A number above the int64_t range turns negative here; LastValueV2 keeps it exactly.
  v.KeyOptions.LastValue = static_cast<int64_t>(internal.KeyOptions.LastValue);
  v.KeyOptions.LastValueV2 = internal.KeyOptions.LastValue;
  v.ReplicationFactor = internal.ReplicationFactor.value;
  return Ok();
}

Status Codec<driver::State>::Encode(Writer& w, const driver::State& v) {
  // The cast picks the codec of StateFields. Passing v itself would select this function again and
  // never end.
  return EncodeValue(w, static_cast<const driver::StateFields&>(v));
}

Status Codec<driver::State>::Decode(Decoder& d, driver::State& v) {
  // Only looks at the kind and leaves the value in place, so either branch can still read it
  // whole.
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kString) {
    std::string text;
    CS_CHECK(d.ReadString(text));
    // "unused" is how a server without replication says so.
    if (text != "unused") fmt::print(stdout, "unrecognized State value: {}\n", text);
    // Clears whatever v held before, so a text never leaves old ticks behind. It is not an error,
    // and decoding goes on with the next key.
    v = {};
    return Ok();
  }
  // Taken before the value is consumed, so that the error gives the position where it begins.
  const std::size_t at = d.InputOffset();
  // The value is read as raw text first because the error has to quote it whole.
  const std::string raw(CS_TRY(d.ReadRaw()));
  // Decoding works on a copy, so v is unchanged when the object does not fit.
  driver::StateFields fields = v;
  // The inner error, which may concern a single field, is replaced by one that names the whole
  // value and the type State.
  if (!Unmarshal(raw, fields)) return Fail(d.TypeError(raw, kTypeName, at));
  // State is an aggregate whose only element is its base, hence the braces around fields.
  v = {fields};
  return Ok();
}

}  // namespace corvanesync::json
