// The direct-queue fetch and commit handlers, one pair per route group:
// each captures the master's or the worker's set. Before the call they
// store the caller's bearer token ("" without one) under AuthTokenBearer,
// so that a master can pass the call on to the worker that owns the
// channel with the caller's own token.
#pragma once

#include <functional>

#include "syncapi/server/api.h"
#include "syncapi/server/routes.h"

namespace corvanesync::server {

// GET ".../channel/:name/messages" on a worker: GetDirectMQMessagesResponse.
std::function<void(const Call&)> directMQGetDirectMQMessages(syncapi::InternalDirectMQAPI& api);
// The same on a master: the answer of the channel's worker as it arrives
// (sendRaw).
std::function<void(const Call&)> directMQPassOnDirectMQMessages(MasterAPI& api);
// POST ".../channel/:name/commit" with CommitDirectMQMessageRequest: "{}".
std::function<void(const Call&)> directMQCommitDirectMQMessage(syncapi::InternalDirectMQAPI& api);

}  // namespace corvanesync::server
