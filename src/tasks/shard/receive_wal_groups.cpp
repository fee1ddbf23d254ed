#include "tasks/shard/receive_wal_groups.h"

#include "cluster/access/plan.h"

namespace corvanesync::shard {

namespace {

// The group of `kind` to append to: the last one when it is of that kind,
// else a new one (a truncate never takes more).
walGroup& groupOf(std::vector<walGroup>& groups, walGroupKind kind) {
  if (groups.empty() || groups.back().kind != kind || kind == walGroupKind::truncate) {
    groups.push_back(walGroup{.kind = kind});
  }
  return groups.back();
}

}  // namespace

Duration createRestoreTimeout(size_t documents, size_t msgSize) {
  const Duration t =
      static_cast<int64_t>(documents) * restoreTimeoutPerDocument + static_cast<int64_t>(msgSize / 4096) * timeoutPer4k;
  if (t < minRestoreTimeout) return minRestoreTimeout;
  if (t > maxRestoreTimeout) {
    return documents > 0 && msgSize / documents > 100000 ? longRestoreTimeout : maxRestoreTimeout;
  }
  return t;
}

Duration createRemoveTimeout(size_t keys) {
  return std::clamp<Duration>(static_cast<int64_t>(keys) * removeTimeoutPerDocument, minRemoveTimeout,
                              maxRemoveTimeout);
}

bool walGroup::operator==(const walGroup& other) const {
  if (kind != other.kind || keys != other.keys || docs.size() != other.docs.size()) return false;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].View() != other.docs[i].View()) return false;
  }
  return true;
}

std::vector<walGroup> groupLoggerEvents(const std::vector<access::LoggerEvent>& events, const logging::Logger& log) {
  std::vector<walGroup> groups;
  for (const access::LoggerEvent& event : events) {
    switch (event.Type) {
      case access::LoggerEventTypeDocument:
      case access::LoggerEventTypeEdge:
      case access::LoggerEventTypeDeletion: {
        auto key = access::ExtractKeyRev(event.Data.View());
        if (!key) {
          log.Warn().Err(key.error()).Int("type", event.Type).Msg("Failed to extract _key, _rev");
          continue;
        }
        if (event.Type == access::LoggerEventTypeDeletion) {
          groupOf(groups, walGroupKind::remove).keys.push_back(std::move(*key));
        } else {
          walGroup& group = groupOf(groups, walGroupKind::restore);
          group.keys.push_back(std::move(*key));
          group.docs.push_back(event.Data);
        }
        break;
      }
      case access::LoggerEventTypeCollectionTruncate:
        groupOf(groups, walGroupKind::truncate);
        break;
      default:
        log.Warn().Int("type", event.Type).Msg("Unknown event type");
    }
  }
  return groups;
}

bool isInSync(const std::vector<access::LoggerEvent>& events, bool databaseReadOnly) {
  return events.empty() && databaseReadOnly;
}

}  // namespace corvanesync::shard
