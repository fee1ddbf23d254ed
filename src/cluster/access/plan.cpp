/*
 * Orders inventories by sort keys and compares two collection definitions property by property.
 * The immutable comparison walks a table of checks and stops at the first difference, while the
 * mutable one evaluates its whole table and gathers names. ReplicationFactor stands in both tables
 * under opposite conditions, so one change is reported by at most one of them. ExtractKeyRev is
 * separate and streams through a document's JSON text to find its key.
 */
#include "cluster/access/plan.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/decoder.h"

namespace corvanesync::access {
namespace {

bool Follows(const InventoryCollection& c) { return !c.Parameters.DistributeShardsLike.empty(); }

void SortViews(InventoryViewList& views) {
  std::ranges::sort(views, {}, [](const InventoryView& v) { return v.GetNameUnsafe(); });
}

// A record's JSON form as a generic value, for deep comparison.
template <class T>
nlohmann::json JsonValue(const T& value) {
  // A record held in memory always has a JSON form.
  return nlohmann::json::parse(json::Marshal(value).value_or("null"));
}

// An absent schema becomes JSON null, so two absent ones are equal and adding or dropping a schema
// shows as a change from or to null.
nlohmann::json SchemaValue(const std::optional<::corvanesync::corvanedb::CollectionSchemaOptions>& schema) {
  return schema ? JsonValue(*schema) : nlohmann::json(nullptr);
}

// Order does not count: {"a","b"} equals {"b","a"}, while {"a"} and {"a","b"} already differ in
// length.
bool SameShardKeys(const std::vector<std::string>& newer, const std::vector<std::string>& older) {
  return newer.size() == older.size() &&
         std::ranges::all_of(newer, [&](const std::string& k) { return std::ranges::find(older, k) != older.end(); });
}

// One row of the immutable table. An empty optional from differs means that the property is
// unchanged.
struct Immutable {
  const char* name;
  // The change when the property differs.
  std::function<std::optional<CollectionPropertyChange>(const CollectionParameters&, const CollectionParameters&)>
      differs;
};

// The property read by `get` compared as a plain value.
template <class Get>
Immutable Compare(const char* name, Get get) {
  // Captures by value, because the function outlives this call inside a static table; name has to
  // point to text that lives as long, such as a literal.
  return {name, [name, get](const CollectionParameters& n, const CollectionParameters& o) {
            if (get(n) == get(o)) return std::optional<CollectionPropertyChange>{};
            return std::optional<CollectionPropertyChange>{CollectionPropertyChange{name, get(n), get(o)}};
          }};
}

std::optional<CollectionPropertyChange> Change(const char* name, nlohmann::json newer, nlohmann::json older) {
  return CollectionPropertyChange{name, std::move(newer), std::move(older)};
}

}  // namespace

void SortForAddition(InventoryCollectionList& collections) {
  // The tuple type is spelled out to hold the name by reference, which spares a string copy per
  // comparison. False sorts before true, so leaders precede followers and document collections
  // precede edges.
  std::ranges::sort(collections, {}, [](const InventoryCollection& c) {
    return std::tuple<bool, bool, const std::string&>(
        Follows(c), c.Parameters.Extended.Info.Type == ::corvanesync::corvanedb::CollectionTypeEdge,
        c.Parameters.Extended.Info.Name);
  });
}

void SortForRemoval(InventoryCollectionList& collections) {
  // The negated flag puts followers first, so a collection goes before the one it is distributed
  // like. The type plays no part here.
  std::ranges::sort(collections, {}, [](const InventoryCollection& c) {
    return std::tuple<bool, const std::string&>(!Follows(c), c.Parameters.Extended.Info.Name);
  });
}

void SortForAddition(InventoryViewList& views) { SortViews(views); }
void SortForRemoval(InventoryViewList& views) { SortViews(views); }

std::optional<CollectionPropertyChange> GetImmutablePropertyChanged(const CollectionParameters& newer,
                                                                    const CollectionParameters& older) {
  using P = CollectionParameters;
  // Built once, on the first call, and only read afterwards. The order of the rows decides which
  // property is reported when several differ.
  static const Immutable kProperties[] = {
      Compare("DistributeShardsLike", [](const P& p) { return p.DistributeShardsLike; }),
      Compare("InternalValidatorType", [](const P& p) { return p.Extended.InternalValidatorType; }),
      Compare("IsDisjoint", [](const P& p) { return p.Extended.IsDisjoint; }),
      Compare("IsKeel", [](const P& p) { return p.Extended.IsKeel; }),
      Compare("IsSystem", [](const P& p) { return p.Extended.Info.IsSystem; }),
      Compare("NumberOfShards", [](const P& p) { return p.Extended.NumberOfShards; }),
      {"ReplicationFactor",
       [](const P& n, const P& o) {
         const bool differ = n.Extended.ReplicationFactor != o.Extended.ReplicationFactor;
         // A change from 2 to 3 ends here and is left to GetMutablePropertiesChanged; from 2 to -1
         // it goes on and is reported. Looking at the newer definition's DistributeShardsLike is
         // enough, since the first row has already returned if the two definitions differ in it.
         if (!differ || !n.DistributeShardsLike.empty() || !(n.IsTethra() || o.IsTethra())) {
           return std::optional<CollectionPropertyChange>{};
         }
         return Change("ReplicationFactor", n.Extended.ReplicationFactor.value, o.Extended.ReplicationFactor.value);
       }},
      {"Schema",
       [](const P& n, const P& o) {
         // The JSON forms are compared, so a difference that does not appear in them does not
         // count.
         if (SchemaValue(n.Schema) == SchemaValue(o.Schema)) return std::optional<CollectionPropertyChange>{};
         return Change("Schema", SchemaValue(n.Schema), SchemaValue(o.Schema));
       }},
      Compare("ShardingStrategy", [](const P& p) { return p.Extended.ShardingStrategy; }),
      {"ShardKeys",
       [](const P& n, const P& o) {
         if (SameShardKeys(n.Extended.ShardKeys, o.Extended.ShardKeys))
           return std::optional<CollectionPropertyChange>{};
         return Change("ShardKeys", n.Extended.ShardKeys, o.Extended.ShardKeys);
       }},
      Compare("KeelGraphAttribute", [](const P& p) { return p.KeelGraphAttribute; }),
      Compare("KeelJoinAttribute", [](const P& p) { return p.KeelJoinAttribute; }),
      Compare("Type", [](const P& p) { return p.Extended.Info.Type; }),
  };
  for (const Immutable& property : kProperties) {
    if (auto change = property.differs(newer, older)) return change;
  }
  return std::nullopt;
}

std::vector<std::string> GetMutablePropertiesChanged(const CollectionParameters& newer,
                                                     const CollectionParameters& older) {
  const bool leader = newer.DistributeShardsLike.empty();
  const auto& n = newer.Extended;
  const auto& o = older.Extended;
  // The complement of the immutable row: neither side may be Tethra. A follower's own factor is
  // ignored.
  const bool replicationFactorChanged =
      n.ReplicationFactor != o.ReplicationFactor && leader && !newer.IsTethra() && !older.IsTethra();
  // Every comparison is evaluated up front, and the names come out in the order of these rows.
  const std::pair<const char*, bool> kProperties[] = {
      {"DoCompact", newer.DoCompact != older.DoCompact},
      {"IndexBuckets", newer.IndexBuckets != older.IndexBuckets},
      {"IsVolatile", newer.IsVolatile != older.IsVolatile},
      {"JournalSize", newer.JournalSize != older.JournalSize},
      {"ReplicationFactor", replicationFactorChanged},
      {"MinReplicationFactor", n.MinReplicationFactor != o.MinReplicationFactor && leader},
      {"WaitForSync", n.WaitForSync != o.WaitForSync},
      {"WriteConcern", n.WriteConcern != o.WriteConcern},
      {"ComputedValues", JsonValue(n.ComputedValues) != JsonValue(o.ComputedValues)},
  };
  std::vector<std::string> changed;
  for (const auto& [name, differs] : kProperties) {
    if (differs) changed.emplace_back(name);
  }
  return changed;
}

Result<std::string> ExtractKeyRev(std::string_view document) {
  // Every document of a change stream comes through here: its members are
  // skipped (and validated) instead of built into a tree only to be dropped.
  json::Decoder d(document);
  if (CS_TRY(d.PeekKind()) != json::ValueKind::kObject) return Fail(errors::New("data is not a map"));
  CS_CHECK(d.BeginObject());
  // Together with keyIsString this tells a missing key from one of another type, which have
  // different error texts.
  std::optional<std::string> key;
  bool keyIsString = false;
  std::string_view name;
  for (bool first = true; CS_TRY(d.NextKey(first, name)); first = false) {
    if (name != "_key") {
      // Skips nested values whole, so a "_key" inside an inner object is not mistaken for the
      // document's own.
      CS_CHECK(d.Skip());
      continue;
    }
    // As in a map, the last of repeated members counts.
    keyIsString = CS_TRY(d.PeekKind()) == json::ValueKind::kString;
    // Set even when the value is not a string, to record that the member was there. It also
    // discards an earlier value: {"_key":"k","_key":null} ends as "not a string".
    key.emplace();
    CS_CHECK(keyIsString ? d.ReadString(*key) : d.Skip());
  }
  // Comes before the key is judged, so {"_key":"k"} x fails although a key was found.
  CS_CHECK(d.ExpectEnd());
  if (!key) return Fail(errors::New("data has no _key field"));
  if (!keyIsString) return Fail(errors::New("_key field is not a string"));
  return std::move(*key);
}

}  // namespace corvanesync::access
