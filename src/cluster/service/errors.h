// The error values of the cluster service, recognised by identity through
// any number of wrappers (errors::IsSentinel), so callers classify them
// with the predicates below whatever messages were added on the way up.
#pragma once

#include <cstdint>

#include "base/errors/error.h"

namespace corvanesync::cluster {

// "server is gone": a DB server missing from the cluster's health.
const Error& ErrServerIsGone();
// "server was rebooted": a DB server's reboot ID rose.
const Error& ErrServerRebooted();
// "WAL lock expired": a write-ahead-log monitor gave up its listeners; they
// must start over from a fresh position.
const Error& ErrWALLockExpired();
// "eventBatches publish timed out": a listener did not take a batch in time.
const Error& eventBatchesPublishTimeoutError();

// ErrServerRebooted wrapped with "rebooted from <from> to <to>".
Error CreateRebootError(int64_t from, int64_t to);

bool IsServerRebooted(const Error& err);
bool IsWALLockExpired(const Error& err);

}  // namespace corvanesync::cluster
