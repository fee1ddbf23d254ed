#include "tasks/shard/receive_wal_groups.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "cluster/access/plan.h"

namespace corvanesync::shard {

namespace {

// Gathers the groups of one batch of `events` events. A backlog holds tens
// of thousands: the key map refers to the keys instead of copying them,
// a key's writes are chained through the batch's list of writes rather
// than kept in a list of its own, and the documents are the events' own.
class groupBuilder {
 public:
  explicit groupBuilder(size_t events) {
    // Never grown, so the views into it stay valid.
    keyTexts_.reserve(events);
    writes_.reserve(events);
    keys_.reserve(events);
  }
  void write(std::string key, const json::RawMessage& doc) {
    keyState& st = state(std::move(key));
    writes_.push_back({.key = &st, .doc = &doc, .previous = st.lastWrite});
    st.lastWrite = writes_.size() - 1;
  }
  // The key is gone from the start of the batch's group of removals (or
  // from its truncate) on: its writes before are undone.
  void remove(std::string key) {
    keyState& st = state(std::move(key));
    for (size_t i = st.lastWrite; i != kNone; i = writes_[i].previous) writes_[i].undone = true;
    st.lastWrite = kNone;
    if (st.removed) return;
    st.removed = true;
    removals_.push_back(st.key);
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
    std::vector<walGroup> groups;
    if (afterTruncate_) groups.push_back(walGroup{.kind = walGroupKind::truncate});
    if (!removals_.empty()) {
      walGroup removals{.kind = walGroupKind::remove};
      removals.keys.assign(removals_.begin(), removals_.end());
      groups.push_back(std::move(removals));
    }
    walGroup writes{.kind = walGroupKind::restore};
    writes.keys.reserve(writes_.size());
    writes.docs.reserve(writes_.size());
    for (const pendingWrite& w : writes_) {
      if (w.undone) continue;
      writes.keys.emplace_back(w.key->key);
      writes.docs.push_back(*w.doc);
    }
    if (!writes.keys.empty()) groups.push_back(std::move(writes));
    return groups;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  struct keyState {
    std::string_view key;      // in keyTexts_
    size_t lastWrite = kNone;  // in writes_, since the key's last removal; kNone for none
    bool removed = false;      // in removals_, or the batch's truncate removed it
  };
  struct pendingWrite {
    const keyState* key;
    const json::RawMessage* doc;  // the event's, which outlives the builder
    size_t previous;              // the key's write before, as lastWrite
    bool undone = false;
  };

  keyState& state(std::string key) {
    keyTexts_.push_back(std::move(key));
    auto [it, added] = keys_.try_emplace(keyTexts_.back());
    if (added) {
      it->second.key = it->first;
      it->second.removed = afterTruncate_;
    }
    return it->second;
  }

  std::vector<std::string> keyTexts_;
  std::vector<std::string_view> removals_;
  std::vector<pendingWrite> writes_;
  std::unordered_map<std::string_view, keyState> keys_;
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
  groupBuilder groups(events.size());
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
