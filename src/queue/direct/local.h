// The local direct queue: an in-memory message queue inside one process.
// A worker's tasks publish into it; the worker's REST operations hand its
// messages to the peer tasks and take their commits. Topics come into being
// with their first message; a message stays until a commit of its offset
// (or a later one) or until its topic is flushed or removed. All topics of
// one queue share one memory budget derived from the machine's physical
// memory. Nothing is persisted.
//
// Messages are never copied: a publication keeps the bytes it is handed and
// a fetch answers with the same bytes (json::RawMessage shares them).
//
// Thread safety: every call is safe from any thread. Clean-ups and the
// creation of a topic hold the queue's write lock; publications into
// existing topics, fetches, commits and CanTakeMoreData hold its read lock
// and run side by side, each topic guarded by a lock of its own (so the
// publications into one topic run one after another). The budget is one
// atomic counter. A fetch waits for messages without holding any lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/mqueue.h"
#include "syncapi/direct_mq.h"

namespace corvanesync::direct {

// The largest message Publish accepts.
inline constexpr int64_t directMaxMessageSize = 50'000'000;
// A topic holding this many bytes or more should take no more data; a
// refused publication that would take its topic above it flushes the topic.
inline constexpr int64_t directMQTopicHighWaterMark = 33'554'432;
// One fetch answers with messages only while the ones before them sum to
// less than this, so an answer stays bounded.
inline constexpr int64_t directCutOffSizeForMessageDelivery = 16'777'216;
inline constexpr uint64_t minMinimumUsageAllowed = 33'554'432;
// Subtracted from the physical memory before the percentage is taken.
inline constexpr uint64_t sysUsageReduction = 2'097'152;

// Errors of the direct queue, compared by identity (errors::IsSentinel).
const Error& DirectMQOffsetOutOfRangeError();  // "Offset out of range"
const Error& NoSuchChannelError();             // "no such channel"
const Error& NotImplementedError();            // "not implemented"

struct MemoryConfig {
  uint64_t MinimumUsageAllowed = 0;  // bytes
  int UsagePercentage = 0;           // of the physical memory

  // "MinimumUsageAllowed has to be >= 33554432", then "UsagePercentage
  // must be in [0..100] range".
  Status Validate() const;
};

// The budget a configuration gives on a machine with `totalMemory` bytes:
// the percentage of (memory - 2 MiB), or MinimumUsageAllowed on a machine
// of 2 MiB or less. The minimum is not a lower bound of the percentage.
int64_t MemoryBudget(const MemoryConfig& config, uint64_t totalMemory);

// The local queue as the worker and the master use it.
class DirectLocalMQ : public queue::MessageQueue {
 public:
  // Removes the named topics that exist, releasing their memory and waking
  // their fetchers with NoSuchChannelError; returns how many were removed.
  virtual std::size_t CleanupTopics(std::span<const std::string> topics) = 0;

  // Removes the pending message at `offset` and every one before it. An
  // unknown topic fails with NoSuchChannelError; an offset that is not
  // pending with DirectMQOffsetOutOfRangeError, changing nothing.
  virtual Status CommitDirectMQMessage(const Context& ctx, std::string_view topic, int64_t offset) = 0;

  // The topic's pending messages from the oldest, cut at 16 MiB (the first
  // one always included); fetching removes nothing. When there are none,
  // waits up to `timeout` for a publication: then an empty list, or
  // NoSuchChannelError when the topic did not exist all that time or was
  // removed meanwhile. When `ctx` ends first its error is returned.
  virtual Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, std::string_view topic,
                                                                            Duration timeout) = 0;

  // Whether the topic exists and holds less than 32 MiB.
  virtual bool CanTakeMoreData(std::string_view topic) = 0;
};

// Where the budget's physical memory figure comes from.
using MemoryInfoFunc = std::function<Result<uint64_t>()>;

// A new, empty queue. A configuration that does not validate fails with
// "newMemoryManager failed: Validate failed: ..."; a failed memory query
// with "newMemoryManager failed: GetMemoryInfo failed: ...". Fetch
// time-outs are measured on `clock`.
Result<std::shared_ptr<DirectLocalMQ>> NewDirectMessageQueueLocal(const MemoryConfig& config,
                                                                  logging::Service& logService,
                                                                  Clock& clock = RealClock(),
                                                                  MemoryInfoFunc memoryInfo = nullptr);

}  // namespace corvanesync::direct
