/*
 * Keeps published messages in per-topic queues until they are committed, flushed or removed, and
 * charges their bytes to one shared budget. A publication finds or creates its topic, reserves its
 * size, appends the message under the next offset and wakes waiting fetches; a commit pops from
 * the front and gives the bytes back. Connections forward to the queue they share. Where both
 * locks are needed, the queue's is taken before the topic's; a change has to keep that order, as
 * the reverse could deadlock.
 */
#include "queue/direct/local.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/metrics/register.h"
#include "base/sysinfo/memory.h"
#include "base/trigger/trigger.h"

namespace corvanesync::direct {

namespace {

const std::shared_ptr<metrics::Gauge> topicsGauge =
    metrics::MustRegisterGauge("mq", "direct_local_topics", "Number of topics in local direct MQ");
const std::shared_ptr<metrics::Gauge> globalMaxUsageGauge = metrics::MustRegisterGauge(
    "mq", "direct_global_max_usage", "Maximum allowed amount of memory used by direct MQ buffers");
const std::shared_ptr<metrics::Gauge> globalUsageGauge =
    metrics::MustRegisterGauge("mq", "direct_global_usage", "Amount of memory currently used by direct MQ buffers");

constexpr std::string_view kMQType = "direct";

// Counts the bytes held by the topics of one queue. Bytes taken have to be released in the same
// number once their messages go, or the usable budget shrinks for good.
class memoryManager {
 public:
  explicit memoryManager(int64_t budget) : globalMaxUsage_(budget) {
    globalMaxUsageGauge->Set(static_cast<double>(budget));
  }

  // Takes n bytes of the budget when they fit (up to the budget exactly).
  bool AddGlobalUsageInAdvance(int64_t n) {
    // Adding before comparing makes the reservation one atomic step, so two publications in
    // different topics cannot both get the last free bytes. With a budget of 100 and 90 in use, n
    // = 10 gives 100 and is granted; n = 20 gives 110, is refused, and the subtraction takes its
    // 20 back.
    int64_t usage = globalUsage_.fetch_add(n) + n;
    const bool granted = usage <= globalMaxUsage_;
    if (!granted) usage = globalUsage_.fetch_sub(n) - n;
    globalUsageGauge->Set(static_cast<double>(usage));
    return granted;
  }

  void Release(int64_t n) {
    const int64_t usage = globalUsage_.fetch_sub(n) - n;
    globalUsageGauge->Set(static_cast<double>(usage));
  }

 private:
  const int64_t globalMaxUsage_;
  std::atomic<int64_t> globalUsage_{0};
};

// Offsets of the pending messages are consecutive: a number is used up only by a stored message,
// and messages leave from the front or all at once. Commits rely on this to turn an offset into an
// index. bytesInUse is the summed size of the pending messages, the topic's share of the budget.
struct directMQTopic {
  std::shared_mutex mutex;
  int64_t nextOffset = 0;                         // guarded by mutex
  std::deque<syncapi::DirectMQMessage> messages;  // guarded by mutex
  int64_t bytesInUse = 0;                         // guarded by mutex
  trigger::Trigger onMessagePublished;
  // Signalled when the topic is taken out of the map, so a fetch still holding the pointer learns
  // that no further message will arrive in it.
  Event onTopicRemoved;

  // The pending messages from the oldest while the ones before each sum to
  // less than the cut; shares their bytes.
  std::vector<syncapi::DirectMQMessage> Pending() {
    std::shared_lock lock(mutex);
    std::vector<syncapi::DirectMQMessage> out;
    int64_t sum = 0;
    for (const syncapi::DirectMQMessage& m : messages) {
      // Checked before the message is added, so the one that crosses the cut still goes. With
      // three messages of 10,000,000 bytes the sum is 0, 10,000,000 and then 20,000,000: two are
      // returned, the third is left for a later fetch.
      if (sum >= directCutOffSizeForMessageDelivery) break;
      out.push_back(m);
      sum += static_cast<int64_t>(m.Message.size());
    }
    return out;
  }
};

class directMQLocal;

class directMQLocalConnection final : public queue::MessageQueueConnection {
 public:
  explicit directMQLocalConnection(std::shared_ptr<directMQLocal> mq) : mq_(std::move(mq)) {}

