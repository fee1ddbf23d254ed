// The cluster mode and the inventories of one or all databases, as the
// cluster service, the inventory monitor and the control process read
// them through a local cluster client.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cluster/access/client.h"
#include "cluster/access/plan.h"

namespace corvanesync::access {

// "full" for a coordinator, "resilient-single" for a resilient single
// server (leading or not), "unknown" without error for any other role;
// "get ServerRole failed" when the role cannot be read.
Result<ClusterMode> GetClusterMode(const Context& ctx, const Client& client);

// The inventory of one database: in "full" mode the coordinator's cluster
// inventory ("DatabaseInventory" around a failure), in "resilient-single"
// mode the server's replication inventory ("DatabaseInventoryEx"). Another
// mode fails with PreconditionFailedError wrapped in "Unknown cluster mode".
Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, const Client& client, const ClusterMode& mode,
                                               std::string_view database);

// Called with each database's name and inventory; never twice at once.
using InventoryCallback = std::function<void(const std::string& database, const DatabaseInventory& inventory)>;

// Reads the inventory of every database ("failed to get databases" when
// they cannot be listed), at most defaultGetInventoryInParallel at a time,
// and hands each one read to `callback`. Every database is attempted; the
// first failure to finish ("failed to get inventory for database
// \"<name>\"") is returned once all have ended. Blocks until then.
Status IterateDatabasesInventories(const Context& ctx, const Client& client, const ClusterMode& mode,
                                   const InventoryCallback& callback);

inline constexpr int defaultGetInventoryInParallel = 5;

}  // namespace corvanesync::access
