/*
 * Creates the six counters while static objects are initialised and hands them out by reference.
 * Each file-local shared pointer holds one registered counter, and each accessor dereferences its
 * own pointer, so callers need neither the metric names nor the registry.
 */
#include "tasks/inventory/counters.h"

#include <memory>

#include "base/metrics/register.h"

namespace corvanesync::inventory {

namespace {

constexpr std::string_view kGroup = "tasks";

// The pointers are const and never reseated, so a reference taken from an accessor stays valid
// until static objects are destroyed at exit.
const std::shared_ptr<metrics::Counter> sendUpdates =
    metrics::MustRegisterCounter(kGroup, "send_inventory_updates", "Number of inventory updates sent");
const std::shared_ptr<metrics::Counter> receiveUpdates =
    metrics::MustRegisterCounter(kGroup, "receive_inventory_updates", "Number of inventory updates received");
const std::shared_ptr<metrics::Counter> receiveProcessed = metrics::MustRegisterCounter(
    kGroup, "receive_inventory_updates_processed", "Number of inventory updates processed");
const std::shared_ptr<metrics::Counter> receiveUnprocessed = metrics::MustRegisterCounter(
    kGroup, "receive_inventory_updates_unprocessed", "Number of inventory updates unprocessed due to error");
const std::shared_ptr<metrics::Counter> replicationFactorTooHigh = metrics::MustRegisterCounter(
    kGroup, "replication_factor_too_high",
    "Number of times a collection is created that wants a larger replication factor than there are dbservers in "
    "the cluster");
const std::shared_ptr<metrics::Counter> replicationFactor1 = metrics::MustRegisterCounter(
    kGroup, "replication_factor_1", "Number of times a collection is created that wants a replication factor of 1");

}  // namespace

// Don't call these accessors from another file's static initialiser: the order across files is
// unspecified, and the pointer may still be null.
metrics::Counter& SendInventoryUpdatesCounter() { return *sendUpdates; }
metrics::Counter& ReceiveInventoryUpdatesCounter() { return *receiveUpdates; }
metrics::Counter& ReceiveInventoryUpdatesProcessedCounter() { return *receiveProcessed; }
metrics::Counter& ReceiveInventoryUpdatesUnprocessedCounter() { return *receiveUnprocessed; }
metrics::Counter& ReplicationFactorTooHighCounter() { return *replicationFactorTooHigh; }
metrics::Counter& ReplicationFactor1Counter() { return *replicationFactor1; }

}  // namespace corvanesync::inventory
