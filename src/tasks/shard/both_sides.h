#pragma once

// What the sending and the receiving side of a shard task both use.
#include <chrono>

#include "base/runtime/clock.h"

namespace corvanesync::shard {

// The receiving side's states: its machine runs through them and its pings
// report them to the sender.
inline constexpr int receiveStateStart = 0;
inline constexpr int receiveStateWaitForKeysChunks = 1;
inline constexpr int receiveStateReceivedKeysChunks = 2;
inline constexpr int receiveStateWaitForPendingActions = 3;
inline constexpr int receiveStateWaitForDocumentUpdates = 4;
inline constexpr int receiveStateCancelTask = 99;
inline constexpr int receiveStateFailed = 9999;

// Time to live of the replication batch.
inline constexpr Duration batchTTL = std::chrono::seconds(300);

}  // namespace corvanesync::shard
