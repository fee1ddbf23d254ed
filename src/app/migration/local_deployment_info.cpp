/*
 * Gathers the source cluster's side of the compatibility check: version, DB-server count, disk
 * usage and the highest replication factor and shard count. The steps run in sequence and the
 * first failure ends them, because later steps feed on earlier results: the mode drives the
 * inventory reads, the health report yields the server IDs, and the version decides whether the
 * metrics can be used. Disk usage alone has two sources, with the collection statistics standing
 * in when the metrics fail.
 */
#include "app/migration/local_deployment_info.h"

#include <algorithm>
#include <limits>

#include "cluster/access/db_servers.h"
#include "cluster/access/disk_usage.h"
#include "cluster/access/inventory_readers.h"

namespace corvanesync::migration {

Result<LocalDeploymentInfo> fetchLocalDeploymentInfo(const Context& ctx, const access::Client& client,
                                                     bool ignoreMetrics) {
  const auto db = client.ClientV2();
  auto version = CS_TRY_WRAP(db->Version(ctx), "get Version failed");
  auto mode = CS_TRY_WRAP(access::GetClusterMode(ctx, client), "get Cluster mode failed");
  auto health = CS_TRY_WRAP(db->Health(ctx), "get cluster Health failed");
  const std::vector<std::string> dbServerIDs = access::GetDBServerIDs(health);
  // Must come before the disk usage: summing metrics over an empty server list would succeed with
  // 0 bytes and look like a real figure.
  if (dbServerIDs.empty()) return Fail(errors::New("Specified source cluster has no DB servers"));
  auto collections = CS_TRY_WRAP(getCollectionsInfo(ctx, client, mode), "getCollectionsInfo failed");
  const auto [maxReplicationFactor, maxNumberOfShards] = findMaxUsedShardingParameters(collections);
  auto diskUsage = CS_TRY_WRAP(calcDiskUsage(ctx, client, version.Version, collections, ignoreMetrics, dbServerIDs),
                               "calcDiskUsage failed");
  return LocalDeploymentInfo{.Version = version.Version,
                             .DBServersCount = static_cast<int>(dbServerIDs.size()),
                             .DiskUsage = diskUsage,
                             .MaxUsedReplicationFactor = maxReplicationFactor,
                             .MaxUsedNumberOfShards = maxNumberOfShards};
}

Result<collectionsInfo> getCollectionsInfo(const Context& ctx, const access::Client& client,
                                           const access::ClusterMode& mode) {
  collectionsInfo info;
  CS_TRY(access::IterateDatabasesInventories(
      ctx, client, mode, [&info](const std::string& database, const access::DatabaseInventory& inventory) {
        auto& collections = info[database];
        // Starts the database afresh, so if it were delivered twice, collections from the earlier
        // inventory would not linger.
        collections.clear();
        for (const auto& c : inventory.Collections) {
          const auto& extended = c.Parameters.Extended;
          // The raw factor is kept, so that a satellite collection's -1 reaches
          // tryCalcDiskUsageFromAPI, which needs it to count the copies.
          collections[extended.Info.Name] = {.replicationFactor = extended.ReplicationFactor.value,
                                             .numberOfShards = extended.NumberOfShards};
        }
      }));
  return info;
}

std::pair<int, int> findMaxUsedShardingParameters(const collectionsInfo& collections) {
  // Kept in 64 bits while comparing: a factor from the server is not
  // narrowed before it has been compared.
  int64_t replicationFactor = 1;
  int64_t numberOfShards = 1;
  for (const auto& [database, cols] : collections) {
    for (const auto& [name, sharding] : cols) {
      // The starting value of 1 outranks a satellite's -1 and a left-out 0, so neither affects the
      // result: factors -1, 2 and 4 give 4.
      replicationFactor = std::max(replicationFactor, sharding.replicationFactor);
      numberOfShards = std::max(numberOfShards, sharding.numberOfShards);
    }
  }
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  // Clamps instead of wrapping: 3000000000 shards become 2147483647, which still exceeds the
  // target's limit, whereas a wrapped negative number would pass the check.
  return {static_cast<int>(std::min(replicationFactor, kIntMax)), static_cast<int>(std::min(numberOfShards, kIntMax))};
}

Result<int64_t> calcDiskUsage(const Context& ctx, const access::Client& client, const corvanedb::Version& version,
                              const collectionsInfo& collections, bool ignoreMetrics,
                              const std::vector<std::string>& dbServerIDs) {
  // The metrics take one call per DB server, the statistics one per collection. A failure here is
  // held back and surfaces only if the second source fails too.
  auto fromMetrics = tryCalcDiskUsageFromMetrics(ctx, client, version, ignoreMetrics, dbServerIDs);
  if (fromMetrics) return *fromMetrics;
  auto fromAPI = tryCalcDiskUsageFromAPI(ctx, client, collections, dbServerIDs.size());
  if (fromAPI) return *fromAPI;
  // The metrics error is the wrapped cause, so the message reads with the statistics error first
  // and the metrics error last.
  return Fail(errors::Wrapf(fromMetrics.error(),
                            "both tryCalcDiskUsageFromMetrics and tryCalcDiskUsageFromAPI failed: {}",
                            fromAPI.error().Message()));
}

Result<int64_t> tryCalcDiskUsageFromMetrics(const Context& ctx, const access::Client& client,
                                            const corvanedb::Version& version, bool ignoreMetrics,
                                            const std::vector<std::string>& dbServerIDs) {
  if (ignoreMetrics) return Fail(errors::New("metrics data are marked as non-reliable"));
  // 3.8.0 itself is accepted; 3.7.12 is refused before any request is made.
  if (version.CompareTo("3.8.0") < 0) {
    return Fail(
        errors::Newf("required disk usage metrics are not present in old corvaned version: {}", version.String()));
  }
  int64_t used = 0;
  for (const auto& id : dbServerIDs) {
    auto usage = CS_TRY_WRAPF(access::GetDBServerDiskUsageFromMetrics(ctx, client, id),
                              "getDBServerDiskUsageFromMetrics failed for db server {}", id);
    // The servers' figures are not trusted to fit: a sum past the 64-bit
    // range fails this way of counting, and the other one is tried.
    int64_t server = 0;
    // The pair is total and free bytes: 100 GiB with 60 GiB free adds 40 GiB. After an overflow
    // `used` holds a wrapped value, which the return discards.
    if (__builtin_sub_overflow(usage.first, usage.second, &server) || __builtin_add_overflow(used, server, &used)) {
      return Fail(errors::Newf("disk usage reported by db server {} is out of range", id));
    }
  }
  return used;
}

Result<int64_t> tryCalcDiskUsageFromAPI(const Context& ctx, const access::Client& client,
                                        const collectionsInfo& collections, size_t dbServersCount) {
  int64_t used = 0;
  for (const auto& [database, cols] : collections) {
    for (const auto& [name, sharding] : cols) {
      // One failed collection fails the whole sum, since a partial total would understate the
      // space the target needs.
      auto stats = CS_TRY_WRAPF(client.CollectionStatistics(ctx, database, name),
                                "get CollectionStatistics failed for db {} col {}", database, name);
      // A missing field is told apart from a reported 0: an empty collection counts as 0 bytes,
      // while an absent figure is an error and not a silent gap in the total.
      if (!stats.Figures.DocumentsSize) {
        return Fail(
            errors::Newf("documentSize field is not present on response for get CollectionStatistics for db {} col {}",
                         database, name));
      }
      // A satellite collection (factor -1) has a copy on every DB server;
      // a factor the inventory left out still means one copy.
      const int64_t copies = sharding.replicationFactor == corvanedb::ReplicationFactorTethra.value
                                 ? static_cast<int64_t>(dbServersCount)
                                 : std::max<int64_t>(sharding.replicationFactor, 1);
      int64_t size = 0;
      // Computes (indexes + documents) * copies and adds it to the total, checking each step; the
      // chain stops at the first overflow, so no wrapped value is carried on. With 1 index byte, 4
      // * 10^18 document bytes and factor 3, the addition fits but the product, about 1.2 * 10^19,
      // passes the limit of about 9.22 * 10^18.
      if (__builtin_add_overflow(stats.Figures.Indexes.Size, *stats.Figures.DocumentsSize, &size) ||
          __builtin_mul_overflow(copies, size, &size) || __builtin_add_overflow(used, size, &used)) {
        return Fail(errors::Newf("disk usage of db {} col {} is out of range", database, name));
      }
    }
  }
  return used;
}

}  // namespace corvanesync::migration
