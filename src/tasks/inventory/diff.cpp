/*
 * Sorts the collections and views of two inventories into what must be added, recreated, changed,
 * kept or removed. getDatabaseDiff files the remote collections by comparing each with its local
 * counterpart, then walks the local ones for removals, and last moves followers of recreated
 * collections to the recreate list. That last step must come after the first, since it consults
 * the reasons recorded there and takes entries back out of the changed and unchanged maps. Views
 * take a shorter path that compares whole definitions.
 */
#include "tasks/inventory/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "cluster/access/system_collections.h"
#include "tasks/inventory/value_text.h"

namespace corvanesync::inventory {
namespace {

// A linear search that returns the first match or null. The pointer refers into `list`, so it is
// good only while that list lives unmodified.
const InventoryCollection* collectionNamed(const InventoryCollectionList& list, std::string_view name) {
  const auto it =
      std::ranges::find_if(list, [&](const InventoryCollection& c) { return c.Parameters.Extended.Info.Name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The indexes of `from` that `other` has no match for, in `from`'s order.
Result<std::vector<InventoryIndex>> missingIndexes(const InventoryCollection& from, const InventoryCollection& other) {
  std::vector<InventoryIndex> missing;
  for (const InventoryIndex& index : from.Indexes) {
    // A null match makes the index missing; a lookup that fails ends the whole comparison.
    const auto match = CS_TRY_WRAPF(other.FindIndex(index), "FindIndex failed for {}", valueText(index.value));
    if (match == nullptr) missing.push_back(index);
  }
  return missing;
}

// The view with its "indexes" entries in one order, so that two servers
// listing the same indexes differently describe equal views.
InventoryView withSortedIndexes(InventoryView view) {
  auto indexes = view.value.find("indexes");
  if (view.value.is_object() && indexes != view.value.end() && indexes->is_array()) {
    // Sorts the by-value copy, so the inventory keeps its own order. The key is the entry's text
    // form, and entries with equal text keep their relative order.
    std::stable_sort(indexes->begin(), indexes->end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return access::searchAliasViewIndex{a}.String() < access::searchAliasViewIndex{b}.String();
    });
  }
  return view;
}

}  // namespace

void diffRecreate::Add(const InventoryCollection& collection, std::string reason) {
  reasons.insert_or_assign(collection.Parameters.Extended.Info.Name, std::move(reason));
  list.push_back(collection);
}

// Sorts the shared list in place, as GetForAddition does, so a reference obtained earlier from
// either shows the newest order.
const InventoryCollectionList& diffRecreate::GetForRemoval() {
  access::SortForRemoval(list);
  return list;
}

const InventoryCollectionList& diffRecreate::GetForAddition() {
  access::SortForAddition(list);
  return list;
}

std::string diffRecreate::GetReason(std::string_view name) const {
  const auto it = reasons.find(name);
  return it == reasons.end() ? "need to recreate" : it->second;
}

Result<diffCollection> diffInventoryCollection(const InventoryCollection& remote, const InventoryCollection& local) {
  diffCollection diff{.remote = remote, .local = local};
  diff.changes = access::GetMutablePropertiesChanged(remote.Parameters, local.Parameters);
  // One helper serves both directions: what remote has and local lacks is added, and with the
  // arguments swapped the result is what to remove.
  diff.idxAdded = CS_TRY(missingIndexes(remote, local));
  diff.idxRemoved = CS_TRY(missingIndexes(local, remote));
  return diff;
}

bool isKeelCollection(const InventoryCollection& collection) {
  if (collection.Parameters.Extended.IsKeelChild) return true;
  return std::ranges::any_of(access::keelGraphCollectionPrefixes, [&](std::string_view p) {
    return collection.Parameters.Extended.Info.Name.starts_with(p);
  });
}

Result<databaseDiff> getDatabaseDiff(const access::DatabaseInventory& remote, const access::DatabaseInventory& local) {
  databaseDiff diff;
  for (const InventoryCollection& r : remote.Collections) {
    const std::string& name = r.Parameters.Extended.Info.Name;
    // The lookup uses the translated name, but results stay filed under the remote name: "_jobs"
    // is sought as "_jobsbackup" and reported as "_jobs".
    const InventoryCollection* l = collectionNamed(local.Collections, access::GetLocalCollectionName(name));
    if (l == nullptr) {
      diff.added.push_back(r);
      continue;
    }
    // Checked before the mutable properties, because one immutable difference settles the outcome.
    // The old value is the local one and the new value the remote one, so 3 local shards against 6
    // remote ones read "from 3 to 6".
    if (const auto change = access::GetImmutablePropertyChanged(r.Parameters, l->Parameters)) {
      if (isKeelCollection(*l)) {
        // Indexes are not compared on this path, so idxAdded and idxRemoved stay empty.
        diff.changed.insert_or_assign(name, diffCollection{.remote = r, .local = *l, .changes = {change->Name}});
      } else {
        diff.recreate.Add(r, fmt::format("immutable property \"{}\" has changed from {} to {}", change->Name,
                                         valueText(change->OldValue), valueText(change->NewValue)));
      }
      continue;
    }
    diffCollection changes = CS_TRY(diffInventoryCollection(r, *l));
    if (changes.changes.empty() && changes.idxAdded.empty() && changes.idxRemoved.empty()) {
      diff.unchanged.insert_or_assign(name, r);
    } else {
      diff.changed.insert_or_assign(name, std::move(changes));
    }
  }

  for (const InventoryCollection& l : local.Collections) {
    if (access::IsBackupCollection(l.Parameters.Extended.Info.Name)) continue;
    if (collectionNamed(remote.Collections, l.Parameters.Extended.Info.Name) == nullptr) diff.removed.push_back(l);
  }

  if (diff.recreate.Count() > 0) {
    for (const InventoryCollection& r : remote.Collections) {
      const std::string& leader = r.Parameters.DistributeShardsLike;
      // Add extends `reasons` during this loop, so a collection marked here counts as a leader for
      // those that come later: with lead, f1 and f2 in that order, lead marks f1 and f1 then marks
      // f2.
      if (leader.empty() || !diff.recreate.reasons.contains(leader)) continue;
      diff.recreate.Add(r, fmt::format("collection must be recreated because it must be "
                                       "distributed like a "
                                       "collection \"{}\", which is marked for recreation too",
                                       leader));
      // The first pass filed the follower by its own differences; without these erasures it would
      // be listed under two outcomes. Erasing an absent name does nothing.
      diff.changed.erase(r.Parameters.Extended.Info.Name);
      diff.unchanged.erase(r.Parameters.Extended.Info.Name);
    }
  }
  return diff;
}

Result<viewsDiff> diffDatabaseInventoryForViews(const access::DatabaseInventory& remote,
                                                const access::DatabaseInventory& local) {
  viewsDiff diff;
  for (const InventoryView& r : remote.Views) {
    const std::string name = access::GetLocalViewName(CS_TRY(r.GetName()));
    const InventoryView* l = CS_TRY(local.ViewByName(name));
    if (l == nullptr) {
      diff.added.push_back(r);
    } else if (!withSortedIndexes(r).Equal(withSortedIndexes(*l))) {
      // Stores the definitions as given, not the sorted copies used for the comparison.
      diff.changed.push_back(diffView{.remote = r, .local = *l});
    }
  }
  for (const InventoryView& l : local.Views) {
    const std::string name = CS_TRY(l.GetName());
    if (CS_TRY(remote.ViewByName(name)) == nullptr) diff.removed.push_back(l);
  }
  return diff;
}

}  // namespace corvanesync::inventory
