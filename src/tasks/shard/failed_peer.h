// How a shard task learns that its peer's task has failed: the master
// answers a subscription to the peer's topic with 404 "shard's status
// failed" once no task serves the topic and it holds the shard as failed.
#pragma once

#include "base/errors/error.h"

namespace corvanesync::shard {

// True exactly when the error's cause is a status error with code 404 and
// the message "shard's status failed".
bool IsFailedError(const Error& err);

}  // namespace corvanesync::shard
