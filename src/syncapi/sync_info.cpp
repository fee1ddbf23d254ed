/*
 * Answers questions about a master's status record, normalising statuses first so that an empty
 * one is treated as inactive.
 */
#include "syncapi/sync_info.h"

namespace corvanesync::syncapi {

bool SyncInfo::IsInactive() const {
  return Outgoing.empty() && ShardsCount <= 0 && Status.Normalize() == SyncStatusInactive;
}

std::optional<SyncStatus> SyncInfo::GetOutgoingStatus(std::string_view id) const {
  for (const OutgoingSyncInfo& o : Outgoing) {
    if (o.ID == id) return o.Status.Normalize();
  }
  return std::nullopt;
}

}  // namespace corvanesync::syncapi
