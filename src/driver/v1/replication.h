// A database server's replication batches and the records of its
// revision-based comparison of a collection (revision trees and ranges).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "driver/v1/connection.h"
#include "driver/v1/errors.h"
#include "driver/v1/revision.h"
#include "json/record.h"

namespace corvanesync::driver {

// A log position as the server writes it.
using Tick = std::string;

class BatchClosedErrorPayload final : public ErrorPayload {};
// "Batch already closed": the batch's Delete has begun.
Error ErrBatchClosed();
bool IsBatchClosed(const Error& err);

// A batch keeps a server's view of a database alive while its time to
// live is renewed. Safe for concurrent use: its one changing state, whether
// Delete has begun, changes by compare-and-set only, so concurrent Deletes
// send one request and an Extend after a Delete began sends none. An
// Extend already past that test may still be in flight during a Delete.
class Batch {
 public:
  Batch(std::shared_ptr<driver::Connection> conn, std::string database, int64_t serverID, std::string id,
        driver::Tick lastTick)
      : conn_(std::move(conn)),
        database_(std::move(database)),
        serverID_(serverID),
        id_(std::move(id)),
        lastTick_(std::move(lastTick)) {}

  // The ID the server gave the batch.
  const std::string& BatchID() const { return id_; }
  // The server's last log position when the batch was made.
  const driver::Tick& LastTick() const { return lastTick_; }
  // DELETE ".../_api/replication/batch/{id}" (204). The batch is closed
  // from the start, whatever the answer: a second call fails with
  // ErrBatchClosed and sends nothing.
  Status Delete(const Context& ctx);
  // PUT ".../_api/replication/batch/{id}?serverId=..." (204) with the time
  // to live in whole seconds (the fraction cut off); ErrBatchClosed and
  // nothing sent once Delete has begun.
  Status Extend(const Context& ctx, Duration ttl);

 private:
  std::string path() const;

  const std::shared_ptr<driver::Connection> conn_;
  const std::string database_;
  const int64_t serverID_;
  const std::string id_;
  const driver::Tick lastTick_;
  std::atomic<int32_t> closed_{0};
};

struct RevisionTreeNode {
  uint64_t Hash = 0;
  uint64_t Count = 0;
};
CS_RECORD(RevisionTreeNode, CS_FIELD(Hash, "hash"), CS_FIELD(Count, "count"))

struct RevisionTree {
  int64_t Version = 0;
  int64_t MaxDepth = 0;
  RevisionUInt64 RangeMin{};
  RevisionUInt64 RangeMax{};
  RevisionUInt64 InitialRangeMin{};
  uint64_t Count = 0;
  uint64_t Hash = 0;
  std::vector<RevisionTreeNode> Nodes{};
};
CS_RECORD(RevisionTree, CS_FIELD(Version, "version"), CS_FIELD(MaxDepth, "maxDepth"), CS_FIELD(RangeMin, "rangeMin"),
          CS_FIELD(RangeMax, "rangeMax"), CS_FIELD(InitialRangeMin, "initialRangeMin"), CS_FIELD(Count, "count"),
          CS_FIELD(Hash, "hash"), CS_FIELD(Nodes, "nodes"))

struct RevisionRanges {
  std::vector<Revisions> Ranges{};
  RevisionUInt64 Resume{};
};
CS_RECORD(RevisionRanges, CS_FIELD(Ranges, "ranges"), CS_FIELD(Resume, "resume"))

}  // namespace corvanesync::driver
