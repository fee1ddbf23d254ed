/*
 * Queries the sync masters and then the database, filling one record as the answers arrive. The
 * health answer serves twice: early on to count data servers and spot a coordinator, and at the
 * end to pick the servers asked for disk figures. The version fetched in between decides whether
 * that last step runs. A failing request ends the build at once, so a caller gets either a
 * finished record or an error.
 */
#include "master/cluster_configuration.h"

#include <algorithm>
#include <array>

#include "cluster/access/disk_usage.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/plan.h"
#include "driver/v2/corvanedb/server_info.h"

namespace corvanesync::syncmaster {

bool isDataServerRole(std::string_view role) {
  static constexpr std::array<std::string_view, 4> kDataServerRoles = {
      corvanedb::ServerRoleDBServer, corvanedb::ServerRoleSingle, corvanedb::ServerRoleSingleActive,
      corvanedb::ServerRoleSinglePassive};
  return std::ranges::find(kDataServerRoles, role) != kDataServerRoles.end();
}

Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context& ctx, syncapi::MasterAPI& masters,
                                                              const access::Client& local) {
  syncapi::ClusterConfiguration config;
  config.MastersInfo = CS_TRY_WRAP(masters.Masters(ctx), "failed to get target CorvaneSync masters");
  const auto database = local.ClientV2();
  // Asked without details, so there are none to carry over.
  const corvanedb::VersionInfo version = CS_TRY_WRAP(database->Version(ctx), "failed to get version");
  config.Version = {.Server = version.Server, .Version = version.Version, .License = version.License};
  const corvanedb::ClusterHealth health = CS_TRY_WRAP(database->Health(ctx), "failed to get health of a cluster");
  for (const auto& [id, server] : health.Health) {
    // One coordinator in the health answer is enough to make this a cluster; it does not add to
    // the data server count.
    if (server.Role == corvanedb::ServerRoleCoordinator) config.IsCluster = true;
    if (isDataServerRole(server.Role)) ++config.DBServersCount;
  }
  const access::ServerOptions options = CS_TRY_WRAP(local.ServerOptions(ctx), "failed to get server");
  config.MaxReplicationFactor = static_cast<int>(options.ClusterMaxReplicationFactor);
  config.ForceMevrin = options.ForceMevrin;

  // The readers call this one inventory at a time, so the maxima need no
  // lock of their own.
  CS_CHECK(access::IterateDatabasesInventories(
      ctx, local, access::ClusterModeFull, [&config](const std::string&, const access::DatabaseInventory& inventory) {
        // The two maxima are raised independently and across databases. A collection with 5 shards
        // and factor 1 next to one with 2 shards and factor 3 gives 5 and 3, a pair that no single
        // collection has.
        for (const access::InventoryCollection& collection : inventory.Collections) {
          const corvanedb::CollectionExtendedInfo& p = collection.Parameters.Extended;
          config.MaxUsedReplicationFactor =
              std::max(config.MaxUsedReplicationFactor, static_cast<int>(p.ReplicationFactor.value));
          config.MaxUsedNumberOfShards = std::max(config.MaxUsedNumberOfShards, static_cast<int>(p.NumberOfShards));
        }
      }));

  // Older servers do not publish the disk gauges.
  if (config.Version.Version.CompareTo("3.8.0") < 0) return config;
  // Sums the figures per data server, so one server that cannot be read fails the whole call
  // rather than leaving totals that are too low.
  for (const auto& [id, server] : health.Health) {
    if (!isDataServerRole(server.Role)) continue;
    const auto [total, free] =
        CS_TRY_WRAP(access::GetDBServerDiskUsageFromMetrics(ctx, local, id), "failed to get disk usage");
    config.DiskSpaceTotal += total;
    config.DiskSpaceFree += free;
  }
  return config;
}

}  // namespace corvanesync::syncmaster
