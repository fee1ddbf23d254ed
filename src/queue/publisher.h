// The publisher through which a task sends its messages into one topic of
// its worker's local queue: it numbers every envelope it publishes, splits
// large data messages into pieces that the queue accepts, and waits while
// the queue's memory is full.
//
// Every published envelope carries the publisher's counter, which starts at
// 1 and advances only on success: the pieces of one split message carry
// consecutive counters, and a message published again after a failure
// keeps the counter it had. Publications of one publisher run strictly one
// after another (the pieces of two messages never interleave); all calls
// are safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/message.h"
#include "queue/mqueue.h"
#include "queue/publisher_log.h"

namespace corvanesync::queue {

class Publisher {
 public:
  // Use NewPublisher.
  Publisher(std::shared_ptr<queue::MessageQueue> mq, std::string topic, std::shared_ptr<PublisherLog> log,
            Clock& clock);

  const std::string& Topic() const { return topic_; }

  // Whether the topic should take more data now; false before the first
  // publication (there is no connection yet).
  bool CanTakeMoreData();

  // Drops the connection; a later publication connects again.
  void Close();

  // One attempt: connects when needed and publishes every piece of the
  // message. A piece the queue refuses as too large is rebuilt four fifths
  // the size. Fails with "failed to serialize message" (permanent) when a
  // piece cannot be built, and with "failed to publish message, closed MQ
  // connection" around the queue's error otherwise, after dropping the
  // connection.
  Status PublishMessage(queue::Messenger& message);

  // PublishMessage, retried while the queue's memory is full: after 500 ms,
  // then 1.5 times longer each time up to 5 s, for at most PublishTimeout
  // (then "publish message timeout 5m0s: <context error>" around the last
  // error). Any other error, "topic is full" included, returns at once.
  // Blocks in the waits between attempts; ends early when `ctx` ends.
  Status PublishWithRetryMessage(const Context& ctx, queue::Messenger& message);

  // When an envelope was last published; the zero time before the first.
  WallTime TimeOfLastPublish() const;

 private:
  Status publishMessage(queue::Messenger& message);  // called with connMutex_ held

  mutable std::shared_mutex infoMutex_;
  std::mutex connMutex_;
  const std::shared_ptr<PublisherLog> messageTracker_;
  const std::shared_ptr<queue::MessageQueue> mq_;
  const std::string topic_;
  Clock& clock_;
  std::shared_ptr<queue::MessageQueueConnection> conn_;  // guarded by connMutex_
  int64_t messageCounter_ = 1;                           // guarded by connMutex_
  WallTime lastMessage_{};                               // guarded by infoMutex_
};

// Fails with "topic cannot be empty" or "mq cannot be nil". Times (the last
// publication, the retry waits) are read from `clock`.
Result<std::unique_ptr<Publisher>> NewPublisher(std::shared_ptr<queue::MessageQueue> mq, std::string topic,
                                                std::shared_ptr<PublisherLog> log, Clock& clock = RealClock());

}  // namespace corvanesync::queue
