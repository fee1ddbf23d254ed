#include "worker/direct_mq_service.h"

#include <algorithm>

#include "queue/direct/local.h"
#include "syncapi/errors.h"

namespace corvanesync::syncworker {

namespace {

// A fetch without a deadline of its own may wait this long at most.
constexpr Duration kMinFetchDeadline = std::chrono::seconds(120);

}  // namespace

void directMQService::Initialize(logging::Service& logService, LocalMQGetter getLocalMQ,
                                 Duration fetchMessagesTimeout) {
  log_ = logService.MustGetLogger("worker.directMQ");
  getLocalMQ_ = std::move(getLocalMQ);
  fetchMessagesTimeout_ = fetchMessagesTimeout;
}

void directMQService::SetDirectMQTopicToken(std::string_view topic, std::string token, Duration ttl) {
  tokenList_.Set(topic, std::move(token), ttl);
}

bool directMQService::IsDirectMQTokenValid(std::string_view topic, std::string_view token) {
  return tokenList_.IsValid(topic, token);
}

namespace {

// The worker's local queue as a direct local queue.
Result<std::shared_ptr<direct::DirectLocalMQ>> localDirectMQ(const LocalMQGetter& getLocalMQ,
                                                             const logging::Logger& log) {
  auto mq = getLocalMQ();
  if (!mq) {
    log.Debug().Err(mq.error()).Msg("failed to get local MQ");
    return Fail(mq.error());
  }
  auto dmq = std::dynamic_pointer_cast<direct::DirectLocalMQ>(*mq);
  if (!dmq) return Fail(errors::Wrap(syncapi::BadRequestError(), "MQ is not direct"));
  return dmq;
}

}  // namespace

Result<std::vector<syncapi::DirectMQMessage>> directMQService::GetDirectMQMessages(const Context& ctx,
                                                                                   const std::string& topic) {
  std::optional<ScopedContext> bounded;
  if (!ctx.Deadline()) bounded.emplace(WithTimeout(ctx, std::max(fetchMessagesTimeout_, kMinFetchDeadline)));
  const Context& fetchCtx = bounded ? bounded->ctx() : ctx;
  const logging::Logger log = log_.With().Str("topic", topic).Build();

  auto dmq = CS_TRY(localDirectMQ(getLocalMQ_, log));
  auto messages = dmq->GetDirectMQMessages(fetchCtx, topic, fetchMessagesTimeout_);
  if (!messages) {
    if (auto ev = log.Debug(); ev.Enabled()) {
      ev.Err(messages.error());
      if (auto left = fetchCtx.Remaining()) {
        ev.Dur("timeout", *left);
      } else {
        ev.Str("timeout", "");
      }
      ev.Msg("dmq.GetDirectMQMessages failed");
    }
    if (errors::IsSentinel(messages.error(), direct::NoSuchChannelError())) {
      return Fail(errors::Wrap(syncapi::NotFoundError(), "channel not found"));
    }
    return Fail(messages.error());
  }
  return messages;
}

Status directMQService::CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) {
  const logging::Logger log = log_.With().Str("topic", topic).Int("offset", offset).Build();
  log.Debug().Msg("CommitDirectMQMessage");
  auto dmq = CS_TRY(localDirectMQ(getLocalMQ_, log));
  if (Status st = dmq->CommitDirectMQMessage(ctx, topic, offset); !st) {
    log.Debug().Err(st.error()).Msg("dmq.CommitDirectMQMessage failed");
    return st;
  }
  return Ok();
}

}  // namespace corvanesync::syncworker
