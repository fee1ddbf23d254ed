// An append-only log of changes with increasing indexes, and a wait for
// the next one: the agency keeps its writes in one (its commit index is the
// log's), so that a long poll can follow them; a DB server's write-ahead
// log is the same thing with documents in it.
//
//   ChangeLog log;
//   uint64_t i = log.Append({{"/k", {{"op", "delete"}}}});   // 1, 2, ...
//   if (log.WaitBeyond(ctx, seen)) for (auto& c : log.Since(seen)) ...
//
// Entries are never changed or dropped. Thread-safe; WaitBeyond blocks.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/runtime/context.h"
#include "pkg/runtime/event.h"

namespace corvanesync::fakecluster {

struct Change {
  // 1 for the first entry, one more for each entry after it.
  uint64_t index = 0;
  // What changed, in the form its reader answers with.
  nlohmann::json data;
};

class ChangeLog {
 public:
  // Adds an entry and wakes every waiter; returns the entry's index.
  uint64_t Append(nlohmann::json data);
  // The index of the last entry; 0 while the log is empty.
  uint64_t LastIndex() const;
  // Copies of the entries with an index above `after`, oldest first, at
  // most `limit` of them.
  std::vector<Change> Since(uint64_t after, size_t limit = std::numeric_limits<size_t>::max()) const;
  // Blocks until the log holds an entry with an index above `after` (true;
  // at once when it already does) or ctx ends without one (false).
  bool WaitBeyond(const Context& ctx, uint64_t after) const;

 private:
  mutable std::mutex mu_;
  std::vector<Change> entries_;
  // Signalled by the next Append, then replaced by a fresh one.
  Event appended_;
};

}  // namespace corvanesync::fakecluster
