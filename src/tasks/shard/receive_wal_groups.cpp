#include "tasks/shard/receive_wal_groups.h"

#include <unordered_map>

#include "cluster/access/plan.h"

namespace corvanesync::shard {

namespace {

// Gathers the groups of one batch.
class groupBuilder {
 public:
  void write(std::string key, json::RawMessage doc) {
    state(key).writes.push_back(writes_.size());
    writes_.push_back({std::move(key), std::move(doc)});
  }
  // The key is gone from the start of the batch's group of removals (or
  // from its truncate) on: its writes before are undone.
  void remove(std::string key) {
    keyState& st = state(key);
    for (size_t i : st.writes) writes_[i].undone = true;
    st.writes.clear();
    if (st.removed) return;
    st.removed = true;
    removals_.push_back(std::move(key));
  }
  // Nothing before a truncate matters any more: the batch is one truncate
  // and what follows the last one.
  void truncate() {
    writes_.clear();
    removals_.clear();
    keys_.clear();
    afterTruncate_ = true;
  }
  std::vector<walGroup> finish() {
    flush();
    return std::move(groups_);
  }

 private:
  struct pendingWrite {
    std::string key;
    json::RawMessage doc;
    bool undone = false;
  };
  struct keyState {
    std::vector<size_t> writes;  // positions in writes_ since its last removal
    bool removed = false;        // in removals_, or the batch's truncate removed it
  };

  keyState& state(const std::string& key) {
    auto [it, added] = keys_.try_emplace(key);
    if (added) it->second.removed = afterTruncate_;
    return it->second;
  }

  void flush() {
    if (afterTruncate_) groups_.push_back(walGroup{.kind = walGroupKind::truncate});
    if (!removals_.empty()) groups_.push_back(walGroup{.kind = walGroupKind::remove, .keys = std::move(removals_)});
    walGroup writes{.kind = walGroupKind::restore};
    for (pendingWrite& w : writes_) {
      if (w.undone) continue;
      writes.keys.push_back(std::move(w.key));
      writes.docs.push_back(std::move(w.doc));
    }
    if (!writes.keys.empty()) groups_.push_back(std::move(writes));
  }

  std::vector<walGroup> groups_;
  std::vector<std::string> removals_;
  std::vector<pendingWrite> writes_;
  std::unordered_map<std::string, keyState> keys_;
  bool afterTruncate_ = false;  // the batch holds a truncate, before everything kept
};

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
  groupBuilder groups;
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
          groups.remove(std::move(*key));
        } else {
          groups.write(std::move(*key), event.Data);
        }
        break;
      }
      case access::LoggerEventTypeCollectionTruncate:
        groups.truncate();
        break;
      default:
        log.Warn().Int("type", event.Type).Msg("Unknown event type");
    }
  }
  return groups.finish();
}

bool isInSync(const std::vector<access::LoggerEvent>& events, bool databaseReadOnly) {
  return events.empty() && databaseReadOnly;
}

}  // namespace corvanesync::shard
