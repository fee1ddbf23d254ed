// The master routes through which workers report the status of each shard
// of a synchronization, as part of FakeMaster:
//
//   PUT /_api/sync/multiple/status           the target side's entries
//   PUT /_api/sync/multiple/outgoing/status  the source side's entries
//
// Every entry is recorded in arrival order. Requests must carry a JWT of
// the master's secret, else 401. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "http/server/router.h"
#include "syncapi/shard_status.h"

namespace corvanesync::fakemaster {

class StatusRoutes {
 public:
  explicit StatusRoutes(std::function<bool(const httpserver::Request&)> authorized)
      : authorized_(std::move(authorized)) {}
  void Register(httpserver::Router& router);

  // Every entry reported, in arrival order.
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> Incoming() const;
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> Outgoing() const;

 private:
  const std::function<bool(const httpserver::Request&)> authorized_;
  mutable std::mutex mu_;
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> incoming_;  // guarded by mu_
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> outgoing_;  // guarded by mu_
};

}  // namespace corvanesync::fakemaster
