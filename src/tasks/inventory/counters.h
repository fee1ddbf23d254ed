// The counters of the inventory tasks, in the metric group "tasks",
// registered once when the program starts. Safe from any thread.
#pragma once

#include "base/metrics/counter.h"

namespace corvanesync::inventory {

// Every update message published, full list or ping.
metrics::Counter& SendInventoryUpdatesCounter();  // send_inventory_updates
// Every complete message of the expected version received, pings included.
metrics::Counter& ReceiveInventoryUpdatesCounter();             // receive_inventory_updates
metrics::Counter& ReceiveInventoryUpdatesProcessedCounter();    // receive_inventory_updates_processed
metrics::Counter& ReceiveInventoryUpdatesUnprocessedCounter();  // receive_inventory_updates_unprocessed
// Collections created wanting more copies than there are DB servers.
metrics::Counter& ReplicationFactorTooHighCounter();  // replication_factor_too_high
// Collections created with a single copy.
metrics::Counter& ReplicationFactor1Counter();  // replication_factor_1

}  // namespace corvanesync::inventory
