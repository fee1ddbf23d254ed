/*
 * Turns the server role into a cluster mode, which then decides the endpoint an inventory is read
 * from. The iteration lists the databases, queues one read per database on a throttle and passes
 * the results to the callback one at a time.
 */
#include "cluster/access/inventory_readers.h"

#include <mutex>

#include "base/throttle/throttle.h"
#include "cluster/access/errors.h"

namespace corvanesync::access {

Result<ClusterMode> GetClusterMode(const Context& ctx, const Client& client) {
  ::corvanesync::corvanedb::ServerRole role = CS_TRY_WRAP(client.ClientV2()->ServerRole(ctx), "get ServerRole failed");
  if (role == "Coordinator") return ClusterModeFull;
  if (role == "SingleActive" || role == "SinglePassive") return ClusterModeResilientSingle;
  return ClusterModeUnknown;
}

Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, const Client& client, const ClusterMode& mode,
                                               std::string_view database) {
  if (mode == ClusterModeFull) {
    Result<DatabaseInventory> inventory = client.DatabaseInventory(ctx, database);
    if (!inventory) return Fail(errors::Wrap(inventory.error(), "DatabaseInventory"));
    return inventory;
  }
  if (mode == ClusterModeResilientSingle) {
    Result<DatabaseInventory> inventory = client.Replication()->DatabaseInventoryEx(ctx, database);
    if (!inventory) return Fail(errors::Wrap(inventory.error(), "DatabaseInventoryEx"));
    return inventory;
  }
  // Reached for ClusterModeUnknown as for any other value, before a request is sent.
  return Fail(errors::Wrap(PreconditionFailedError(), "Unknown cluster mode"));
}

Status IterateDatabasesInventories(const Context& ctx, const Client& client, const ClusterMode& mode,
                                   const InventoryCallback& callback) {
  auto databases = CS_TRY_WRAP(client.ClientV2()->Databases(ctx), "failed to get databases");
  std::mutex callbackMu;
  throttle::Throttle jobs(defaultGetInventoryInParallel);
  for (const auto& db : databases) {
    // The name is held by the job itself because db changes with each round; everything captured
    // by reference outlives Run.
    jobs.Add([&, name = db->Name()]() -> Status {
      DatabaseInventory inventory = CS_TRY_WRAPF(GetDatabaseInventory(ctx, client, mode, name),
                                                 "failed to get inventory for database \"{}\"", name);
      // Locked only after the read, so reads overlap while callbacks do not. A failed read has
      // already returned and never reaches the callback.
      std::lock_guard lock(callbackMu);
      callback(name, inventory);
      return Ok();
    });
  }
  const std::vector<Error> failures = jobs.Run();
  if (!failures.empty()) return Fail(failures.front());
  return Ok();
}

}  // namespace corvanesync::access
