/*
 * Builds each sentinel error once, on first use, as a function-local static, so callers share one
 * object whose identity the two predicates can look for.
 */
#include "cluster/service/errors.h"

namespace corvanesync::cluster {

const Error& ErrServerIsGone() {
  static const Error err = errors::New("server is gone");
  return err;
}

const Error& ErrServerRebooted() {
  static const Error err = errors::New("server was rebooted");
  return err;
}

const Error& ErrWALLockExpired() {
  static const Error err = errors::New("WAL lock expired");
  return err;
}

const Error& eventBatchesPublishTimeoutError() {
  static const Error err = errors::New("eventBatches publish timed out");
  return err;
}

Error CreateRebootError(int64_t from, int64_t to) {
  // From 3 to 4 this reads "rebooted from 3 to 4: server was rebooted".
  return errors::Wrapf(ErrServerRebooted(), "rebooted from {} to {}", from, to);
}

bool IsServerRebooted(const Error& err) { return errors::IsSentinel(err, ErrServerRebooted()); }
bool IsWALLockExpired(const Error& err) { return errors::IsSentinel(err, ErrWALLockExpired()); }

}  // namespace corvanesync::cluster
