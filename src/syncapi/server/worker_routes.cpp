/*
 * Builds the worker's HTTP route table, tying method, path and accepted authentication to a
 * handler. Handlers with a request body decode it through WithBody, call the worker API with the
 * call's context and pass the result to Reply.
 */
#include "syncapi/server/direct_mq_handlers.h"
#include "syncapi/server/handlers.h"

namespace corvanesync::server {

std::vector<Route> WorkerRoutes(WorkerAPI& wk) {
  using A = Authenticator;
  const std::vector<A> token = {A::tokenAuth};
  const std::vector<A> channelToken = {A::directMQTokenWorkerAuth};
  // The lambdas hold wk by reference, so it must outlive the returned routes. Reading and
  // committing channel messages take the channel token, while setting that token needs the general
  // one.
  return {
      {"POST", "/_api/task", token,
       [&wk](const Call& c) {
         WithBody<syncapi::StartTaskRequest>(c, [&](const auto& in) { Reply(c, wk.StartTask(c.ctx, in)); });
       },
       kCertificatesBody},
      {"PUT", "/_api/worker/configure", token,
       [&wk](const Call& c) {
         WithBody<syncapi::ConfigurationRequest>(c,
                                                 [&](const auto& in) { Reply(c, wk.Configure(c.ctx, in.JWTSecret)); });
       }},
      {"DELETE", "/_api/task/:id", token, [&wk](const Call& c) { Reply(c, wk.StopTask(c.ctx, c.params.Get("id"))); }},
      {"POST", "/_api/mq/direct/channel/:name/commit", channelToken, directMQCommitDirectMQMessage(wk)},
      {"POST", "/_api/mq/direct/channel/:name/token", token,
       [&wk](const Call& c) {
         WithBody<syncapi::SetDirectMQTopicTokenRequest>(c, [&](const auto& in) {
           Reply(c, wk.SetDirectMQTopicToken(c.ctx, c.params.Get("name"), in.Token, in.TokenTTL));
         });
       }},
      {"GET", "/_api/mq/direct/channel/:name/messages", channelToken, directMQGetDirectMQMessages(wk)},
  };
}

}  // namespace corvanesync::server
