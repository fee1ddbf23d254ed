/*
 * Decides through a chain of early returns, split first by the system flag. For system collections
 * the backup check precedes the name and prefix tables, so it wins when a name matches both.
 */
#include "cluster/access/must_synchronize.h"

#include <algorithm>

#include "cluster/access/system_collections.h"

namespace corvanesync::access {
namespace {

constexpr int64_t kEdgeCollection = 3;

bool Contains(const auto& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

bool MustSynchronizeShards(const InventoryCollection& collection) {
  const auto& p = collection.Parameters;
  // Both conditions must hold: an edge collection without IsKeel is still synchronized.
  if (!p.Extended.Info.IsSystem) return !(p.Extended.Info.Type == kEdgeCollection && p.Extended.IsKeel);
  if (IsBackupCollection(p.Extended.Info.Name)) return false;
  if (Contains(SystemCollectionThatRequireSync, p.Extended.Info.Name)) return true;
  return std::any_of(keelGraphCollectionPrefixesThatRequireSync.begin(),
                     keelGraphCollectionPrefixesThatRequireSync.end(),
                     [&](std::string_view prefix) { return p.Extended.Info.Name.starts_with(prefix); });
}

}  // namespace corvanesync::access
