// The topic endpoint of the token service: a subscriber learns where to
// read a channel, and the channel's worker learns which token to accept.
#include <fmt/format.h>

#include "base/logging/service.h"
#include "master/direct_mq_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// Puts a refusal of the endpoint lookup under the precondition-failed error; the message carries
// the detail that tells one refusal from another.
Error topicEndpointPrecondition(std::string message) {
  return errors::Wrap(syncapi::PreconditionFailedError(), std::move(message));
}

}  // namespace

// Finds the one task of the channel, then its worker, and hands that worker a new token before the
// caller sees it. Each step needs the result of the one before, and a failure ends the call
// without an endpoint.
Result<syncapi::DirectMQTopicEndpoint> directMQService::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                                 const std::string& channel,
                                                                                 const std::string& database,
                                                                                 const std::string& collection,
                                                                                 int64_t shardIndex) {
  const logging::Logger log = logging::With(ctx, log_);
  log.Debug().Str("topic", channel).Msg("looking for task for channel");
  const std::vector<syncapi::TaskInfo> tasks = tasks_.TasksByChannel(channel);
  // Without a task the shard may still be known: its state then gives a 404 that names the status.
  // Only when there is no such state either does the caller get the plain not-found error.
  if (tasks.empty()) {
    if (auto shard = master_.GetShardStateByChannel(channel, database, collection, shardIndex)) {
      return Fail(syncapi::NewStatusError(404, fmt::format("shard's status {}", shard->Status.String())));
    }
    return Fail(syncapi::NotFoundError());
  }
  // Two tasks could name two workers, and nothing here says which of them should get the token, so
  // the call refuses instead of taking the first.
  if (tasks.size() > 1) {
    return Fail(topicEndpointPrecondition(fmt::format("Multiple tasks found for channel {}", channel)));
  }
  const syncapi::TaskInfo& task = tasks.front();
  log.Debug().Str("topic", channel).Str("task", task.ID).Msg("checking task assignment");
  // A task can exist before it has a worker; an empty WorkerID marks that state, and there is
  // nobody to pass a token to yet.
  if (task.Assignment.WorkerID.empty()) {
    return Fail(topicEndpointPrecondition(fmt::format("Task for channel {} is not assigned", channel)));
  }
  auto worker = workers_.WorkerClient(ctx, task.Assignment.WorkerID);
  if (!worker) {
    return Fail(topicEndpointPrecondition(fmt::format("Cannot create worker API: {}", worker.error().Message())));
  }
  // Made anew for every call that gets this far.
  auto token = createDirectMQToken();
  if (!token) return Fail(topicEndpointPrecondition(fmt::format("Cannot create token: {}", token.error().Message())));
  log.Debug().Str("topic", channel).Str("task", task.ID).Msg("passing token to worker");
  // Has to succeed before the answer is built: a token the worker did not take would be useless to
  // the subscriber. Worker and subscriber are given the same tokenTTL_, so both count on the same
  // lifetime.
  if (auto st = (*worker)->Worker()->SetDirectMQTopicToken(ctx, channel, *token, tokenTTL_); !st) {
    return Fail(topicEndpointPrecondition(fmt::format("Cannot prepare worker: {}", st.error().Message())));
  }
  // The subscriber is sent to the master's endpoints, not to the worker's.
  syncapi::Endpoint endpoints = master_.LocalMasterEndpoints(false);
  std::string ca = CS_TRY(master_.CACertificate());
  // Read for the log line only. The endpoint list may be empty, hence the check before its first
  // element is taken.
  const syncapi::Endpoint workerEndpoint = (*worker)->Endpoint();
  log.Debug()
      .Str("topic", channel)
      .Str("task", task.ID)
      .Str("worker-endpoint", workerEndpoint.IsEmpty() ? std::string() : workerEndpoint[0])
      .Msg("returning worker endpoint");
  return syncapi::DirectMQTopicEndpoint{.Endpoint = std::move(endpoints),
                                        .CACertificate = std::move(ca),
                                        .Token = std::move(*token),
                                        .TokenTTL = tokenTTL_};
}

}  // namespace corvanesync::syncmaster
