/*
 * Decides in which order collections and views are created or removed, and how two versions of a
 * collection's parameters differ. The sorts work in place and keep no state. The two comparisons
 * complement each other: one stops at the first difference in a property treated as immutable and
 * returns both values, the other gathers the names of all changed mutable properties. The
 * replication factor is in both, under conditions that never hold together.
 */
#include "pkg/corvanedb/plan.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "pkg/json/codec.h"

namespace corvanesync::pkg::corvanedb {
namespace {

bool Follows(const InventoryCollection& c) { return !c.Parameters.DistributeShardsLike.empty(); }

void SortViews(InventoryViewList& views) {
  std::ranges::sort(views, {}, [](const InventoryView& v) { return v.GetNameUnsafe(); });
}

// An absent schema becomes JSON null, so adding or dropping a schema can still be reported with a
// value on both sides.
nlohmann::json SchemaValue(const std::optional<::corvanesync::corvanedb::CollectionSchemaOptions>& schema) {
  if (!schema) return nullptr;
  // A record held in memory always has a JSON form.
  return nlohmann::json::parse(json::Marshal(*schema).value_or("null"));
}

// Order does not count: ["a", "b"] and ["b", "a"] are the same, while ["a"] and ["a", "b"] differ
// by size.
bool SameShardKeys(const std::vector<std::string>& newer, const std::vector<std::string>& older) {
  return newer.size() == older.size() &&
         std::ranges::all_of(newer, [&](const std::string& k) { return std::ranges::find(older, k) != older.end(); });
}

struct Immutable {
  const char* name;
  // The change when the property differs.
  std::function<std::optional<CollectionPropertyChange>(const CollectionParameters&, const CollectionParameters&)>
      differs;
};

// Builds a table entry for a property that plain equality can compare. The name is kept as a bare
// pointer, so pass a string literal; the member's type must convert to JSON.
template <class Member>
Immutable Compare(const char* name, Member member) {
  return {name, [name, member](const CollectionParameters& n, const CollectionParameters& o) {
            if (std::invoke(member, n) == std::invoke(member, o)) return std::optional<CollectionPropertyChange>{};
            return std::optional<CollectionPropertyChange>{
                CollectionPropertyChange{name, std::invoke(member, n), std::invoke(member, o)}};
          }};
}

std::optional<CollectionPropertyChange> Change(const char* name, nlohmann::json newer, nlohmann::json older) {
  return CollectionPropertyChange{name, std::move(newer), std::move(older)};
}

}  // namespace

// False sorts before true, so collections that follow no other come first, since a follower needs
// its leader to exist. Within each group edge collections come last, then the name decides: leader
// edge "a", leader document "b" and follower "c" end up as b, a, c.
void SortForAddition(InventoryCollectionList& collections) {
  std::ranges::sort(collections, {}, [](const InventoryCollection& c) {
    return std::tuple<bool, bool, const std::string&>(
        Follows(c), c.Parameters.Type == ::corvanesync::corvanedb::CollectionTypeEdge, c.Parameters.Name);
  });
}

// The negated test puts followers first, so a leader goes only after those that depend on it:
// leader "a" and follower "z" are removed as z, a. The collection type plays no part here.
void SortForRemoval(InventoryCollectionList& collections) {
  std::ranges::sort(collections, {},
                    [](const InventoryCollection& c) {
                      return std::tuple<bool, const std::string&>(!Follows(c), c.Parameters.Name);
                    });
}

void SortForAddition(InventoryViewList& views) { SortViews(views); }
void SortForRemoval(InventoryViewList& views) { SortViews(views); }

std::optional<CollectionPropertyChange> GetImmutablePropertyChanged(const CollectionParameters& newer,
                                                                    const CollectionParameters& older) {
  using P = CollectionParameters;
  // Built once, on the first call. The order of entries matters, as it decides which difference is
  // reported when several properties differ.
  static const Immutable kProperties[] = {
      Compare("DistributeShardsLike", &P::DistributeShardsLike),
      Compare("InternalValidatorType", &P::InternalValidatorType),
      Compare("IsDisjoint", &P::IsDisjoint),
      Compare("IsKeel", &P::IsKeel),
      Compare("IsSystem", &P::IsSystem),
      Compare("NumberOfShards", &P::NumberOfShards),
      {"ReplicationFactor",
       [](const P& n, const P& o) {
         const bool differ = n.ReplicationFactor != o.ReplicationFactor;
         // Counts as immutable only for a leader where either side is Tethra. A change from 2 to 3
         // is reported here in that case; for other leaders GetMutablePropertiesChanged lists it,
         // and for a follower neither does.
         if (!differ || !n.DistributeShardsLike.empty() || !(n.IsTethra() || o.IsTethra())) {
           return std::optional<CollectionPropertyChange>{};
         }
         return Change("ReplicationFactor", n.ReplicationFactor.value, o.ReplicationFactor.value);
       }},
      {"Schema",
       [](const P& n, const P& o) {
         if (n.Schema == o.Schema) return std::optional<CollectionPropertyChange>{};
         return Change("Schema", SchemaValue(n.Schema), SchemaValue(o.Schema));
       }},
      Compare("ShardingStrategy", &P::ShardingStrategy),
      {"ShardKeys",
       [](const P& n, const P& o) {
         if (SameShardKeys(n.ShardKeys, o.ShardKeys)) return std::optional<CollectionPropertyChange>{};
         return Change("ShardKeys", n.ShardKeys, o.ShardKeys);
       }},
      Compare("KeelGraphAttribute", &P::KeelGraphAttribute),
      Compare("KeelJoinAttribute", &P::KeelJoinAttribute),
      Compare("Type", &P::Type),
  };
  for (const Immutable& property : kProperties) {
    if (auto change = property.differs(newer, older)) return change;
  }
  return std::nullopt;
}

std::vector<std::string> GetMutablePropertiesChanged(const CollectionParameters& newer,
                                                     const CollectionParameters& older) {
  const bool leader = newer.DistributeShardsLike.empty();
  // The exact counterpart of the immutable rule: leaders only, and neither side may be Tethra.
  // Change both conditions together, or a difference could be reported twice or lost.
  const bool replicationFactorChanged = newer.ReplicationFactor != older.ReplicationFactor && leader &&
                                        !newer.IsTethra() && !older.IsTethra();
  const std::pair<const char*, bool> kProperties[] = {
      {"DoCompact", newer.DoCompact != older.DoCompact},
      {"IndexBuckets", newer.IndexBuckets != older.IndexBuckets},
      {"IsVolatile", newer.IsVolatile != older.IsVolatile},
      {"JournalSize", newer.JournalSize != older.JournalSize},
      {"ReplicationFactor", replicationFactorChanged},
      {"MinReplicationFactor", newer.MinReplicationFactor != older.MinReplicationFactor && leader},
      {"WaitForSync", newer.WaitForSync != older.WaitForSync},
      {"WriteConcern", newer.WriteConcern != older.WriteConcern},
      {"ComputedValues", newer.ComputedValues != older.ComputedValues},
  };
  std::vector<std::string> changed;
  // Names come out in table order, and the result is empty when nothing differs.
  for (const auto& [name, differs] : kProperties) {
    if (differs) changed.emplace_back(name);
  }
  return changed;
}

Result<std::string> ExtractKeyRev(const nlohmann::json& document) {
  // Checked first so that an array or null gets its own message instead of being reported as
  // lacking the field.
  if (!document.is_object()) return Fail(errors::New("data is not a map"));
  const auto key = document.find("_key");
  if (key == document.end()) return Fail(errors::New("data has no _key field"));
  // Reading a non-string value as a string would throw, so this turns it into an error result. An
  // empty key passes.
  if (!key->is_string()) return Fail(errors::New("_key field is not a string"));
  return key->get<std::string>();
}

}  // namespace corvanesync::pkg::corvanedb
