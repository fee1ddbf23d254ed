// The master routes of synchronizations that a worker's inventory tasks
// call, as part of FakeMaster:
//
//   GET    /_api/sync                     the set status (any detail level)
//   POST   /_api/sync/database/:db/collection/:col/shard/:shardIndex
//          records a shard to synchronize
//   DELETE (the same path)                records a cancellation; 404 for a
//          shard that is not being synchronized
//   PUT    /_api/sync/status              records the reported total number
//          of shards
//
// Shards are named "db/col/index" in the records. Requests must carry a
// JWT of the master's secret, else 401. Thread-safe: tests change the
// settings while the master serves.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/event.h"
#include "http/server/router.h"
#include "syncapi/sync_info.h"

namespace corvanesync::fakemaster {

class SyncRoutes {
 public:
  explicit SyncRoutes(std::function<bool(const httpserver::Request&)> authorized)
      : authorized_(std::move(authorized)) {}
  void Register(httpserver::Router& router);

  void SetStatus(syncapi::SyncInfo status);
  // Every shard request takes this long to answer (none first), so that
  // requests sent together are seen together.
  void SetShardRequestLatency(Duration latency);
  // Shard requests wait from now on until ReleaseShardRequests.
  void HoldShardRequests();
  void ReleaseShardRequests();
  // Called with each cancellation's shard before it is answered.
  void OnCancellation(std::function<void(const std::string& shard)> hook);
  // Answers the next `n` shard requests with 503.
  void RefuseShardRequests(int n);
  // Marks a shard as being synchronized, as if it had been requested.
  void AddSynchronizedShard(const std::string& shard);

  // Every shard request, refused ones included, in arrival order.
  std::vector<std::string> ShardRequests() const;
  // Every cancellation, in arrival order.
  std::vector<std::string> Cancellations() const;
  // The most shard requests that were being answered at the same time.
  int MaxConcurrentShardRequests() const;
  // The shards being synchronized now.
  std::set<std::string> SynchronizedShards() const;
  // Every total number of shards reported, in order.
  std::vector<int> Totals() const;
  int StatusCalls() const;

 private:
  const std::function<bool(const httpserver::Request&)> authorized_;
  mutable std::mutex mu_;
  syncapi::SyncInfo status_;                                // guarded by mu_
  Duration latency_{};                                      // guarded by mu_
  std::optional<Event> held_;                               // guarded by mu_; signalled on release
  std::function<void(const std::string&)> onCancellation_;  // guarded by mu_
  int refuse_ = 0;                                          // guarded by mu_
  int inFlight_ = 0;                                        // guarded by mu_
  int maxInFlight_ = 0;                                     // guarded by mu_
  int statusCalls_ = 0;                                     // guarded by mu_
  std::vector<std::string> requests_;                       // guarded by mu_
  std::vector<std::string> cancellations_;                  // guarded by mu_
  std::set<std::string> synchronized_;                      // guarded by mu_
  std::vector<int> totals_;                                 // guarded by mu_
};

}  // namespace corvanesync::fakemaster
