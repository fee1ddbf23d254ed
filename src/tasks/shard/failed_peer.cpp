/*
 * Matches code and message together, taking the text from SyncStatusFailed so that it is not
 * spelled out twice.
 */
#include "tasks/shard/failed_peer.h"

#include "syncapi/errors.h"
#include "syncapi/sync_status.h"

namespace corvanesync::shard {

bool IsFailedError(const Error& err) {
  return syncapi::IsStatusErrorWithCode(err, 404, syncapi::SyncStatusFailed.GetShardStatusMessage());
}

}  // namespace corvanesync::shard
