// The client side of a DB server's replication API, as the sync engine uses
// it to read one shard consistently and then follow its changes: batches (a
// server-side snapshot kept alive by renewing its time to live), key
// exchanges (a collection's keys at a batch's snapshot, cut into chunks
// with a hash each), the write-ahead-log tail, the database inventory and
// shard checksums. Every call addresses one database on the server that the
// version-2 connection reaches.
//
// Failures: a status other than the one a call accepts is the database's
// `CorvaneError` (shared/errors.h) wrapped in the call's message, so the
// error predicates still see its code and number; a transport failure is
// wrapped the same way. Answers that break the protocol (a batch without
// "id", a chunk without "low", "high" or "hash", a key pair with fewer than
// two texts, a truncated or malformed event stream, a missing or bad
// replication header) are errors too; nothing is skipped silently.
//
// Blocking: every call blocks on the network until the answer has been read
// or the context ends. Thread safety: `Replication` holds no mutable state
// and is shared by every task; a `Batch` may be extended and closed from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/inventory.h"
#include "cluster/access/replication.h"
#include "driver/v2/connection/connection.h"
#include "driver/v2/corvanedb/database.h"
#include "json/raw_message.h"

namespace corvanesync::access {

// "Batch already closed": `Extend` of a closed batch. Recognised by
// identity through wrappers (errors::IsSentinel).
const Error& ErrBatchClosed();

// A replication batch: the DB server keeps the database's snapshot while the
// batch lives. From its creation an extender task renews the time to live
// every third of it (after a failed renewal every second) until the batch
// is closed, the creator's context ends or the batch is destroyed; the
// destructor stops and joins it. A batch left unclosed expires on the
// server by its time to live.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual const std::string& BatchID() const = 0;
  // Deletes the batch on the server, once: the first call marks the batch
  // closed and sends the DELETE, retried for up to 60 s (or the context's
  // deadline); later calls send nothing and succeed. An already ended
  // context is replaced by a fresh one of 5 s, so a batch is released also
  // on the way out of a cancelled task.
  virtual Status Close(const Context& ctx) = 0;
  // Renews the time to live (sent in whole seconds). After Close it sends
  // nothing and fails with ErrBatchClosed.
  virtual Status Extend(const Context& ctx, Duration ttl) = 0;
  // The server's last tick when the batch was created.
  virtual const Tick& LastTick() const = 0;
};

// One answer of the write-ahead-log tail.
struct WALTailResult {
  std::vector<LoggerEvent> events;  // in log order
  bool fromPresent = false;         // the server still had the asked "from" tick
  bool checkMore = false;           // more events wait beyond this answer
  int64_t lastScanned = 0;          // where the next scan continues
};

class Replication {
 public:
  virtual ~Replication() = default;

  // Creates a batch for the database (only its name is used) with `ttl`,
  // and starts its extender, bound to `ctx`. A reply without a batch ID
  // makes no batch: "the reply to a batch creation holds no batch ID".
  virtual Result<std::shared_ptr<Batch>> CreateBatch(const Context& ctx, const ::corvanesync::corvanedb::Database& db,
                                                     int64_t serverID, Duration ttl) = 0;
  // The database's collections, indexes and views as the server's
  // replication API reports them (a resilient single server's inventory).
  virtual Result<DatabaseInventory> DatabaseInventoryEx(const Context& ctx, std::string_view database) = 0;
  // The documents at `chunkIndices` of one chunk of a key exchange, aligned
  // with the indices; the server may answer fewer. A negative `offset`
  // sends none.
  virtual Result<std::vector<json::RawMessage>> Documents(const Context& ctx, std::string_view database,
                                                          std::string_view keysID, int chunkSize, std::string_view low,
                                                          int chunkNr, const std::vector<int>& chunkIndices,
                                                          int offset) = 0;
  virtual Result<ShardChecksum> GetChecksum(const Context& ctx, std::string_view database,
                                            std::string_view shardID) = 0;
  virtual Result<KeysChunkList> KeyChunks(const Context& ctx, std::string_view database, std::string_view keysID,
                                          int chunkSize) = 0;
  // One [key, revision] pair per document of the chunk.
  virtual Result<std::vector<std::vector<std::string>>> Keys(const Context& ctx, std::string_view database,
                                                             std::string_view keysID, int chunkSize,
                                                             std::string_view low, int chunkNr) = 0;
  virtual Result<KeysMetadata> OpenKeyExchange(const Context& ctx, std::string_view database,
                                               std::string_view collectionName, std::string_view batchID) = 0;
  // The events after `from` (empty: from the start), continuing a scan at
  // `lastScanned` (empty: none), at most about `chunkSize` bytes (0: the
  // server's default). The answer is decoded as it arrives. Another status
  // than 200 or 204 is the server's CorvaneError with the status as its
  // code, returned as it is, not wrapped.
  virtual Result<WALTailResult> WALTail(const Context& ctx, int64_t serverID, std::string_view database,
                                        std::string_view from, std::string_view lastScanned, int chunkSize) = 0;
};

// A Replication over the connection. `clock` paces the batch extenders.
std::shared_ptr<Replication> NewReplication(std::shared_ptr<connection::Connection> conn, Clock& clock = RealClock());

}  // namespace corvanesync::access
