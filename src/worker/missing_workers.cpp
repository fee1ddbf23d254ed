/*
 * Tracks task IDs with their first-seen times in a mutex-guarded map.
 */
#include "worker/missing_workers.h"

namespace corvanesync::syncworker {

void missingWorkerList::AddMissingWorker(const std::string& taskID, MonoTime now) {
  std::lock_guard lock(mutex_);
  missingWorkers_.try_emplace(taskID, now);
}

void missingWorkerList::RemoveMissingWorker(const std::string& taskID) {
  std::lock_guard lock(mutex_);
  missingWorkers_.erase(taskID);
}

Status missingWorkerList::Filter(const std::function<Result<bool>(const std::string&)>& remove) {
  std::lock_guard lock(mutex_);
  for (auto it = missingWorkers_.begin(); it != missingWorkers_.end();) {
    // CS_TRY returns the error at once: IDs erased so far stay erased, later ones are not asked
    // about. `remove` runs under the mutex, so it must not call this list.
    if (CS_TRY(remove(it->first))) {
      it = missingWorkers_.erase(it);
    } else {
      ++it;
    }
  }
  return Ok();
}

size_t missingWorkerList::Len() const {
  std::lock_guard lock(mutex_);
  return missingWorkers_.size();
}

std::pair<bool, std::string> missingWorkerList::HasEntriesOlderThan(Duration age, MonoTime now) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, seen] : missingWorkers_) {
    // An age exactly equal to `age` does not count. The first match in ID order is returned, not
    // necessarily the oldest.
    if (now - seen > age) return {true, id};
  }
  return {false, ""};
}

}  // namespace corvanesync::syncworker
