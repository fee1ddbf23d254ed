// What every message queue offers the synchronization tasks: a queue to
// connect to, connections that publish into topics and subscribe to them,
// and subscriptions that hand out messages in publication order.
//
// Messages are raw JSON envelopes (queue/message.h) carried as
// json::RawMessage: publishing hands the bytes over and fetching hands the
// same bytes out, so a queue never copies a message.
//
// Failures are compared by identity with the shared errors below
// (errors::IsSentinel), whatever wraps them. Queues, connections and
// subscriptions are safe to use from several threads at once unless an
// implementation says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/metrics/counter.h"
#include "base/metrics/vec.h"
#include "base/runtime/context.h"
#include "json/raw_message.h"

namespace corvanesync::queue {

// The total time PublishWithRetryMessage keeps trying.
inline constexpr Duration PublishTimeout = std::chrono::seconds(300);

// The shared errors.
const Error& ConnectionClosedError();    // "connection closed"
const Error& SubscriptionClosedError();  // "subscription closed"
const Error& MessageTooLargeError();     // "message is too large"
const Error& TopicFullError();           // "topic is full"
const Error& MemoryFullError();          // "memory is full"

class MessageQueueSubscription {
 public:
  virtual ~MessageQueueSubscription() = default;
  virtual Status Close() = 0;

  // Acknowledges the message it came with and every earlier one.
  using CommitFunc = std::function<Status(const Context&)>;
  struct Message {
    json::RawMessage bytes;
    CommitFunc commit;
  };
  // The next message in publication order; blocks until there is one or
  // `ctx` ends.
  virtual Result<Message> Next(const Context& ctx) = 0;
};

class MessageQueueConnection {
 public:
  virtual ~MessageQueueConnection() = default;
  // Whether the topic should receive more data now.
  virtual bool CanTakeMoreData(std::string_view topic) = 0;
  virtual void Close() = 0;
  virtual Status CreateTopic(const Context& ctx, std::string_view topic) = 0;
  virtual Status DeleteTopics(std::span<const std::string> topics) = 0;
  // The largest message Publish accepts, in bytes.
  virtual uint64_t GetMaxMessageSize() const = 0;
  // Appends one message to the topic, taking the bytes over.
  virtual Status Publish(std::string_view topic, json::RawMessage message) = 0;
  // Database, collection and shard index name the shard task that owns the
  // topic; empty and 0 for topics of no shard (the inventory topic).
  virtual Result<std::unique_ptr<MessageQueueSubscription>> Subscribe(const Context& ctx, std::string_view topic,
                                                                      std::string_view database,
                                                                      std::string_view collection,
                                                                      uint64_t shardIndex) = 0;
};

class MessageQueue {
 public:
  virtual ~MessageQueue() = default;
  virtual std::shared_ptr<MessageQueueConnection> Connect() = 0;
  // Renews the credentials the queue uses to reach remote topics.
  virtual Status RenewTokens(const Context& ctx) = 0;
};

// The queue metrics, registered in the process-wide registry at start-up.
// Labels: result ("success" or "failure"), detail ("" or "too-large") and
// mqtype ("direct").
metrics::CounterVec<3>& PublishedCounter();          // mq_published
metrics::Counter& MemoryThresholdExceededCounter();  // mq_memory_threshold_exceeded
metrics::CounterVec<3>& CreateTopicCounter();        // mq_topic_create
metrics::CounterVec<3>& DeleteTopicsCounter();       // mq_topics_delete

}  // namespace corvanesync::queue
