// The DB servers' replication batches: a batch keeps a database's snapshot
// alive on one DB server while its time to live is renewed; unrenewed, it
// expires on the cluster's clock. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/clock.h"

namespace corvanesync::fakecluster {

struct ReplicationBatch {
  std::string id = {};
  std::string server = {};  // the DB server's name
  std::string database = {};
  int64_t lastTick = 0;  // the server's log index at creation
  MonoTime expires = {};
};

class ReplicationBatches {
 public:
  explicit ReplicationBatches(Clock& clock) : clock_(clock) {}

  ReplicationBatch Create(std::string server, std::string database, Duration ttl, int64_t lastTick);
  // False when the server has no such batch (unknown or expired).
  bool Extend(std::string_view server, std::string_view id, Duration ttl);
  bool Delete(std::string_view server, std::string_view id);
  // The live batch with that ID on that server.
  std::optional<ReplicationBatch> Find(std::string_view server, std::string_view id) const;

 private:
  // Drops expired batches; called with mu_ held.
  void Expire() const;

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, ReplicationBatch, std::less<>> batches_;
  uint64_t next_ = 1;
};

}  // namespace corvanesync::fakecluster
