// How a master describes its own cluster to a peer that checks
// compatibility: database version, DB servers and their disk space,
// whether it is a cluster, the sync masters, the largest replication
// factor and shard count in use, and the server options that bound them.
#pragma once

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "syncapi/cluster_configuration.h"
#include "syncapi/peer_api.h"

namespace corvanesync::syncmaster {

// The roles of the servers that hold data: counted as DB servers and asked
// for their disk space.
bool isDataServerRole(std::string_view role);

// Fills the record in steps, each stopping the build on failure with its
// message in front of the cause: the masters of `masters` ("failed to get
// target CorvaneSync masters"), the version ("failed to get version") and
// health ("failed to get health of a cluster") of `local`'s database, its
// server options ("failed to get server"), the largest replication factor
// and shard count over every collection of every database (the inventory
// readers' own errors), and from database version 3.8.0 on the disk
// totals of every data server ("failed to get disk usage"; 0 below 3.8.0).
// Blocks on those requests (up to five inventories at once).
Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context& ctx, syncapi::MasterAPI& masters,
                                                              const access::Client& local);

}  // namespace corvanesync::syncmaster
