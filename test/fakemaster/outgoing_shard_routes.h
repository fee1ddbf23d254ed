// The routes through which a target master announces and cancels the
// shards of its synchronization at its source, as part of FakeMaster:
//
//   POST   /_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex
//          records the shard with its channels
//   DELETE (the same path)   records a cancellation; 404 for a shard that
//          is not being synchronized
//
// Requests are recorded in arrival order as "POST <shard> <control>
// <data>" and "DELETE <shard>", shards named "<id>/<db>/<col>/<index>",
// refused ones included. Requests must carry a client token or JWT that
// the master accepts, else 401. Thread-safe: tests change the answers
// while the master serves.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/server/router.h"

namespace corvanesync::fakemaster {

class OutgoingShardRoutes {
 public:
  explicit OutgoingShardRoutes(std::function<bool(const httpserver::Request&)> authorized)
      : authorized_(std::move(authorized)) {}
  void Register(httpserver::Router& router);

  // For Refuse: every request from now on.
  static constexpr int kForever = -1;
  // Answers the next `times` requests of either route with `code` and the
  // message "refused by the test".
  void Refuse(int code, int times = kForever);
  // Marks a shard as being synchronized, as if it had been announced.
  void AddShard(const std::string& shard);

  std::vector<std::string> Requests() const;
  // The shards being synchronized now.
  std::set<std::string> Shards() const;

 private:
  const std::function<bool(const httpserver::Request&)> authorized_;
  mutable std::mutex mu_;
  int refuseCode_ = 0;                 // guarded by mu_
  int refuseTimes_ = 0;                // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::set<std::string> shards_;       // guarded by mu_
};

}  // namespace corvanesync::fakemaster
