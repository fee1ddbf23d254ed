// The local cluster's facts that decide whether a migration may start: the
// steps behind Manager::FetchLocalDeploymentInfo (manager.h).
//
// Every function blocks on requests to the cluster until they are
// answered or `ctx` ends; none keeps state, so any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/migration/deployment_info.h"
#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "cluster/access/plan.h"

namespace corvanesync::migration {

struct shardingInfo {
  int64_t replicationFactor = 0;
  int64_t numberOfShards = 0;
};

// Database name -> collection name -> what its inventory tells.
using collectionsInfo = std::map<std::string, std::map<std::string, shardingInfo>>;

// The local facts in the order: version ("get Version failed"), cluster
// mode ("get Cluster mode failed"), health ("get cluster Health failed"),
// the DB servers ("Specified source cluster has no DB servers"), the
// collections ("getCollectionsInfo failed"), the disk usage
// ("calcDiskUsage failed"); each error wraps its cause.
Result<LocalDeploymentInfo> fetchLocalDeploymentInfo(const Context& ctx, const access::Client& client,
                                                     bool ignoreMetrics);

// Every database's collections with their replication factor and shard
// count, read from the inventories (five databases at a time).
Result<collectionsInfo> getCollectionsInfo(const Context& ctx, const access::Client& client,
                                           const access::ClusterMode& mode);

// The largest replication factor and shard count, each at least 1.
std::pair<int, int> findMaxUsedShardingParameters(const collectionsInfo& collections);

// Bytes in use: from the DB servers' metrics, else from the collections'
// statistics; when both fail, the metrics error wrapped with "both
// tryCalcDiskUsageFromMetrics and tryCalcDiskUsageFromAPI failed: <the
// statistics error>".
Result<int64_t> calcDiskUsage(const Context& ctx, const access::Client& client, const corvanedb::Version& version,
                              const collectionsInfo& collections, bool ignoreMetrics,
                              const std::vector<std::string>& dbServerIDs);

// The sum over the DB servers of total minus free disk bytes. Refused when
// the metrics are to be ignored or the servers are older than 3.8.0.
Result<int64_t> tryCalcDiskUsageFromMetrics(const Context& ctx, const access::Client& client,
                                            const corvanedb::Version& version, bool ignoreMetrics,
                                            const std::vector<std::string>& dbServerIDs);

// The sum over the collections of (index size + documents size) times the
// number of copies: the replication factor, or every DB server for a
// satellite collection.
Result<int64_t> tryCalcDiskUsageFromAPI(const Context& ctx, const access::Client& client,
                                        const collectionsInfo& collections, size_t dbServersCount);

}  // namespace corvanesync::migration
