/*
 * Works out the numbers that steer a sending pass. One function sums the shards that the inventory
 * expects, another sums those the master reports, and the caller compares the two sums only if the
 * second is stable. The delay is then derived from the outcome of the pass.
 */
#include "tasks/inventory/send_pass.h"

#include <algorithm>

#include "cluster/access/must_synchronize.h"

namespace corvanesync::inventory {

inventoriesReadiness getInventoriesReadiness(const std::vector<DatabaseInventory>& databases) {
  inventoriesReadiness readiness;
  for (const DatabaseInventory& db : databases) {
    for (const auto& collection : db.Inventory.Collections) {
      if (!access::MustSynchronizeShards(collection)) continue;
      // Shards of a collection that is not ready still count, so the expected number does not
      // depend on readiness.
      readiness.expectedShards += static_cast<int>(collection.Parameters.Shards.size());
      if (!collection.IsReady) readiness.ready = false;
    }
  }
  return readiness;
}

outgoingTasks countOutgoingTasks(const syncapi::SyncInfo& status) {
  outgoingTasks tasks;
  for (const syncapi::OutgoingSyncInfo& outgoing : status.Outgoing) {
    tasks.actual += outgoing.ShardsCount;
    for (const syncapi::ShardSyncInfo& shard : outgoing.Shards) {
      // Leaves only the inner loop: once one shard is unsettled the others need no look, but the
      // counts of later synchronizations are still added.
      if (!tasks.stable) break;
      if (shard.Status != syncapi::SyncStatusRunning && shard.Status != syncapi::SyncStatusFailed) tasks.stable = false;
    }
  }
  return tasks;
}

Result<outgoingTasks> getActualNumberOfTasks(const Context& ctx, syncapi::MasterAPI& master) {
  const syncapi::SyncInfo status = CS_TRY(master.Status(ctx, syncapi::GetSyncStatusDetails("full")));
  return countOutgoingTasks(status);
}

Duration nextPassDelay(bool retrySoon, bool failed, Duration messageTimeout) {
  Duration delay = std::chrono::seconds(retrySoon ? 5 : 300);
  if (failed) delay = retrySoon ? Duration(std::chrono::nanoseconds(333'333'333)) : Duration(std::chrono::seconds(5));
  // Applied last, so it caps the failure delays too: a 10 s timeout cuts 300 s to 2.5 s. A timeout
  // of zero or less sets no cap.
  if (messageTimeout > Duration::zero()) delay = std::min(delay, Duration(messageTimeout / 4));
  return delay;
}

}  // namespace corvanesync::inventory
