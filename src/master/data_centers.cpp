/*
 * Turns the cluster's database inventories into the sync API's data-centre answer.
 * GetDataCentersInfo runs the local read and the optional fetch from the source as members of one
 * error group and joins the two results once both are done. localDataCenter lists the databases
 * and reads their inventories one after another, handing each one it could read to
 * describeDatabase. A failed listing ends the whole answer, while a failed inventory stays inside
 * its own database's entry.
 */
#include "master/data_centers.h"

#include <algorithm>

#include "base/runtime/error_group.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/must_synchronize.h"
#include "cluster/access/shards.h"
#include "cluster/access/system_collections.h"

namespace corvanesync::syncmaster {
namespace {

// Compares with the second name of each rename pair. A name that occurs just as a pair's first
// name does not match, so such a collection can still be listed.
bool isBackupCollectionName(std::string_view name) {
  return std::ranges::any_of(access::systemCollectionThatRequireRename,
                             [name](const auto& rename) { return rename.second == name; });
}

syncapi::DataCenterDatabaseResponse describeDatabase(const access::DatabaseInventory& inventory) {
  syncapi::DataCenterDatabaseResponse db;
  db.DatabaseID = inventory.Info.ID;
  for (const access::InventoryCollection& collection : inventory.Collections) {
    const corvanedb::CollectionInfo& info = collection.Parameters.Extended.Info;
    syncapi::DataCenterCollectionResponse entry;
    entry.CollectionID = info.ID;
    const std::vector<access::ShardInfo> shards = access::SortedShards(collection.Parameters.Shards);
    // The position in the sorted list becomes the key, so keys run from 0 without gaps: 11 shards
    // get the keys 0 to 10.
    for (size_t i = 0; i < shards.size(); ++i) entry.Shards[static_cast<int>(i)] = {.ID = shards[i].ID};
    // The synchronization test comes first. The backup name is looked at just for collections that
    // fail it, so a name alone never hides a synchronized collection.
    if (access::MustSynchronizeShards(collection)) {
      db.Collections[info.Name] = std::move(entry);
    } else if (!isBackupCollectionName(info.Name)) {
      db.ExcludedCollections[info.Name] = std::move(entry);
    }
  }
  for (const access::InventoryView& view : inventory.Views) {
    const std::string name = view.GetNameUnsafe();
    // A nameless view would otherwise sit under an empty key. The loop goes on, so the database's
    // other views are still listed beside the error.
    if (name.empty()) {
      db.Err = "name of some view in database is empty";
      continue;
    }
    // The key carries the name; the value stays default-constructed.
    db.Views[name] = {};
  }
  return db;
}

}  // namespace

// The incoming side is tested first, so outgoing targets alone still give "source". With both
// sides configured and the ID "id1" the result is "proxy-id1".
std::string localDataCenterID(bool incomingConfigured, bool outgoingConfigured, const std::string& serverID) {
  if (!incomingConfigured) return "source";
  if (outgoingConfigured) return "proxy-" + serverID;
  return "target";
}

Result<syncapi::DataCenterResponse> localDataCenter(const Context& ctx, const access::Client& client,
                                                    const access::ClusterMode& mode, const std::string& id,
                                                    bool incomingConfigured) {
  const auto databases = CS_TRY_WRAP(client.ClientV2()->Databases(ctx),
                                     incomingConfigured ? "failed to get databases on the target data center"
                                                        : "failed to get databases on the source data center");
  syncapi::DataCenterResponse dc;
  dc.ID = id;
  for (const auto& database : databases) {
    auto inventory = access::GetDatabaseInventory(ctx, client, mode, database->Name());
    if (!inventory) {
      syncapi::DataCenterDatabaseResponse unread;
      unread.Err = "failed to fetch database from the cluster: " + inventory.error().Message();
      dc.Databases[database->Name()] = std::move(unread);
      continue;
    }
    dc.Databases[database->Name()] = describeDatabase(*inventory);
  }
  return dc;
}

Result<std::vector<syncapi::DataCenterResponse>> GetDataCentersInfo(const Context& ctx, const access::Client& client,
                                                                    const access::ClusterMode& mode,
                                                                    const std::string& localID,
                                                                    const sourceDataCentersFunc& source) {
  // Each member fills only its own variable; they meet after Wait.
  std::vector<syncapi::DataCenterResponse> fromSource;
  syncapi::DataCenterResponse local;
  // Declared after the two results its members write by reference, so those outlive it.
  ErrorGroup group(ctx);
  // An empty std::function converts to false, and calling it would throw, so no member is started
  // for it.
  if (source) {
    group.Go([&](const Context& gctx) -> Status {
      fromSource = CS_TRY(source(gctx));
      return Ok();
    });
  }
  group.Go([&](const Context& gctx) -> Status {
    local = CS_TRY(localDataCenter(gctx, client, mode, localID, static_cast<bool>(source)));
    return Ok();
  });
  CS_CHECK(group.Wait());
  std::vector<syncapi::DataCenterResponse> all{std::move(local)};
  // Without a source this list is empty and the answer holds the local entry alone.
  std::ranges::move(fromSource, std::back_inserter(all));
  return all;
}

}  // namespace corvanesync::syncmaster