  bool CanTakeMoreData(std::string_view topic) override;
  void Close() override {}
  Status CreateTopic(const Context&, std::string_view) override {
    queue::CreateTopicCounter().WithLabelValues("success", "", kMQType).Inc();
    return Ok();
  }
  Status DeleteTopics(std::span<const std::string> topics) override;
  uint64_t GetMaxMessageSize() const override { return directMaxMessageSize; }
  Status Publish(std::string_view topic, json::RawMessage message) override;
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view, std::string_view,
                                                                     std::string_view, uint64_t) override {
    return Fail(errors::WithStack(NotImplementedError()));
  }

 private:
  const std::shared_ptr<directMQLocal> mq_;
};

class directMQLocal final : public DirectLocalMQ, public std::enable_shared_from_this<directMQLocal> {
 public:
  directMQLocal(logging::Logger log, int64_t budget, Clock& clock)
      : log_(std::move(log)),
        memory_(budget),
        clock_(clock),
        published_(queue::PublishedCounter().WithLabelValues("success", "", kMQType)),
        tooLarge_(queue::PublishedCounter().WithLabelValues("failure", "too-large", kMQType)) {}

  std::shared_ptr<queue::MessageQueueConnection> Connect() override {
    log_.Debug().Msg("Connect");
    // shared_from_this needs the queue to be owned by a shared_ptr, which the factory's
    // make_shared provides; the connection then keeps the queue alive.
    return std::make_shared<directMQLocalConnection>(shared_from_this());
  }

  Status RenewTokens(const Context&) override { return Ok(); }

  bool CanTakeMoreData(std::string_view topic) override {
    std::shared_lock lock(mutex_);
    const auto it = topics_.find(topic);
    if (it == topics_.end()) return false;
    std::shared_lock topicLock(it->second->mutex);
    return it->second->bytesInUse < directMQTopicHighWaterMark;
  }

  Status Publish(std::string_view name, json::RawMessage message) {
    const auto size = static_cast<int64_t>(message.size());
    // Refused before the lookup, so an oversized message neither creates a topic nor touches the
    // budget.
    if (size > directMaxMessageSize) {
      tooLarge_.Inc();
      return Fail(errors::WithStack(queue::MessageTooLargeError()));
    }
    // Ends at the first pass that finds the topic. A clean-up may remove it between Create and the
    // next lookup, hence a loop and not a single retry. The message is moved only on the returning
    // path, so it is intact for another pass.
    for (;;) {
      {
        // Publications into existing topics run side by side: each holds
        // its topic's lock, and the shared queue lock keeps a clean-up from
        // removing the topic under it.
        std::shared_lock lock(mutex_);
        if (const auto it = topics_.find(name); it != topics_.end())
          return PublishTo(*it->second, name, std::move(message));
      }
      // The shared lock has to be released by now, because Create takes the same mutex
      // exclusively. The topic exists before the budget is asked, so a refused first message
      // leaves an empty topic.
      Create(name);
    }
  }

  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, std::string_view name,
                                                                    Duration timeout) override {
    // The shared_ptr keeps the topic alive without the map lock, even if a clean-up removes it
    // during the wait.
    std::shared_ptr<directMQTopic> topic = Find(name);
    if (topic) {
      if (auto pending = topic->Pending(); !pending.empty()) return pending;
    }
    // Made once, outside the loop, so that waiting for the topic and then for a message draws on
    // the same time-out.
    trigger::Expiry expiry(timeout, clock_);
    // Each pass takes the wake-up event before it looks, so a publication
    // or creation between the look and the wait is never missed.
    for (;;) {
      if (!topic) {
        const Event created = onTopicCreated_.Done();
        topic = Find(name);
        if (!topic) {
          // The result is the index of the event that fired, negative on time-out. onTopicCreated_
          // fires for any new topic, so the name is looked up again.
          const int fired = expiry.Wait({ctx.Done(), created});
          if (fired == 0) return Fail(ctx.Err());
          if (fired < 0) return Fail(errors::WithStack(NoSuchChannelError()));
          continue;
        }
      }
      const Event published = topic->onMessagePublished.Done();
      if (auto pending = topic->Pending(); !pending.empty()) return pending;
      switch (expiry.Wait({ctx.Done(), topic->onTopicRemoved, published})) {
        case 0:
          return Fail(ctx.Err());
        case 1:
          return Fail(errors::WithStack(NoSuchChannelError()));
        case -1:
          return std::vector<syncapi::DirectMQMessage>{};
        // A publication: look again instead of assuming a message is there, since another caller
        // may already have committed it.
        default:
          break;
      }
    }
  }

