#include "tasks/shard/failed_peer.h"

#include "client/errors.h"
#include "client/sync_status.h"

namespace corvanesync::shard {

bool IsFailedError(const Error& err) {
  return client::IsStatusErrorWithCode(err, 404, client::SyncStatusFailed.GetShardStatusMessage());
}

}  // namespace corvanesync::shard
