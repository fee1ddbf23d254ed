// Applying a batch's groups of write-ahead-log events (receive_wal_groups.h)
// to the target collection through its restorer, in order. Each write or
// removal group is retried within twice its time-out (each attempt runs
// under the time-out and attempts are spaced by the retry schedule): writes
// createRestoreTimeout, removals createRemoveTimeout. Every failed attempt
// is reported to the coordinators' tracker. A truncate empties only the
// task's own shard, through `truncateShard`, which keeps its own time
// budgets: the source's later writes to other shards may already have been
// applied by their own tasks. The first group that cannot be applied stops
// the batch: the groups after it are left alone.
//
// Blocks for as long as the groups take; called by the one task that
// holds the receive-shard machine's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/logging/logger.h"
#include "base/runtime/context.h"
#include "cluster/access/restorer.h"
#include "cluster/access/status_tracker.h"
#include "tasks/shard/receive_wal_groups.h"

namespace corvanesync::shard {

// Empties the task's own shard of the target collection.
using ShardTruncater = std::function<Status(const Context&)>;

// The reason to fail the shard with ("Failed to restore documents: ...",
// "Failed to remove documents: ...", "Failed to truncate collection: ..."),
// or none when every group was applied. Counts restored and removed
// documents and truncations (reason "wal").
std::optional<std::string> applyLoggerEventGroups(const Context& ctx, const std::vector<walGroup>& groups,
                                                  size_t msgSize, const access::Restorer& restorer,
                                                  const access::Collection& col, const ShardTruncater& truncateShard,
                                                  access::StatusTracker& coordinatorTracker,
                                                  const logging::Logger& log);

// An error as a failure reason shows it: the kind and message of each
// error of its chain, outermost first.
std::string errorDiagnostic(const Error& err);

}  // namespace corvanesync::shard
