// Reading the local cluster's inventory into one update message, as every
// pass of the send-inventory task does.
#pragma once

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "cluster/access/client.h"
#include "cluster/access/plan.h"
#include "cluster/access/status_tracker.h"
#include "tasks/inventory/update_message.h"

namespace corvanesync::inventory {

// Lists the databases through `client` and reads each one's inventory in
// that order, with the view references adjusted to names. A database list
// that cannot be read fails with its error; an inventory that cannot be
// read is reported to `coordinatorStatus` and fails the whole message. No
// database gives an empty message (a ping) with the warning
// "fetching databases' inventories has 0 databases in a result"; reading
// for longer than 5 s per database warns that it took too long, measured on
// `clock`. Blocks on the cluster's answers until `ctx` ends.
Result<UpdateMessage> createUpdateMessage(const Context& ctx, const access::Client& client,
                                          const access::ClusterMode& mode, access::StatusTracker& coordinatorStatus,
                                          const logging::Logger& log, Clock& clock);

}  // namespace corvanesync::inventory
