// The comparison of one database's inventory as the source publishes it
// ("remote") with the same database's inventory read from the target
// cluster ("local"): which collections to add, recreate, change in place,
// keep or remove, and which views to add, change or remove. The receiving
// task acts on the result in its own order.
//
// Pure computation over the two inventories: no request, no log, the
// inputs are never changed. The only failures are definitions that cannot
// be read (an index without a readable "type" or "fields", a view without a
// text "name"). Safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cluster/access/inventory.h"
#include "cluster/access/plan.h"

namespace corvanesync::inventory {

using access::InventoryCollection;
using access::InventoryCollectionList;
using access::InventoryIndex;
using access::InventoryView;
using access::InventoryViewList;

// One collection present on both sides whose differences can be applied
// in place.
struct diffCollection {
  InventoryCollection remote = {};
  InventoryCollection local = {};
  std::vector<InventoryIndex> idxAdded = {};    // remote indexes the local side lacks, remote order
  std::vector<InventoryIndex> idxRemoved = {};  // local indexes the remote side lacks, local order
  std::vector<std::string> changes = {};        // names of the differing properties
};

// The remote collections to drop and create again, each with a reason.
struct diffRecreate {
  InventoryCollectionList list;  // in the order they were marked
  std::map<std::string, std::string, std::less<>> reasons;

  // Records the reason under the collection's name (replacing an earlier
  // one) and appends the collection, even when it is listed already.
  void Add(const InventoryCollection& collection, std::string reason);
  std::size_t Count() const { return list.size(); }
  // `list` itself, sorted for removal: followers (with
  // "distributeShardsLike") first, then by name.
  const InventoryCollectionList& GetForRemoval();
  // `list` itself, sorted for addition: collections without
  // "distributeShardsLike" first, documents before edges, then by name.
  const InventoryCollectionList& GetForAddition();
  // The recorded reason, or "need to recreate" when there is none.
  std::string GetReason(std::string_view name) const;
};

// Whether the collection belongs to a keel graph, which the database
// creates, changes and drops along with the graph: a keel child, or a name
// beginning "_local_", "_to_" or "_from_".
bool isKeelCollection(const InventoryCollection& collection);

// The collection diff of one database.
struct databaseDiff {
  InventoryCollectionList added;  // remote collections without local counterpart, remote order
  diffRecreate recreate;
  std::map<std::string, diffCollection> changed;         // by remote name
  std::map<std::string, InventoryCollection> unchanged;  // by remote name, the remote record
  InventoryCollectionList removed;                       // local collections the remote lacks, local order
};

// Compares the collections. The source's "_jobs" and "_queues" are matched
// with the local backup collections ("_jobsbackup", "_queuesbackup"),
// which are never removed. An immutable difference marks the collection
// for recreation, except on keel collections (a keel child, or a name
// beginning "_local_", "_to_" or "_from_"), which the database maintains
// itself: these are listed as changed with the property's name only.
// Every collection distributed like a collection marked for recreation is
// marked too and leaves the changed and unchanged maps. Fails with
// "FindIndex failed for <index>" when an index cannot be read.
Result<databaseDiff> getDatabaseDiff(const access::DatabaseInventory& remote, const access::DatabaseInventory& local);

// The differing mutable properties and the indexes added and removed
// (matched by type and fields in any order, whatever their other options)
// of two versions of one collection; `remote` and `local` are filled with
// the arguments. Fails as getDatabaseDiff does on an unreadable index.
Result<diffCollection> diffInventoryCollection(const InventoryCollection& remote, const InventoryCollection& local);

// One view present on both sides with different definitions.
struct diffView {
  InventoryView remote = {};
  InventoryView local = {};
};

// The view diff of one database.
struct viewsDiff {
  InventoryViewList added;        // remote order
  InventoryViewList removed;      // local order
  std::vector<diffView> changed;  // remote order
};

// Compares the views by name. Two definitions are equal when they are
// deeply equal after the entries of their "indexes" lists are put in one
// order, so the order in which a server lists a view's indexes is no
// difference. A view without a text "name" fails with the field error.
Result<viewsDiff> diffDatabaseInventoryForViews(const access::DatabaseInventory& remote,
                                                const access::DatabaseInventory& local);

}  // namespace corvanesync::inventory
