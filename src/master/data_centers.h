// The data-centre inventory a master answers to GET "/_api/sync/shards":
// its own cluster's databases with their synchronized and excluded
// collections (each with its shards in shard-index order) and views, and
// on the target of a synchronization the source master's list after it.
//
// Stateless; safe from any thread. Blocks on the cluster's and the source
// master's answers.
#pragma once

#include <functional>
#include <string>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "cluster/access/plan.h"
#include "syncapi/datacenter.h"

namespace corvanesync::syncmaster {

// "target" with incoming shards, "proxy-<server ID>" when the master also
// has outgoing targets, "source" otherwise.
std::string localDataCenterID(bool incomingConfigured, bool outgoingConfigured, const std::string& serverID);

// The local data centre under `id`, read in cluster mode `mode`. Fails
// only when the databases cannot be listed ("failed to get databases on
// the target data center" with `incomingConfigured`, "... on the source
// data center" without). A database whose inventory cannot be read is
// listed with no ID and the error "failed to fetch database from the
// cluster: <cause>"; a view without name sets its database's error to
// "name of some view in database is empty". Collections that are not
// synchronized go under "excluded_collections", but the backup collections
// of an incoming synchronization appear nowhere.
Result<syncapi::DataCenterResponse> localDataCenter(const Context& ctx, const access::Client& client,
                                                    const access::ClusterMode& mode, const std::string& id,
                                                    bool incomingConfigured);

// The source master's list, fetched on a target.
using sourceDataCentersFunc = std::function<Result<std::vector<syncapi::DataCenterResponse>>(const Context&)>;

// The local data centre first, then, when `source` is given (the master
// has incoming shards), every entry of the source's list. Both are read at
// the same time; the first failure ends the other and is returned (the
// source's as `source` gives it).
Result<std::vector<syncapi::DataCenterResponse>> GetDataCentersInfo(const Context& ctx, const access::Client& client,
                                                                    const access::ClusterMode& mode,
                                                                    const std::string& localID,
                                                                    const sourceDataCentersFunc& source);

}  // namespace corvanesync::syncmaster
