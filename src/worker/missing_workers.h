// The tasks that the master assigns to this worker while the worker has no
// task worker for them, each with the time it was first seen so. Times are
// passed in by the caller (on its clock). Thread-safe: one mutex.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "base/runtime/clock.h"

namespace corvanesync::syncworker {

class missingWorkerList {
 public:
  // An ID already present keeps its first time.
  void AddMissingWorker(const std::string& taskID, MonoTime now);
  void RemoveMissingWorker(const std::string& taskID);
  // Removes each ID for which `remove` answers true; its first error ends
  // the filtering and is returned.
  Status Filter(const std::function<Result<bool>(const std::string&)>& remove);
  size_t Len() const;
  // An ID seen first more than `age` before `now`, if any.
  std::pair<bool, std::string> HasEntriesOlderThan(Duration age, MonoTime now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MonoTime> missingWorkers_;  // guarded by mutex_
};

}  // namespace corvanesync::syncworker
