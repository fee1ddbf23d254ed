/*
 * Builds the HTTP handlers that read and commit the messages of a direct queue. Both take the
 * topic from the `name` parameter and pass the caller's bearer token to the API inside the
 * context.
 */
#include "services/server/direct_mq_handlers.h"

#include "services/server/handlers.h"

namespace corvanesync::server {

namespace {

Context WithBearer(const Call& c) { return WithValue(c.ctx, AuthTokenBearer, BearerTokenOrEmpty(c.req)); }

}  // namespace

std::function<void(const Call&)> directMQGetDirectMQMessages(InternalDirectMQAPI& api) {
  // The handler keeps only a reference, so `api` must outlive it.
  return [&api](const Call& c) {
    ReplyWrapped(c, api.GetDirectMQMessages(WithBearer(c), c.params.Get("name")),
                 [](std::vector<client::DirectMQMessage> v) {
                   return client::GetDirectMQMessagesResponse{.Messages = std::move(v)};
                 });
  };
}

std::function<void(const Call&)> directMQCommitDirectMQMessage(InternalDirectMQAPI& api) {
  return [&api](const Call& c) {
    Context ctx = WithBearer(c);
    // The offset comes from the decoded body, so the commit is made inside the callback.
    WithBody<client::CommitDirectMQMessageRequest>(
        c, [&](const auto& in) { Reply(c, api.CommitDirectMQMessage(ctx, c.params.Get("name"), in.Offset)); });
  };
}

}  // namespace corvanesync::server
