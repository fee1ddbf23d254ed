#include "fakecluster/replication_batches.h"

namespace corvanesync::fakecluster {

ReplicationBatch ReplicationBatches::Create(std::string server, std::string database, Duration ttl, int64_t lastTick) {
  std::lock_guard lock(mu_);
  Expire();
  ReplicationBatch batch{.id = std::to_string(next_++),
                         .server = std::move(server),
                         .database = std::move(database),
                         .lastTick = lastTick,
                         .expires = AddSaturated(clock_.Monotonic(), ttl)};
  batches_[batch.id] = batch;
  return batch;
}

bool ReplicationBatches::Extend(std::string_view server, std::string_view id, Duration ttl) {
  std::lock_guard lock(mu_);
  Expire();
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.server != server) return false;
  it->second.expires = AddSaturated(clock_.Monotonic(), ttl);
  return true;
}

bool ReplicationBatches::Delete(std::string_view server, std::string_view id) {
  std::lock_guard lock(mu_);
  Expire();
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.server != server) return false;
  batches_.erase(it);
  return true;
}

std::optional<ReplicationBatch> ReplicationBatches::Find(std::string_view server, std::string_view id) const {
  std::lock_guard lock(mu_);
  Expire();
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.server != server) return std::nullopt;
  return it->second;
}

void ReplicationBatches::Expire() const {
  const MonoTime now = clock_.Monotonic();
  std::erase_if(batches_, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace corvanesync::fakecluster
