/*
 * Numbers and counts each request under one lock, then keeps it in a bounded queue. The entry
 * queries copy out of that queue, while the hit queries sum the separate counters, which still
 * include requests the queue has dropped.
 */
#include "fakecluster/journal.h"

namespace corvanesync::fakecluster {

void Journal::Record(JournalEntry entry) {
  std::lock_guard lock(mu_);
  // Numbering under the lock makes queue order and sequence order the same.
  entry.seq = next_seq_++;
  ++hits_[entry.endpoint][entry.method];
  // The request is already counted here, and returning now also keeps pop_front away from an empty
  // queue.
  if (capacity_ == 0) return;
  if (entries_.size() == capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::vector<JournalEntry> Journal::Entries(const std::function<bool(const JournalEntry&)>& select) const {
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_) {
    // The predicate runs with mu_ held, so it must not call back into this journal.
    if (select(e)) out.push_back(e);
  }
  return out;
}

std::vector<JournalEntry> Journal::EntriesFor(std::string_view endpoint, std::string_view path) const {
  return Entries([&](const JournalEntry& e) { return e.endpoint == endpoint && (path.empty() || e.path == path); });
}

uint64_t Journal::Hits(std::string_view endpoint, std::string_view method) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(endpoint);
  if (it == hits_.end()) return 0;
  uint64_t n = 0;
  for (const auto& [m, count] : it->second) {
    if (method.empty() || m == method) n += count;
  }
  return n;
}

uint64_t Journal::TotalHits() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& [name, methods] : hits_) {
    for (const auto& [m, n] : methods) total += n;
  }
  return total;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  hits_.clear();
}

}  // namespace corvanesync::fakecluster
