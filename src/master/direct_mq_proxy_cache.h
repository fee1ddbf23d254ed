// Which worker runs the task of a direct-queue channel, as the proxy last
// learnt it from the leader: the registration only, so that a hit costs no
// call to the leader. Entries leave when a forwarded call shows the
// channel moved or vanished, or when their worker is no longer registered.
//
// Thread-safe: one lock over the map, held only inside each operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "syncapi/worker_records.h"

namespace corvanesync::syncmaster {

class channelToWorkerCache {
 public:
  void Set(const std::string& channel, syncapi::WorkerRegistration registration);
  std::optional<syncapi::WorkerRegistration> Get(const std::string& channel) const;
  void Remove(const std::string& channel);
  // Drops every entry whose worker is not among `registered`.
  void removeObsoleteEntries(const std::vector<syncapi::WorkerRegistration>& registered);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, syncapi::WorkerRegistration> cache_;  // guarded by mutex_
};

}  // namespace corvanesync::syncmaster