  Status CommitDirectMQMessage(const Context&, std::string_view name, int64_t offset) override {
    std::shared_lock lock(mutex_);
    const auto it = topics_.find(name);
    if (it == topics_.end()) return Fail(errors::WithStack(NoSuchChannelError()));
    directMQTopic& topic = *it->second;
    std::unique_lock topicLock(topic.mutex);
    if (topic.messages.empty() || offset < topic.messages.front().Offset || offset > topic.messages.back().Offset) {
      return Fail(errors::WithStack(DirectMQOffsetOutOfRangeError()));
    }
    int64_t freed = 0;
    // Offset to index, plus one for the exclusive end: with 5, 6 and 7 pending, a commit of 6
    // gives 6 - 5 + 1 = 2, so 5 and 6 are erased.
    const auto end = topic.messages.begin() + (offset - topic.messages.front().Offset) + 1;
    for (auto m = topic.messages.begin(); m != end; ++m) freed += static_cast<int64_t>(m->Message.size());
    topic.messages.erase(topic.messages.begin(), end);
    topic.bytesInUse -= freed;
    memory_.Release(freed);
    return Ok();
  }

  std::size_t CleanupTopics(std::span<const std::string> names) override {
    std::unique_lock lock(mutex_);
    std::size_t removed = 0;
    for (const std::string& name : names) {
      const auto it = topics_.find(name);
      // Also passes over a name given twice, which is then counted once.
      if (it == topics_.end()) continue;
      std::shared_ptr<directMQTopic> topic = std::move(it->second);
      topics_.erase(it);
      topic->onTopicRemoved.Signal();
      // Declared after `topic`, so the mutex is unlocked before the last reference can go and
      // destroy it.
      std::unique_lock topicLock(topic->mutex);
      memory_.Release(topic->bytesInUse);
      ++removed;
    }
    queue::DeleteTopicsCounter().WithLabelValues("success", "", kMQType).Add(removed);
    topicsGauge->Set(static_cast<double>(topics_.size()));
    return removed;
  }

 private:
  std::shared_ptr<directMQTopic> Find(std::string_view name) {
    std::shared_lock lock(mutex_);
    const auto it = topics_.find(name);
    return it == topics_.end() ? nullptr : it->second;
  }

  // Called with mutex_ held (shared).
  Status PublishTo(directMQTopic& topic, std::string_view name, json::RawMessage message) {
    const auto size = static_cast<int64_t>(message.size());
    std::unique_lock topicLock(topic.mutex);
    if (memory_.AddGlobalUsageInAdvance(size)) {
      topic.messages.push_back({.Offset = topic.nextOffset++, .Message = std::move(message)});
      topic.bytesInUse += size;
      // Unlocked before the trigger fires, so a woken fetch does not run straight into this lock.
      topicLock.unlock();
      published_.Inc();
      topic.onMessagePublished.Fire();
      return Ok();
    }
    queue::MemoryThresholdExceededCounter().Inc();
    // A topic still below its high-water mark waits for its reader to make
    // room; one that would rise above it has a reader that is not keeping
    // up, and its backlog is dropped so the other topics can go on.
    if (topic.bytesInUse + size <= directMQTopicHighWaterMark) {
      return Fail(errors::WithStack(queue::MemoryFullError()));
    }
    log_.Warn()
        .Str("topic", name)
        .Int("message-size", size)
        .Int("bytes-in-use", topic.bytesInUse)
        .Msg("Cannot publish message because allowed maximum memory will be exceeded. Flushing topic");
    // The refused message is not stored after the flush either. nextOffset stays as it is, so a
    // late commit of a flushed offset cannot hit a newer message.
    memory_.Release(topic.bytesInUse);
    topic.messages.clear();
    topic.bytesInUse = 0;
    return Fail(errors::WithStack(queue::TopicFullError()));
  }

