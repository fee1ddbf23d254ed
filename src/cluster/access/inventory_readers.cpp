#include "cluster/access/inventory_readers.h"

#include <mutex>

#include "cluster/access/errors.h"
#include "base/throttle/throttle.h"

namespace corvanesync::access {

Result<ClusterMode> GetClusterMode(const Context& ctx, const Client& client) {
  Result<::corvanesync::corvanedb::ServerRole> role = client.ClientV2()->ServerRole(ctx);
  if (!role) return Fail(errors::Wrap(role.error(), "get ServerRole failed"));
  if (*role == "Coordinator") return ClusterModeFull;
  if (*role == "SingleActive" || *role == "SinglePassive") return ClusterModeResilientSingle;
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
  return Fail(errors::Wrap(PreconditionFailedError(), "Unknown cluster mode"));
}

Status IterateDatabasesInventories(const Context& ctx, const Client& client, const ClusterMode& mode,
                                   const InventoryCallback& callback) {
  auto databases = client.ClientV2()->Databases(ctx);
  if (!databases) return Fail(errors::Wrap(databases.error(), "failed to get databases"));
  std::mutex callbackMu;
  throttle::Throttle jobs(defaultGetInventoryInParallel);
  for (const auto& db : *databases) {
    jobs.Add([&, name = db->Name()]() -> Status {
      Result<DatabaseInventory> inventory = GetDatabaseInventory(ctx, client, mode, name);
      if (!inventory) return Fail(errors::Wrapf(inventory.error(), "failed to get inventory for database \"{}\"", name));
      std::lock_guard lock(callbackMu);
      callback(name, *inventory);
      return Ok();
    });
  }
  const std::vector<Error> failures = jobs.Run();
  if (!failures.empty()) return Fail(failures.front());
  return Ok();
}

}  // namespace corvanesync::access
