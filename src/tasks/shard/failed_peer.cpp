#include "tasks/shard/failed_peer.h"

#include "syncapi/errors.h"
#include "syncapi/sync_status.h"

namespace corvanesync::shard {

bool IsFailedError(const Error& err) {
  return client::IsStatusErrorWithCode(err, 404, client::SyncStatusFailed.GetShardStatusMessage());
}

}  // namespace corvanesync::shard
