/*
 * Holds the process-wide objects that queue implementations share: the errors they report and the
 * counters they update. Each error accessor returns one object for the life of the process, which
 * is what makes comparison by identity work. The counters are registered while the program's
 * static objects are initialized, and their accessors only dereference the stored pointers, so
 * they must not be called before that has happened.
 */
#include "queue/mqueue.h"

#include "base/metrics/register.h"

namespace corvanesync::queue {

namespace {

// The names give the order of label values, and their number must match the 3 in CounterVec<3>.
constexpr std::string_view kLabels[] = {"result", "detail", "mqtype"};

const std::shared_ptr<metrics::CounterVec<3>> published =
    metrics::MustRegisterCounterVec("mq", "published", "Number of messages that have been published", kLabels);
const std::shared_ptr<metrics::Counter> memoryThresholdExceeded = metrics::MustRegisterCounter(
    "mq", "memory_threshold_exceeded",
    "Number of messages that can not be published to the queue because it exceeds allowed memory threshold");
const std::shared_ptr<metrics::CounterVec<3>> createTopic =
    metrics::MustRegisterCounterVec("mq_topic", "create", "Number of create topic operations", kLabels);
const std::shared_ptr<metrics::CounterVec<3>> deleteTopics =
    metrics::MustRegisterCounterVec("mq_topics", "delete", "Number of delete topics operations", kLabels);

}  // namespace

const Error& ConnectionClosedError() {
  // Built on the first call, which the language makes safe across threads.
  static const Error e = errors::New("connection closed");
  return e;
}
const Error& SubscriptionClosedError() {
  static const Error e = errors::New("subscription closed");
  return e;
}
const Error& MessageTooLargeError() {
  static const Error e = errors::New("message is too large");
  return e;
}
const Error& TopicFullError() {
  static const Error e = errors::New("topic is full");
  return e;
}
const Error& MemoryFullError() {
  static const Error e = errors::New("memory is full");
  return e;
}

metrics::CounterVec<3>& PublishedCounter() { return *published; }
metrics::Counter& MemoryThresholdExceededCounter() { return *memoryThresholdExceeded; }
metrics::CounterVec<3>& CreateTopicCounter() { return *createTopic; }
metrics::CounterVec<3>& DeleteTopicsCounter() { return *deleteTopics; }

}  // namespace corvanesync::queue
