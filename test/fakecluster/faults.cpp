/*
 * Hands out scripted faults, first match first, and lets requests that hang wait on an event that
 * Clear signals.
 */
#include "fakecluster/faults.h"

namespace corvanesync::fakecluster {

void FaultList::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultList::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!path.starts_with(it->path_prefix) || (!it->method.empty() && it->method != method)) continue;
    Fault f = *it;
    // With Times(2) the second match brings the count to 0 and erases the entry.
    if (it->times && --*it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void FaultList::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  released_.Signal();
  // Requests that hang from now on need an unsignalled event.
  released_ = Event();
}

Event FaultList::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

size_t FaultList::Size() const {
  std::lock_guard lock(mu_);
  return faults_.size();
}

}  // namespace corvanesync::fakecluster
