// Which servers of a cluster's health report hold data: the DB servers of
// a cluster, or the single server(s) of a single or resilient-single
// deployment.
#pragma once

#include <vector>

#include "driver/v2/corvanedb/server_info.h"

namespace corvanesync::access {

// The IDs of the entries whose role is "DBServer", "Single",
// "SingleActive" or "SinglePassive"; callers may not rely on their order.
std::vector<::corvanesync::corvanedb::ServerID> GetDBServerIDs(const ::corvanesync::corvanedb::ClusterHealth& health);

}  // namespace corvanesync::access
