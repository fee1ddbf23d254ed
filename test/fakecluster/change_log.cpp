/*
 * Keeps changes in order under one mutex, an entry's index being its position plus one. Append
 * adds an entry and swaps out the current event under the lock, then signals the old one.
 * WaitBeyond takes that event under the same lock as its size check, so an entry added right after
 * the check still wakes it.
 */
#include "fakecluster/change_log.h"

#include <algorithm>
#include <utility>

namespace corvanesync::fakecluster {

uint64_t ChangeLog::Append(nlohmann::json data) {
  Event woken;
  uint64_t index;
  {
    std::lock_guard lock(mu_);
    index = entries_.size() + 1;
    entries_.push_back(Change{index, std::move(data)});
    woken = std::exchange(appended_, Event());
  }
  woken.Signal();
  return index;
}

uint64_t ChangeLog::LastIndex() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<Change> ChangeLog::Since(uint64_t after, size_t limit) const {
  std::lock_guard lock(mu_);
  // Entry i has index i + 1.
  const size_t first = std::min<uint64_t>(after, entries_.size());
  // first never passes the size, so this cannot wrap: with 4 entries, after = 99 gives first = 4
  // and count = 0.
  const size_t count = std::min(limit, entries_.size() - first);
  return {entries_.begin() + static_cast<std::ptrdiff_t>(first),
          entries_.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

bool ChangeLog::WaitBeyond(const Context& ctx, uint64_t after) const {
  for (;;) {
    Event next;
    {
      std::lock_guard lock(mu_);
      if (entries_.size() > after) return true;
      next = appended_;
    }
    if (WaitAny({ctx.Done(), next}) == 0) {
      // An entry that came with the context's end still counts.
      std::lock_guard lock(mu_);
      return entries_.size() > after;
    }
  }
}

}  // namespace corvanesync::fakecluster
