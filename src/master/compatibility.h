// The rules by which a target master decides whether it may synchronize
// from a source cluster: database edition and version, sharding model,
// number of DB servers, deployment type, the two sides' sync masters and
// disk space. Every incompatibility is an entry of the error or warning
// list, never an error of the check itself; the caller turns the lists
// into its answer. Pure functions over two configurations (source first,
// target second), safe from any thread; only checkCompatibility reaches
// the network.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "driver/v1/version.h"
#include "syncapi/cluster_configuration.h"
#include "syncapi/peer_api.h"

namespace corvanesync::syncmaster {

// What the rules found, each list in the order the rules produced it.
struct compatibilityFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Edition and version: an enterprise source needs an enterprise target; a
// target may not run a lower version than the source.
std::vector<std::string> checkCompatibilityForCorvaneVersion(const syncapi::ClusterConfiguration& from,
                                                             const syncapi::ClusterConfiguration& to);
// Solo-slab model on one side only: a warning, an error when the target
// forces it and the source has a collection with several shards.
compatibilityFindings checkCompatibilityForShardingModel(const syncapi::ClusterConfiguration& from,
                                                         const syncapi::ClusterConfiguration& to);
// The target needs as many DB servers as the source (not asked when the
// source forces solo-slab) and as the source's largest replication factor.
std::vector<std::string> checkCompatibilityForDBServers(const syncapi::ClusterConfiguration& from,
                                                        const syncapi::ClusterConfiguration& to);
// Both sides must be clusters (have coordinators).
std::vector<std::string> checkCompatibilityForDeploymentType(const syncapi::ClusterConfiguration& from,
                                                             const syncapi::ClusterConfiguration& to);
// No master may serve both sides: masters are compared by their ID (the
// 8 hex digits of the SHA-1 of the endpoint that `Masters` reports), one
// error per matching pair, naming the endpoints. Then each side's versions
// (its first master's, and every later one whose major or minor number
// differs from the first's) must be one version on each side, and those
// two acceptable to each other; skipped when either side has no master.
std::vector<std::string> checkCompatibilityForMasters(const std::vector<syncapi::MasterInfo>& from,
                                                      const std::vector<syncapi::MasterInfo>& to);
// Warns when the target's free space is below the source's used space;
// silent when any of the four figures is 0 (not reported).
std::vector<std::string> checkCompatibilityForDiskUsage(const syncapi::ClusterConfiguration& from,
                                                        const syncapi::ClusterConfiguration& to);
// Equal major and equal minor number.
bool isVersionAcceptable(const driver::Version& a, const driver::Version& b);

// Every rule group in its order (versions, sharding model, DB servers,
// deployment type, sync masters, disk), each preceded by an info line of
// `log` with the figures it compares.
compatibilityFindings compareClusterConfigurations(const logging::Logger& log,
                                                   const syncapi::ClusterConfiguration& from,
                                                   const syncapi::ClusterConfiguration& to);

// The source's configuration from `source` ("failed to get source
// configuration"), this cluster's built with GetClusterConfiguration from
// `targetMasters` and `local` ("failed to get target configuration"), then
// compareClusterConfigurations. Blocks on those requests; holds no lock.
Result<compatibilityFindings> checkCompatibility(const Context& ctx, const logging::Logger& log,
                                                 syncapi::MasterAPI& source, syncapi::MasterAPI& targetMasters,
                                                 const access::Client& local);

}  // namespace corvanesync::syncmaster
