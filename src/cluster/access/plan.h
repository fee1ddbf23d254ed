// Rules on the cluster's plan that hold for the whole system: the order in
// which collections and views are created and removed when one cluster's
// inventory is applied to another, which differences between two collection
// definitions force a collection to be recreated (immutable) and which can
// be applied as property changes (mutable), the cluster mode, and the key
// of a document. In the property functions `newer` is the definition
// wanted (the source's), `older` the one in place. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "cluster/access/inventory.h"

namespace corvanesync::access {

using InventoryCollectionList = std::vector<InventoryCollection>;
using InventoryViewList = std::vector<InventoryView>;

// Collections without "distributeShardsLike" before those with it; among
// alike ones document collections before edge collections; then by name.
void SortForAddition(InventoryCollectionList& collections);
// Collections with "distributeShardsLike" before those without it; then by
// name.
void SortForRemoval(InventoryCollectionList& collections);
// Views by name in both directions (a view without a name sorts as "").
void SortForAddition(InventoryViewList& views);
void SortForRemoval(InventoryViewList& views);

struct CollectionPropertyChange {
  std::string Name;
  nlohmann::json NewValue;
  nlohmann::json OldValue;

  bool operator==(const CollectionPropertyChange&) const = default;
};

// The first property that differs and can only be changed by recreating the
// collection, in this order: "DistributeShardsLike",
// "InternalValidatorType", "IsDisjoint", "IsKeel", "IsSystem",
// "NumberOfShards", "ReplicationFactor" (only to or from -1, and only
// without "distributeShardsLike"), "Schema", "ShardingStrategy",
// "ShardKeys" (equal when equally long and every new key is an old key),
// "KeelGraphAttribute", "KeelJoinAttribute", "Type". None when nothing of
// these differs.
std::optional<CollectionPropertyChange> GetImmutablePropertyChanged(const CollectionParameters& newer,
                                                                    const CollectionParameters& older);

// The names of the properties that differ and can be changed in place, in
// this order: "DoCompact", "IndexBuckets", "IsVolatile", "JournalSize",
// "ReplicationFactor" (between two numbers other than -1, for a collection
// without "distributeShardsLike"), "MinReplicationFactor" (likewise without
// "distributeShardsLike"), "WaitForSync", "WriteConcern", "ComputedValues".
std::vector<std::string> GetMutablePropertiesChanged(const CollectionParameters& newer,
                                                     const CollectionParameters& older);

// What the client talks to: a coordinator ("full"), a single server in
// resilient mode ("resilient-single"), or anything else ("unknown").
using ClusterMode = std::string;
inline const ClusterMode ClusterModeFull = "full";
inline const ClusterMode ClusterModeResilientSingle = "resilient-single";
inline const ClusterMode ClusterModeUnknown = "unknown";

// The "_key" of the document whose JSON text is `document`: "data is not
// a map", "data has no _key field" or "_key field is not a string"
// otherwise, and the decoder's error for a text that is not JSON.
Result<std::string> ExtractKeyRev(std::string_view document);

}  // namespace corvanesync::access
