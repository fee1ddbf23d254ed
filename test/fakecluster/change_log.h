// An append-only log of changes with increasing indexes, and a wait for
// the next one: the agency keeps its writes in one (its commit index is the
// log's), so that a long poll can follow them; a DB server's write-ahead
// log is the same thing with typed entries that share the documents'
// stored text (so a large import copies no document into its log).
//
//   ChangeLog<nlohmann::json> log;
//   uint64_t i = log.Append({{"/k", {{"op", "delete"}}}});   // 1, 2, ...
//   if (log.WaitBeyond(ctx, seen)) for (auto& c : log.Since(seen)) ...
//
// Entries are never changed. A log made with a bound drops its oldest
// entries once those it holds pass the bound in bytes, as a server's
// write-ahead log does, so that a long-running server holds a bounded
// amount; its indexes go on counting, and a reader sees what it missed by
// a gap before the first entry Since returns. Thread-safe; WaitBeyond
// blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace corvanesync::fakecluster {

template <class T>
struct Change {
  // 1 for the first entry, one more for each entry after it.
  uint64_t index = 0;
  // What changed.
  T data;
};

template <class T>
class ChangeLog {
 public:
  // The bytes an entry holds (itself and what it owns), about.
  using Measure = size_t (*)(const T&);

  // Keeps every entry.
  ChangeLog() = default;
  // Drops the oldest entries while the entries held measure more than
  // `max_bytes` together; the newest entry always stays.
  ChangeLog(size_t max_bytes, Measure measure) : max_bytes_(max_bytes), measure_(measure) {}

  // Adds an entry (dropping the oldest ones beyond the bound) and wakes
  // every waiter; returns the entry's index.
  uint64_t Append(T data) {
    std::optional<Event> woken;
    uint64_t index;
    {
      std::lock_guard lock(mu_);
      index = dropped_ + entries_.size() + 1;
      if (measure_) bytes_ += measure_(data);
      entries_.push_back(Change<T>{index, std::move(data)});
      while (bytes_ > max_bytes_ && entries_.size() > 1) {
        bytes_ -= measure_(entries_.front().data);
        entries_.pop_front();
        ++dropped_;
      }
      // An import appends thousands of entries with nobody waiting: only
      // an event that a waiter took is signalled and replaced.
      if (std::exchange(waited_, false)) woken = std::exchange(appended_, Event());
    }
    if (woken) woken->Signal();
    return index;
  }

  // Drops every entry but the newest at once, as a log whose bound was
  // passed by far: a reader behind the newest entry finds a gap.
  void DropAllButNewest() {
    std::lock_guard lock(mu_);
    while (entries_.size() > 1) {
      if (measure_) bytes_ -= measure_(entries_.front().data);
      entries_.pop_front();
      ++dropped_;
    }
  }

  // The index of the last entry; 0 while the log is empty.
  uint64_t LastIndex() const {
    std::lock_guard lock(mu_);
    return dropped_ + entries_.size();
  }

  // Copies of the entries with an index above `after` that the log still
  // holds, oldest first, at most `limit` of them.
  std::vector<Change<T>> Since(uint64_t after, size_t limit = std::numeric_limits<size_t>::max()) const {
    std::lock_guard lock(mu_);
    // Entry i has index dropped_ + i + 1.
    const size_t first = std::min<uint64_t>(after - std::min(after, dropped_), entries_.size());
    const size_t count = std::min(limit, entries_.size() - first);
    return {entries_.begin() + static_cast<std::ptrdiff_t>(first),
            entries_.begin() + static_cast<std::ptrdiff_t>(first + count)};
  }

  // Blocks until the log holds an entry with an index above `after` (true;
  // at once when it already does) or ctx ends without one (false).
  bool WaitBeyond(const Context& ctx, uint64_t after) const {
    for (;;) {
      Event next;
      {
        std::lock_guard lock(mu_);
        if (dropped_ + entries_.size() > after) return true;
        next = appended_;
        waited_ = true;
      }
      if (WaitAny({ctx.Done(), next}) == 0) {
        // An entry that came with the context's end still counts.
        std::lock_guard lock(mu_);
        return dropped_ + entries_.size() > after;
      }
    }
  }

 private:
  mutable std::mutex mu_;
  const size_t max_bytes_ = std::numeric_limits<size_t>::max();
  const Measure measure_ = nullptr;
  // A deque, so that a long log never moves its entries to grow, and
  // drops from the front cheaply.
  std::deque<Change<T>> entries_;
  // How many entries were dropped (the index of the newest of them), and
  // what the entries held measure together (both guarded by mu_).
  uint64_t dropped_ = 0;
  size_t bytes_ = 0;
  // Signalled by the next Append after a waiter took it, then replaced
  // by a fresh one.
  Event appended_;
  // Whether a waiter took appended_ since it was made (guarded by mu_).
  mutable bool waited_ = false;
};

}  // namespace corvanesync::fakecluster
