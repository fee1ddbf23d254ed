/*
 * Keeps jobs as a map from ID to a done flag, with one mutex guarding both the map and the counter
 * that Start draws IDs from.
 */
#include "fakecluster/jobs.h"

namespace corvanesync::fakecluster {

void JobStore::Add(std::string id, bool done) {
  std::lock_guard lock(mu_);
  jobs_[std::move(id)] = done;
}

std::string JobStore::Start() {
  std::lock_guard lock(mu_);
  // The counter outlives deletions, so after DeleteAll a third Start still returns "job-3".
  std::string id = "job-" + std::to_string(++started_);
  jobs_[id] = false;
  return id;
}

std::vector<std::string> JobStore::List(bool done, size_t count) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  // The map orders IDs as text, so "job-10" comes before "job-2".
  for (const auto& [id, d] : jobs_) {
    if (d == done && (count == 0 || ids.size() < count)) ids.push_back(id);
  }
  return ids;
}

int JobStore::Status(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? -1 : (it->second ? 1 : 0);
}

bool JobStore::Cancel(const std::string& id) { return Delete(id); }

bool JobStore::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  return jobs_.erase(id) > 0;
}

void JobStore::DeleteAll() {
  std::lock_guard lock(mu_);
  jobs_.clear();
}

}  // namespace corvanesync::fakecluster
