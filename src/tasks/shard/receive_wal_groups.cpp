#include "tasks/shard/receive_wal_groups.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>

#include "cluster/access/plan.h"

namespace corvanesync::shard {

namespace {

// Gathers the groups of one batch of `events` events. A backlog holds tens
// of thousands: the keys sit in one array, found through an open-addressed
// index instead of a node allocated per key; a key's writes are chained
// through the batch's list of writes rather than kept in a list of its own;
// and the documents are the events' own.
class groupBuilder {
 public:
  explicit groupBuilder(size_t events) : slots_(std::bit_ceil(2 * std::max<size_t>(events, 1)), kEmptySlot) {
    // Never grown, so the pointers and views into it stay valid.
    keys_.reserve(events);
    writes_.reserve(events);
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
  // and what follows the last one. Each key forgets what came before when
  // it is next met, so a truncate costs the same however many keys came
  // before it.
  void truncate() {
    writes_.clear();
    removals_.clear();
    ++truncates_;
  }
  std::vector<walGroup> finish() {
    std::vector<walGroup> groups;
    if (truncates_ > 0) groups.push_back(walGroup{.kind = walGroupKind::truncate});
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
  static constexpr uint32_t kEmptySlot = UINT32_MAX;
  struct keyState {
    std::string key;
    size_t lastWrite = kNone;  // in writes_, since the key's last removal; kNone for none
    bool removed = false;      // in removals_, or a truncate removed it
    size_t truncates = 0;      // the batch's truncates before the key's last event
  };
  struct pendingWrite {
    const keyState* key;
    const json::RawMessage* doc;  // the event's, which outlives the builder
    size_t previous;              // the key's write before, as lastWrite
    bool undone = false;
  };

  keyState& state(std::string key) {
    // At most one key per event and at least twice as many slots: the probe
    // always ends at the key or at an empty slot.
    const size_t mask = slots_.size() - 1;
    const size_t hash = std::hash<std::string_view>{}(key);
    size_t slot = hash & mask;
    while (slots_[slot] != kEmptySlot && keys_[slots_[slot]].key != key) slot = (slot + 1) & mask;
    if (slots_[slot] == kEmptySlot) {
      slots_[slot] = static_cast<uint32_t>(keys_.size());
      keys_.push_back({.key = std::move(key), .removed = truncates_ > 0, .truncates = truncates_});
    }
    keyState& st = keys_[slots_[slot]];
    if (st.truncates != truncates_) {
      // A truncate since the key's last event removed it and its writes.
      st.truncates = truncates_;
      st.lastWrite = kNone;
      st.removed = true;
    }
    return st;
  }

  std::vector<keyState> keys_;
  std::vector<uint32_t> slots_;  // index of keys_, or kEmptySlot
  std::vector<std::string_view> removals_;
  std::vector<pendingWrite> writes_;
  size_t truncates_ = 0;  // met so far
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