  void Create(std::string_view name) {
    std::unique_lock lock(mutex_);
    if (topics_.contains(name)) return;  // another publication made it first
    topics_.emplace(std::string(name), std::make_shared<directMQTopic>());
    topicsGauge->Set(static_cast<double>(topics_.size()));
    log_.Info().Str("topic", name).Msg("topic has been created");
    onTopicCreated_.Fire();
  }

  const logging::Logger log_;
  memoryManager memory_;
  Clock& clock_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<directMQTopic>, std::less<>> topics_;  // guarded by mutex_
  trigger::Trigger onTopicCreated_;
  metrics::Counter& published_;
  metrics::Counter& tooLarge_;
};

bool directMQLocalConnection::CanTakeMoreData(std::string_view topic) { return mq_->CanTakeMoreData(topic); }

Status directMQLocalConnection::DeleteTopics(std::span<const std::string> topics) {
  mq_->CleanupTopics(topics);
  return Ok();
}

Status directMQLocalConnection::Publish(std::string_view topic, json::RawMessage message) {
  return mq_->Publish(topic, std::move(message));
}

}  // namespace

const Error& DirectMQOffsetOutOfRangeError() {
  static const Error e = errors::New("Offset out of range");
  return e;
}
const Error& NoSuchChannelError() {
  static const Error e = errors::New("no such channel");
  return e;
}
const Error& NotImplementedError() {
  static const Error e = errors::New("not implemented");
  return e;
}

Status MemoryConfig::Validate() const {
  if (MinimumUsageAllowed < minMinimumUsageAllowed) {
    return Fail(errors::Newf("MinimumUsageAllowed has to be >= {}", minMinimumUsageAllowed));
  }
  if (UsagePercentage < 0 || UsagePercentage > 100) {
    return Fail(errors::New("UsagePercentage must be in [0..100] range"));
  }
  return Ok();
}

int64_t MemoryBudget(const MemoryConfig& config, uint64_t totalMemory) {
  if (totalMemory > sysUsageReduction) {
    // Dividing first keeps the product no larger than the memory figure and drops the remainder: 2
    // MiB + 100 bytes at 25 percent gives 100 / 100 * 25 = 25 bytes. The configuration has to be
    // validated before, as a negative percentage would become a huge unsigned number.
    return static_cast<int64_t>(static_cast<uint64_t>(config.UsagePercentage) *
                                ((totalMemory - sysUsageReduction) / 100));
  }
  return static_cast<int64_t>(config.MinimumUsageAllowed);
}

Result<std::shared_ptr<DirectLocalMQ>> NewDirectMessageQueueLocal(const MemoryConfig& config,
                                                                  logging::Service& logService, Clock& clock,
                                                                  MemoryInfoFunc memoryInfo) {
  logging::Logger log = logService.MustGetLogger("mq.direct.local");
  log.Debug().Msg("Created local direct MQ");
  // The lambda lets both failures return early and share the outer prefix. Validation runs first,
  // so a bad configuration is reported without querying the memory.
  auto budget = [&]() -> Result<int64_t> {
    CS_CHECK_WRAP(config.Validate(), "Validate failed");
    uint64_t total = CS_TRY_WRAP(memoryInfo ? memoryInfo() : sysinfo::GetMemoryInfo(), "GetMemoryInfo failed");
    return MemoryBudget(config, total);
  }();
  if (!budget) return Fail(errors::Wrap(budget.error(), "newMemoryManager failed"));
  return std::make_shared<directMQLocal>(std::move(log), *budget, clock);
}

}  // namespace corvanesync::direct
