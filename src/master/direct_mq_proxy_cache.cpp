/*
 * Maps each channel to one worker registration, where a later Set replaces the earlier entry and a
 * lookup hands out a copy, so the caller holds nothing that a concurrent removal could invalidate.
 */
#include "master/direct_mq_proxy_cache.h"

#include <set>

namespace corvanesync::syncmaster {

void channelToWorkerCache::Set(const std::string& channel, syncapi::WorkerRegistration registration) {
  std::lock_guard lock(mutex_);
  cache_[channel] = std::move(registration);
}

std::optional<syncapi::WorkerRegistration> channelToWorkerCache::Get(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(channel);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void channelToWorkerCache::Remove(const std::string& channel) {
  std::lock_guard lock(mutex_);
  cache_.erase(channel);
}

void channelToWorkerCache::removeObsoleteEntries(const std::vector<syncapi::WorkerRegistration>& registered) {
  std::set<std::string> ids;
  // Collected before the lock is taken, to keep other callers waiting less.
  for (const syncapi::WorkerRegistration& worker : registered) ids.insert(worker.ID);
  std::lock_guard lock(mutex_);
  // An empty `registered` clears the whole cache.
  std::erase_if(cache_, [&ids](const auto& entry) { return !ids.contains(entry.second.ID); });
}

}  // namespace corvanesync::syncmaster
