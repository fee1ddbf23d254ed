#include "tasks/shard/receive_wal_groups.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "cluster/access/plan.h"

namespace corvanesync::shard {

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

void walGrouping::add(const access::LoggerEvent& event) {
  ++events_;
  switch (event.Type) {
    case access::LoggerEventTypeDocument:
    case access::LoggerEventTypeEdge:
    case access::LoggerEventTypeDeletion: {
      auto key = access::ExtractKeyRev(event.Data.View());
      if (!key) {
        log_.Warn().Err(key.error()).Int("type", event.Type).Msg("Failed to extract _key, _rev");
        return;
      }
      if (event.Type == access::LoggerEventTypeDeletion) {
        remove(std::move(*key));
      } else {
        write(std::move(*key), event.Data);
      }
      return;
    }
    case access::LoggerEventTypeCollectionTruncate:
      truncate();
      return;
    default:
      log_.Warn().Int("type", event.Type).Msg("Unknown event type");
  }
}

void walGrouping::write(std::string key, const json::RawMessage& doc) {
  keyState& st = state(std::move(key));
  writes_.push_back({.key = static_cast<uint32_t>(&st - keys_.data()), .previous = st.lastWrite, .doc = doc});
  st.lastWrite = static_cast<uint32_t>(writes_.size() - 1);
}

// The key is gone from the start of the batch's group of removals (or from
// its truncate) on: its writes before are undone.
void walGrouping::remove(std::string key) {
  keyState& st = state(std::move(key));
  for (uint32_t i = st.lastWrite; i != kNone; i = writes_[i].previous) writes_[i].undone = true;
  st.lastWrite = kNone;
  if (st.removed) return;
  st.removed = true;
  removals_.push_back(static_cast<uint32_t>(&st - keys_.data()));
}

// Nothing before a truncate matters any more: the batch is one truncate and
// what follows the last one. Each key forgets what came before when it is
// next met, so a truncate costs the same however many keys came before it.
void walGrouping::truncate() {
  writes_.clear();
  removals_.clear();
  ++truncates_;
}

walGrouping::keyState& walGrouping::state(std::string key) {
  if (slots_.size() < 2 * (keys_.size() + 1)) growIndex();
  // At least twice as many slots as keys: the probe always ends at the key
  // or at an empty slot.
  const size_t mask = slots_.size() - 1;
  const size_t hash = std::hash<std::string_view>{}(key);
  size_t slot = hash & mask;
  while (slots_[slot] != kNone && keys_[slots_[slot]].key != key) slot = (slot + 1) & mask;
  if (slots_[slot] == kNone) {
    slots_[slot] = static_cast<uint32_t>(keys_.size());
    keys_.push_back({.key = std::move(key), .hash = hash, .removed = truncates_ > 0, .truncates = truncates_});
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

void walGrouping::growIndex() {
  slots_.assign(std::max<size_t>(1024, 2 * slots_.size()), kNone);
  const size_t mask = slots_.size() - 1;
  for (uint32_t k = 0; k < keys_.size(); ++k) {
    size_t slot = keys_[k].hash & mask;
    while (slots_[slot] != kNone) slot = (slot + 1) & mask;
    slots_[slot] = k;
  }
}

std::vector<walGroup> walGrouping::finish() {
  std::vector<walGroup> groups;
  if (truncates_ > 0) groups.push_back(walGroup{.kind = walGroupKind::truncate});
  if (!removals_.empty()) {
    walGroup removals{.kind = walGroupKind::remove};
    removals.keys.reserve(removals_.size());
    for (uint32_t k : removals_) removals.keys.push_back(keys_[k].key);
    groups.push_back(std::move(removals));
  }
  walGroup writes{.kind = walGroupKind::restore};
  writes.keys.reserve(writes_.size());
  writes.docs.reserve(writes_.size());
  for (pendingWrite& w : writes_) {
    if (w.undone) continue;
    writes.keys.push_back(keys_[w.key].key);
    writes.docs.push_back(std::move(w.doc));
  }
  if (!writes.keys.empty()) groups.push_back(std::move(writes));
  return groups;
}

void walGrouping::reset() { *this = walGrouping(std::move(log_)); }

bool isInSync(size_t events, bool databaseReadOnly) { return events == 0 && databaseReadOnly; }

}  // namespace corvanesync::shard
