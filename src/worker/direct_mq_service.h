// The worker's direct-queue service: it serves the topics of the worker's
// local direct queue to readers elsewhere. Readers reach it through a
// master, which hands this worker a topic token first (SetDirectMQTopicToken)
// and then passes on the readers' fetches and commits with that token as
// their bearer token; the worker's HTTP server admits them only when
// IsDirectMQTokenValid says so.
//
// Errors: a fetch of a topic that did not appear within the fetch time-out
// is the 404 status error "channel not found: not found"; a queue that is
// not a direct local queue the 400 "MQ is not direct: bad request"; the
// local queue's errors ("no such channel", "Offset out of range") pass
// through and answer 500.
//
// Thread-safe once initialized: Initialize runs before the worker serves
// requests; a waiting fetch holds no lock of this service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/mqueue.h"
#include "syncapi/direct_mq.h"
#include "worker/direct_mq_tokens.h"

namespace corvanesync::syncworker {

// The worker's local queue, or why it has none yet.
using LocalMQGetter = std::function<Result<std::shared_ptr<queue::MessageQueue>>()>;

class directMQService {
 public:
  explicit directMQService(Clock& clock = RealClock()) : tokenList_(clock) {}

  // Called once, before any other call.
  void Initialize(logging::Service& logService, LocalMQGetter getLocalMQ, Duration fetchMessagesTimeout);

  // Makes `token` the topic's token for `ttl`, replacing any earlier one.
  void SetDirectMQTopicToken(std::string_view topic, std::string token, Duration ttl);

  // The topic's pending messages; when there are none, waits up to the
  // fetch time-out for some (then answers an empty list). A context
  // without a deadline gets one: the larger of the fetch time-out and
  // 120 s.
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& topic);

  // Removes the message at `offset` and every earlier one of the topic.
  Status CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset);

  bool IsDirectMQTokenValid(std::string_view topic, std::string_view token);

 private:
  logging::Logger log_;
  LocalMQGetter getLocalMQ_;
  Duration fetchMessagesTimeout_{};
  directMQTokenList tokenList_;
};

}  // namespace corvanesync::syncworker
