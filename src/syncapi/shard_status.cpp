/*
 * Decides whether a shard status has changed enough to count as different, tolerating small shifts
 * in delay.
 */
#include "syncapi/shard_status.h"

namespace corvanesync::syncapi {

bool IsSignificantDelayDiff(Duration delay, Duration reference) {
  if (reference.count() == 0) return delay.count() != 0;
  const double ratio = static_cast<double>(delay.count()) / static_cast<double>(reference.count());
  // Not symmetric: 111 against 100 gives 1.11 and differs, while 100 against 111 gives about 0.90
  // and does not.
  return ratio < 0.9 || ratio > 1.1;
}

bool SynchronizationStatus::IsSame(const SynchronizationStatus& other) const {
  return Status == other.Status && StatusMessage == other.StatusMessage && LastMessage == other.LastMessage &&
         LastDataChange == other.LastDataChange && LastShardMasterChange == other.LastShardMasterChange &&
         ShardMasterKnown == other.ShardMasterKnown && InSync == other.InSync &&
         !IsSignificantDelayDiff(Delay, other.Delay);
}

}  // namespace corvanesync::syncapi
