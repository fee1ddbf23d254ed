// The counters of the shard tasks, registered once in the process-wide
// registry when the program starts (components "tasks_receive_shard" and
// "tasks_send_shard"). Counters are safe to increment from any thread.
#pragma once

#include "base/metrics/counter.h"
#include "base/metrics/vec.h"

namespace corvanesync::shard {

// Receive side.
metrics::Counter& restoredDocsCounter();                // restored_documents
metrics::Counter& removedDocsCounter();                 // removed_documents
metrics::CounterVec<1>& truncatedCollectionsCounter();  // truncated_collections, label "reason"
metrics::Counter& dataMsgDuplicateCounter();            // duplicate_data_messages
metrics::Counter& dataMsgFutureCounter();               // future_data_messages
metrics::Counter& receiveShardOutOfSyncCounter();       // out_of_sync

// Send side.
metrics::Counter& controlMsgDuplicateCounter();  // duplicate_control_messages
metrics::Counter& controlMsgFutureCounter();     // future_control_messages
metrics::Counter& sendShardOutOfSyncCounter();   // out_of_sync
metrics::Counter& topicFullCounter();            // topic_full

}  // namespace corvanesync::shard
