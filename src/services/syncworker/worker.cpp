/*
 * Lets the direct-queue operations through to the queue service only while the running flag is 1.
 * RunningPhase sets and clears that flag.
 */
#include "services/syncworker/worker.h"

#include "client/errors.h"

namespace corvanesync::syncworker {

// Reads the flag once, on entry: a phase that ends later does not stop a call already passed on.
Status SyncWorker::checkRunning() const {
  if (running_.load() != 1) return Fail(errors::Wrap(client::ServiceUnavailableError(), "worker not in running phase"));
  return Ok();
}

Status SyncWorker::SetDirectMQTopicToken(const Context&, const std::string& topic, const std::string& token,
                                         Duration ttl) {
  CS_CHECK(checkRunning());
  directMQ_.SetDirectMQTopicToken(topic, token, ttl);
  return Ok();
}

Result<std::vector<client::DirectMQMessage>> SyncWorker::GetDirectMQMessages(const Context& ctx,
                                                                             const std::string& topic) {
  CS_CHECK(checkRunning());
  return CS_TRY(directMQ_.GetDirectMQMessages(ctx, topic));
}

Status SyncWorker::CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) {
  CS_CHECK(checkRunning());
  CS_CHECK(directMQ_.CommitDirectMQMessage(ctx, topic, offset));
  return Ok();
}

// Has no Status to return, so it tests the flag itself; the && keeps the service from being asked
// outside the running phase.
bool SyncWorker::IsDirectMQTokenValid(const std::string& topic, const std::string& token) {
  return running_.load() == 1 && directMQ_.IsDirectMQTokenValid(topic, token);
}

}  // namespace corvanesync::syncworker
