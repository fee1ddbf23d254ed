/*
 * Creates the shard tasks' counters while the program's static objects are initialised and hands
 * them out through accessor functions. Each counter is held by a constant shared pointer private
 * to this source file, so callers reach it only as a reference. The accessors dereference these
 * pointers without a check, so they must not be called from another source file's static
 * initialiser, which may run first.
 */
#include "tasks/shard/counters.h"

#include <memory>
#include <string_view>

#include "base/metrics/register.h"

namespace corvanesync::shard {

namespace {

// The component becomes part of the full metric name, which lets both sides register an
// "out_of_sync" counter: corvanesync_tasks_receive_shard_out_of_sync and
// corvanesync_tasks_send_shard_out_of_sync.
constexpr std::string_view kReceive = "tasks_receive_shard";
constexpr std::string_view kSend = "tasks_send_shard";
// The array has one entry to match CounterVec<1>; a further label would change that type, the
// accessor and the WithLabelValues calls.
constexpr std::string_view kReasonLabel[] = {"reason"};

const std::shared_ptr<metrics::Counter> restoredDocs =
    metrics::MustRegisterCounter(kReceive, "restored_documents", "Number of restored documents");
const std::shared_ptr<metrics::Counter> removedDocs =
    metrics::MustRegisterCounter(kReceive, "removed_documents", "Number of removed documents");
// The one counter here split by a label: callers pick the reason with WithLabelValues before they
// count.
const std::shared_ptr<metrics::CounterVec<1>> truncatedCollections =
    metrics::MustRegisterCounterVec(kReceive, "truncated_collections", "Number of truncated collections", kReasonLabel);
const std::shared_ptr<metrics::Counter> dataMsgDuplicate = metrics::MustRegisterCounter(
    kReceive, "duplicate_data_messages",
    "Number of received duplicate data messages. Values > 0 indicate failovers in message queue, which is not "
    "harmful.");
const std::shared_ptr<metrics::Counter> dataMsgFuture = metrics::MustRegisterCounter(
    kReceive, "future_data_messages",
    "Number of received data messages with future counter value. Values > 0 indicate a gap in message queue "
    "messages. This will restart the synchronization process.");
const std::shared_ptr<metrics::Counter> receiveShardOutOfSync = metrics::MustRegisterCounter(
    kReceive, "out_of_sync", "Number of times a receive-shard state machine gets out of sync");
// Control messages travel from receiver to sender, so their duplicates and gaps are counted under
// the send component, while those of data messages are counted under the receive component.
const std::shared_ptr<metrics::Counter> controlMsgDuplicate = metrics::MustRegisterCounter(
    kSend, "duplicate_control_messages",
    "Number of received duplicate control messages. Values > 0 indicate failovers in message queue, which is not "
    "harmful.");
const std::shared_ptr<metrics::Counter> controlMsgFuture = metrics::MustRegisterCounter(
    kSend, "future_control_messages",
    "Number of received control messages with future counter value. This will restart the synchronization "
    "process.");
const std::shared_ptr<metrics::Counter> sendShardOutOfSync =
    metrics::MustRegisterCounter(kSend, "out_of_sync", "Number of times a send-shard state machine gets out of sync");
const std::shared_ptr<metrics::Counter> topicFull =
    metrics::MustRegisterCounter(kSend, "topic_full", "Number of times a message queue topic was full.");

}  // namespace

// Returning a reference means an increment lands on the registered counter itself, not on a copy.
metrics::Counter& restoredDocsCounter() { return *restoredDocs; }
metrics::Counter& removedDocsCounter() { return *removedDocs; }
metrics::CounterVec<1>& truncatedCollectionsCounter() { return *truncatedCollections; }
metrics::Counter& dataMsgDuplicateCounter() { return *dataMsgDuplicate; }
metrics::Counter& dataMsgFutureCounter() { return *dataMsgFuture; }
metrics::Counter& receiveShardOutOfSyncCounter() { return *receiveShardOutOfSync; }
metrics::Counter& controlMsgDuplicateCounter() { return *controlMsgDuplicate; }
metrics::Counter& controlMsgFutureCounter() { return *controlMsgFuture; }
metrics::Counter& sendShardOutOfSyncCounter() { return *sendShardOutOfSync; }
metrics::Counter& topicFullCounter() { return *topicFull; }

}  // namespace corvanesync::shard
