// The DB servers' replication batches: a batch keeps a view of a database
// on one DB server (its collections as they stood when the batch was
// made) while its time to live is renewed; unrenewed, it expires on the
// cluster's clock, and with it the view and whatever the batch keeps
// alive for its key exchanges. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "fakecluster/document_store.h"

namespace corvanesync::fakecluster {

struct ReplicationBatch {
  std::string id = {};
  std::string server = {};  // the DB server's name
  std::string database = {};
  // The database's collections as they stood at creation, and the
  // server's log index then.
  std::shared_ptr<const DocumentStore::View> view = {};
  int64_t lastTick = 0;
  MonoTime expires = {};
};

class ReplicationBatches {
 public:
  explicit ReplicationBatches(Clock& clock) : clock_(clock) {}

  ReplicationBatch Create(std::string server, std::string database, Duration ttl, DocumentStore::HeldView view);
  // False when the server has no such batch (unknown or expired).
  bool Extend(std::string_view server, std::string_view id, Duration ttl);
  bool Delete(std::string_view server, std::string_view id);
  // The live batch with that ID on that server.
  std::optional<ReplicationBatch> Find(std::string_view server, std::string_view id) const;
  // Keeps `what` alive as long as the batch; false (keeping nothing) when
  // the server has no such batch.
  bool Keep(std::string_view server, std::string_view id, std::shared_ptr<const void> what);
  // Drops every batch of the server, as its restart loses them.
  void DropServer(std::string_view server);

 private:
  struct Entry {
    ReplicationBatch batch;
    std::vector<std::shared_ptr<const void>> kept;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  // Takes the expired batches out; called with mu_ held. The caller lets
  // go of them after it lets go of mu_ (a view takes collection locks as
  // it goes).
  Map Expire() const;
  // The live batch with that ID on that server; called with mu_ held.
  Entry* Live(std::string_view server, std::string_view id) const;

  Clock& clock_;
  mutable std::mutex mu_;
  mutable Map batches_;
  uint64_t next_ = 1;
};

}  // namespace corvanesync::fakecluster
