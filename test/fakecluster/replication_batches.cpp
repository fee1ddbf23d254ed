/*
 * Keeps the batches in one map under one mutex and has no timer: apart from DropServer, the public
 * methods first sweep out what has expired, then look up or change an entry. Entries taken out are
 * moved to a local map, so that their views are released only after the mutex.
 */
#include "fakecluster/replication_batches.h"

namespace corvanesync::fakecluster {

ReplicationBatch ReplicationBatches::Create(std::string server, std::string database, Duration ttl,
                                            DocumentStore::HeldView view) {
  // Declared before the lock guard: locals are destroyed in reverse order, so the mutex is
  // released first and the expired views go after it.
  Map expired;
  std::lock_guard lock(mu_);
  expired = Expire();
  ReplicationBatch batch{.id = std::to_string(next_++),
                         .server = std::move(server),
                         .database = std::move(database),
                         .view = std::move(view.view),
                         .lastTick = static_cast<int64_t>(view.tick),
                         .expires = AddSaturated(clock_.Monotonic(), ttl)};
  // The stored batch and the returned copy share the view, so a caller's copy keeps it alive even
  // after the batch expires.
  batches_[batch.id] = Entry{.batch = batch, .kept = {}};
  return batch;
}

bool ReplicationBatches::Extend(std::string_view server, std::string_view id, Duration ttl) {
  Map expired;
  std::lock_guard lock(mu_);
  expired = Expire();
  Entry* entry = Live(server, id);
  if (!entry) return false;
  // The new time counts from now, not from the old expiry: a 30 s batch extended by 10 s at second
  // 5 ends at second 15.
  entry->batch.expires = AddSaturated(clock_.Monotonic(), ttl);
  return true;
}

bool ReplicationBatches::Delete(std::string_view server, std::string_view id) {
  Map gone;
  std::lock_guard lock(mu_);
  gone = Expire();
  if (!Live(server, id)) return false;
  // extract moves the map node without destroying the entry, which leaves the release of the view
  // to `gone`.
  gone.insert(batches_.extract(batches_.find(id)));
  return true;
}

std::optional<ReplicationBatch> ReplicationBatches::Find(std::string_view server, std::string_view id) const {
  Map expired;
  std::lock_guard lock(mu_);
  expired = Expire();
  const Entry* entry = Live(server, id);
  if (!entry) return std::nullopt;
  return entry->batch;
}

bool ReplicationBatches::Keep(std::string_view server, std::string_view id, std::shared_ptr<const void> what) {
  Map expired;
  std::lock_guard lock(mu_);
  expired = Expire();
  Entry* entry = Live(server, id);
  if (!entry) return false;
  entry->kept.push_back(std::move(what));
  return true;
}

void ReplicationBatches::DropServer(std::string_view server) {
  Map gone;
  std::lock_guard lock(mu_);
  for (auto it = batches_.begin(); it != batches_.end();) {
    // Taken before the extraction, which invalidates `it` for this map.
    auto next = std::next(it);
    if (it->second.batch.server == server) gone.insert(batches_.extract(it));
    it = next;
  }
}

ReplicationBatches::Map ReplicationBatches::Expire() const {
  const MonoTime now = clock_.Monotonic();
  Map expired;
  for (auto it = batches_.begin(); it != batches_.end();) {
    auto next = std::next(it);
    // The end is exclusive: a batch made at second 0 with a ttl of 30 s is already gone at second
    // 30.
    if (it->second.batch.expires <= now) expired.insert(batches_.extract(it));
    it = next;
  }
  return expired;
}

// IDs come from one counter for all servers, so a batch asked for on the wrong server looks the
// same as an unknown one. The pointer is good only while mu_ is held and the entry stays in the
// map.
ReplicationBatches::Entry* ReplicationBatches::Live(std::string_view server, std::string_view id) const {
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.batch.server != server) return nullptr;
  return &it->second;
}

}  // namespace corvanesync::fakecluster
