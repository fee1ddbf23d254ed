// The decisions of one pass of the send-inventory task: how many shards
// the published inventory asks the target to synchronize and whether all
// of them can be synchronized yet, how many shard tasks the local master
// counts and whether that count has settled, and how long to wait before
// the next pass. The task resends the full list instead of a ping when the
// count has settled on a number other than the inventory's.
// Pure functions, safe from any thread, except getActualNumberOfTasks,
// which asks the master and blocks until it answers or `ctx` ends.
#pragma once

#include "base/runtime/clock.h"
#include "syncapi/peer_api.h"
#include "tasks/inventory/update_message.h"

namespace corvanesync::inventory {

struct inventoriesReadiness {
  bool ready = true;
  int expectedShards = 0;
};

// Over the collections whose shards are synchronized: the number of their
// shards, and whether every one of them is ready. Other collections count
// for nothing.
inventoriesReadiness getInventoriesReadiness(const std::vector<DatabaseInventory>& databases);

struct outgoingTasks {
  // Every outgoing shard looked at is "running" or "failed".
  bool stable = true;
  int actual = 0;
};

// The shard count of every outgoing synchronization; stability is decided
// by the shards listed before the first one that is neither "running" nor
// "failed". Without outgoing synchronizations: stable with 0.
outgoingTasks countOutgoingTasks(const syncapi::SyncInfo& status);

// countOutgoingTasks over the master's full status; the master's error
// unchanged.
Result<outgoingTasks> getActualNumberOfTasks(const Context& ctx, syncapi::MasterAPI& master);

// The wait before the next pass: 5 s when a retry is due soon, else 300 s;
// after a failed pass a third of a second or 5 s. Never longer than a
// quarter of a positive message timeout, so the receiver hears from the
// task (a ping at least) before it gives up on it.
Duration nextPassDelay(bool retrySoon, bool failed, Duration messageTimeout);

}  // namespace corvanesync::inventory
