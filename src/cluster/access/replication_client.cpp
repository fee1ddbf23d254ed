/*
 * Turns replication calls into HTTP requests on one shared connection and gives back decoded,
 * shape-checked values. Most requests build a path below a database's API root and go through one
 * helper that accepts a single status; the log tail builds its own request because it streams the
 * body and reads headers. Creating a batch sends a POST, then starts a background loop that keeps
 * renewing the batch through its own extend method. An atomic flag links closing and renewing:
 * closing sets it before the DELETE, and the loop ends once a renewal finds it set.
 */
#include "cluster/access/replication_client.h"

#include <atomic>
#include <optional>
#include <utility>

#include "base/loops/background_loop.h"
#include "base/retry/retry.h"
#include "cluster/access/wal_tail.h"
#include "driver/v2/connection/call.h"
#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::access {
namespace {

using connection::WithQuery;
using ::corvanesync::corvanedb::PathSegment;

// Upper limit for repeating the DELETE in Close; the deadline of the context in use can end the
// attempts sooner, as the 5 s of a fresh context do.
constexpr Duration kBatchDeleteBudget = std::chrono::seconds(60);
constexpr Duration kBatchDeleteFreshContext = std::chrono::seconds(5);
constexpr Duration kExtendRetryDelay = std::chrono::seconds(1);

// Creation sends the time to live as a fraction of seconds, so 2.5 s goes out as 2.5, while a
// renewal of the same batch sends 2.
struct createBatchBody {
  double ttl = 0;
};
CS_RECORD(createBatchBody, CS_FIELD(ttl, "ttl"))

// Renewal sends whole seconds: the server reads an integer there.
struct extendBatchBody {
  int64_t ttl = 0;
};
CS_RECORD(extendBatchBody, CS_FIELD(ttl, "ttl"))

struct batchReply {
  // Stays empty when the reply has no "id", so CreateBatch refuses a missing and an empty ID with
  // the same check.
  std::string id;
  Tick lastTick;
};
CS_RECORD(batchReply, CS_FIELD(id, "id"), CS_FIELD(lastTick, "lastTick", omitempty))

// A chunk as it arrives, so that a missing member can be told from an
// empty one.
struct keysChunkReply {
  std::optional<std::string> low;
  std::optional<std::string> high;
  std::optional<std::string> hash;
};
CS_RECORD(keysChunkReply, CS_FIELD(low, "low"), CS_FIELD(high, "high"), CS_FIELD(hash, "hash"))

// "_db/<database>/_api/<rest...>", every name escaped as one segment.
Result<std::string> getDBAPIPath(std::string_view database, std::vector<std::string> rest) {
  // Only the database name is escaped here; the entries of `rest` are taken as they are, so
  // callers pass IDs through PathSegment first. For "db1" and {"replication", "batch"} the path is
  // /_db/db1/_api/replication/batch.
  const auto segment = CS_TRY(PathSegment(database, "database name"));
  std::vector<std::string> parts = {"_db", segment, "_api"};
  for (std::string& part : rest) parts.push_back(std::move(part));
  return connection::NewUrl(parts);
}

// The extender's callback holds a plain `this`, so the loop must have stopped before the members
// go away; the destructor sees to that. The clock is held by reference and must outlive the batch.
class replicationBatch final : public Batch {
 public:
  replicationBatch(std::shared_ptr<connection::Connection> conn, Clock& clock, int64_t serverID, std::string database,
                   batchReply reply)
      : conn_(std::move(conn)),
        clock_(clock),
        serverID_(serverID),
        database_(std::move(database)),
        ID_(std::move(reply.id)),
        LastTickInt_(std::move(reply.lastTick)) {}

  ~replicationBatch() override {
    // Null when StartExtender was not called or failed, as in CreateBatch's error path.
    if (extender_) extender_->Stop();
  }

  // Starts the extender: it extends the batch at once, then every third
  // of `ttl` (a second after a failure), until the batch is closed, `ctx`
  // ends or the batch is destroyed.
  Status StartExtender(const Context& ctx, Duration ttl) {
    // The returned pair tells the loop whether to go on and how long to wait before the next run.
    // With a ttl of 30 s a success gives {true, 10 s}, a failure {true, 1 s}, and a closed batch
    // {false, 0}.
    auto extend = [this, ttl](const Context& c, Duration) -> std::pair<bool, Duration> {
      if (Status st = Extend(c, ttl); !st) {
        // Close does not wake the loop. It ends here at its next wake-up, when Extend fails
        // without having sent a request.
        if (errors::IsSentinel(st.error(), ErrBatchClosed())) return {false, Duration::zero()};
        return {true, kExtendRetryDelay};
      }
      // Renewing after a third leaves two thirds of the time to live for the one-second retries:
      // with 30 s, a renewal due at 10 s still has 20 s before the batch would expire.
      return {true, ttl / 3};
    };
    // The zero delay makes the first renewal run at once rather than after ttl / 3. If Start
    // fails, `extender_` stays null and the error goes to CreateBatch.
    extender_ = CS_TRY(loops::BackgroundLoop::Start(ctx, clock_, Duration::zero(), std::move(extend)));
    return Ok();
  }

  const std::string& BatchID() const override { return ID_; }
  const Tick& LastTick() const override { return LastTickInt_; }

  Status Extend(const Context& ctx, Duration ttl) override {
    // Checked before the path is built or anything is sent. The sentinel gets a stack here, yet
    // the extender still recognises it, because IsSentinel looks through wrappers.
    if (closed_.load() != 0) return Fail(errors::WithStack(ErrBatchClosed()));
    const std::string path = CS_TRY(batchPath());
    // The cast cuts fractions off instead of rounding: 30 s is sent as 30, 2.9 s as 2.
    const extendBatchBody body{.ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl).count()};
    auto resp =
        connection::CallWithChecks(ctx, *conn_, "PUT", path, {}, {204},
                                   {WithQuery("serverId", std::to_string(serverID_)), connection::WithBody(body)});
    if (!resp) return Fail(errors::Wrap(resp.error(), "failed to extend batch ttl"));
    return Ok();
  }

  Status Close(const Context& ctx) override {
    int open = 0;
    // Of several concurrent callers only the one that changes 0 to 1 goes on to delete; the others
    // return Ok without waiting for its result. The flag is set before the DELETE, so no new
    // renewal starts while the deletion is being retried. It is not reset on failure: a later
    // Close does not try again, and the batch then ends by its time to live.
    if (!closed_.compare_exchange_strong(open, 1)) return Ok();
    // Declared at function level because `deleteCtx` may refer to the context inside it, which
    // must live until the retries have returned.
    std::optional<ScopedContext> fresh;
    // Derived from Background() and not from `ctx`, since a child of an ended context would be
    // ended too. The test is made once: a context that ends during the deletion is not replaced.
    if (ctx.Err()) fresh.emplace(WithTimeout(Background(), kBatchDeleteFreshContext));
    const Context& deleteCtx = fresh ? fresh->ctx() : ctx;
    const std::string path = CS_TRY(batchPath());
    return retry::RetryWithContext(
        deleteCtx,
        [&](const Context& attempt) -> Status {
          auto resp = connection::CallWithChecks(attempt, *conn_, "DELETE", path, {}, {204}, {});
          if (!resp) {
            Error err = errors::Wrap(resp.error(), "failed to delete batch");
            // The server no longer has the batch (expired, or lost with a
            // restart): asking again cannot change that, and the caller
            // holds its task's state while it waits.
            return Fail(shared::IsNotFound(resp.error()) ? retry::Permanent(std::move(err)) : std::move(err));
          }
          return Ok();
        },
        kBatchDeleteBudget, 1);
  }

 private:
  // The ID comes from the server's reply, so it is escaped as one segment before it joins the
  // path.
  Result<std::string> batchPath() const {
    const auto segment = CS_TRY(PathSegment(ID_, "batch ID"));
    return getDBAPIPath(database_, {"replication", "batch", segment});
  }

  const std::shared_ptr<connection::Connection> conn_;
  Clock& clock_;
  const int64_t serverID_;
  const std::string database_;
  const std::string ID_;
  const Tick LastTickInt_;
  // 0 open, 1 closed; the compare-and-set decides which Close deletes.
  std::atomic<int32_t> closed_{0};
  // Set once by StartExtender, before CreateBatch hands the batch out, so callers on other threads
  // never see it change.
  std::unique_ptr<loops::BackgroundLoop> extender_;
};

// Shares its connection with the batches it creates, so a batch stays usable after this object is
// gone. The clock is only borrowed and must outlive both.
class replication final : public Replication {
 public:
  replication(std::shared_ptr<connection::Connection> conn, Clock& clock) : conn_(std::move(conn)), clock_(clock) {}

  Result<std::shared_ptr<Batch>> CreateBatch(const Context& ctx, const ::corvanesync::corvanedb::Database& db,
                                             int64_t serverID, Duration ttl) override {
    // Puts database and server in front of the cause, as in "could not create batch for db db1,
    // serverId 5: forbidden". The cause stays wrapped, so predicates on its code still work.
    const auto fail = [&](Error err) {
      return Fail(errors::Wrapf(std::move(err), "could not create batch for db {}, serverId {}", db.Name(), serverID));
    };
    auto path = getDBAPIPath(db.Name(), {"replication", "batch"});
    if (!path) return fail(path.error());
    batchReply reply;
    const createBatchBody body{.ttl = std::chrono::duration<double>(ttl).count()};
    auto resp =
        connection::CallWithChecks(ctx, *conn_, "POST", *path, reply, {200},
                                   {WithQuery("serverId", std::to_string(serverID)), connection::WithBody(body)});
    if (!resp) return fail(resp.error());
    // Without an ID the batch's renewals and deletion would address the
    // batch route itself. Whatever the server made, if anything, ends with
    // its time to live.
    if (reply.id.empty()) return fail(errors::New("the reply to a batch creation holds no batch ID"));
    auto batch = std::make_shared<replicationBatch>(conn_, clock_, serverID, db.Name(), std::move(reply));
    if (Status st = batch->StartExtender(ctx, ttl); !st) {
      // Without an extender the batch would silently expire under its owner.
      (void)batch->Close(ctx);  // best effort; the server's ttl releases it otherwise
      // Returned without the prefix that `fail` adds to the earlier errors.
      return Fail(st.error());
    }
    return std::shared_ptr<Batch>(std::move(batch));
  }

  Result<DatabaseInventory> DatabaseInventoryEx(const Context& ctx, std::string_view database) override {
    DatabaseInventory out;
    CS_CHECK(call(ctx, "GET", database, {"replication", "inventory"}, out, {}, "CallGet failed"));
    return out;
  }

  Result<std::vector<json::RawMessage>> Documents(const Context& ctx, std::string_view database,
                                                  std::string_view keysID, int chunkSize, std::string_view low,
                                                  int chunkNr, const std::vector<int>& chunkIndices,
                                                  int offset) override {
    connection::Modifiers mods = {WithQuery("type", "docs"), WithQuery("chunkSize", std::to_string(chunkSize)),
                                  WithQuery("low", std::string(low)), WithQuery("chunk", std::to_string(chunkNr))};
    // Zero is a real offset and is sent; only a negative value leaves the parameter out.
    if (offset >= 0) mods.push_back(WithQuery("offset", std::to_string(offset)));
    mods.push_back(connection::WithBody(chunkIndices));
    std::vector<json::RawMessage> docs;
    const auto keys = CS_TRY(PathSegment(keysID, "key exchange ID"));
    CS_CHECK(call(ctx, "PUT", database, {"replication", "keys", keys}, docs, std::move(mods), "CallPut failed"));
    return docs;
  }

  Result<ShardChecksum> GetChecksum(const Context& ctx, std::string_view database, std::string_view shardID) override {
    ShardChecksum out;
    // The checksum route lies under "collection", not "replication": shard "s1" of "db1" gives
    // /_db/db1/_api/collection/s1/checksum.
    const auto shard = CS_TRY(PathSegment(shardID, "shard ID"));
    CS_CHECK(call(ctx, "GET", database, {"collection", shard, "checksum"}, out, {WithQuery("withRevisions", "true")},
                  "CallGet failed"));
    return out;
  }

  Result<KeysChunkList> KeyChunks(const Context& ctx, std::string_view database, std::string_view keysID,
                                  int chunkSize) override {
    std::vector<keysChunkReply> reply;
    const auto keys = CS_TRY(PathSegment(keysID, "key exchange ID"));
    CS_CHECK(call(ctx, "GET", database, {"replication", "keys", keys}, reply,
                  {WithQuery("chunkSize", std::to_string(chunkSize))}, "CallGet failed"));
    KeysChunkList out;
    out.reserve(reply.size());
    for (size_t i = 0; i < reply.size(); ++i) {
      const keysChunkReply& c = reply[i];
      // Tests for presence, not content: a chunk whose "low" is an empty text passes, one without
      // "low" fails. A single incomplete chunk fails the whole list, since dropping it would leave
      // an unnoticed gap in the key ranges.
      if (!c.low || !c.high || !c.hash) {
        return Fail(errors::Newf("key chunk {} of key exchange {} lacks \"low\", \"high\" or \"hash\"", i, keysID));
      }
      // Keeps the server's order, on which ContainsKey and the overlap searches rely.
      out.push_back(KeysChunk{.Low = *c.low, .High = *c.high, .Hash = *c.hash});
    }
    return out;
  }

  Result<std::vector<std::vector<std::string>>> Keys(const Context& ctx, std::string_view database,
                                                     std::string_view keysID, int chunkSize, std::string_view low,
                                                     int chunkNr) override {
    std::vector<std::vector<std::string>> pairs;
    const auto keys = CS_TRY(PathSegment(keysID, "key exchange ID"));
    CS_CHECK(call(ctx, "PUT", database, {"replication", "keys", keys}, pairs,
                  {WithQuery("type", "keys"), WithQuery("chunkSize", std::to_string(chunkSize)),
                   WithQuery("low", std::string(low)), WithQuery("chunk", std::to_string(chunkNr))},
                  "CallPut failed"));
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Guarantees callers that indexes 0 and 1 exist in each pair. One entry is an error; entries
      // beyond the second are let through.
      if (pairs[i].size() < 2) {
        return Fail(
            errors::Newf("key/revision pair {} of chunk {} has {} entries, want 2", i, chunkNr, pairs[i].size()));
      }
    }
    return pairs;
  }

  Result<KeysMetadata> OpenKeyExchange(const Context& ctx, std::string_view database, std::string_view collectionName,
                                       std::string_view batchID) override {
    KeysMetadata out;
    // The collection name and batch ID travel as query values, so they need no PathSegment. The ID
    // in the answer is what the other key exchange calls take as `keysID`.
    CS_CHECK(call(ctx, "POST", database, {"replication", "keys"}, out,
                  {WithQuery("collection", std::string(collectionName)), WithQuery("batchId", std::string(batchID))},
                  "CallPost failed"));
    return out;
  }

  Result<WALTailResult> WALTail(const Context& ctx, int64_t serverID, std::string_view database, std::string_view from,
                                std::string_view lastScanned, int chunkSize) override {
    const std::string path = CS_TRY(getDBAPIPath(database, {"wal", "tail"}));
    auto request = conn_->NewRequest("GET", {path});
    if (!request) return Fail(errors::Wrap(request.error(), "NewRequest failed"));
    // Empty texts and a zero chunk size are left out of the query rather than sent, which leaves
    // the choice to the server.
    if (!from.empty()) request->AddQuery("from", std::string(from));
    if (!lastScanned.empty()) request->AddQuery("lastScanned", std::string(lastScanned));
    if (chunkSize != 0) request->AddQuery("chunkSize", std::to_string(chunkSize));
    request->AddQuery("serverId", std::to_string(serverID));
    CS_CHECK(connection::applyGlobalSettings(ctx)(*request));

    auto reply = conn_->Stream(ctx, *request);
    if (!reply) return Fail(errors::Wrap(reply.error(), "Stream failed"));
    // Both references point into `reply`, which must stay alive until the body has been decoded.
    const connection::Response& resp = reply->response;
    http::BodyReader& body = *reply->body;

    if (resp.Code() != 200 && resp.Code() != 204) {
      shared::CorvaneError err;
      // An undecodable body leaves number and message empty; the status
      // alone still classifies the failure.
      (void)conn_->Decoder(resp.Content()).Decode(body, err);
      // Set after decoding, so the HTTP status wins over any code in the body, and the error is
      // marked as one even when the body was unreadable.
      err.Code = resp.Code();
      err.HasError = true;
      return Fail(shared::AsError(err));
    }
    // Read before the 204 return, because an answer without events still tells the caller where to
    // continue and whether more waits. A missing or bad header therefore fails a 204 too.
    auto headers = getLoggerFollowHeaders(resp.Headers());
    if (!headers) return Fail(errors::Wrap(headers.error(), "getLoggerFollowHeaders failed"));
    WALTailResult out{.events = {},
                      .fromPresent = headers->fromPresent,
                      .checkMore = headers->checkMore,
                      .lastScanned = headers->lastScanned};
    if (resp.Code() == 204) return out;
    // The decoder pulls bytes through the first callback and hands over each event through the
    // second, so the raw body is not collected first. If decoding fails midway, the events
    // gathered so far are dropped with `out`.
    Status decoded = DecodeLoggerEvents([&](std::span<char> buf) { return body.Read(buf); },
                                        [&](LoggerEvent&& event) {
                                          out.events.push_back(std::move(event));
                                          return Ok();
                                        });
    if (!decoded) return Fail(errors::Wrap(decoded.error(), "Decode failed"));
    return out;
  }

 private:
  // A checked call of a database API path that accepts only 200; a failed
  // call is wrapped in `failure`. Segments taken from data are escaped by
  // the caller (PathSegment).
  Status call(const Context& ctx, std::string_view method, std::string_view database, std::vector<std::string> rest,
              const connection::Output& output, connection::Modifiers mods, std::string_view failure) {
    const std::string path = CS_TRY(getDBAPIPath(database, std::move(rest)));
    auto resp = connection::CallWithChecks(ctx, *conn_, method, path, output, {200}, std::move(mods));
    if (!resp) return Fail(errors::Wrap(resp.error(), failure));
    return Ok();
  }

  const std::shared_ptr<connection::Connection> conn_;
  Clock& clock_;
};

}  // namespace

const Error& ErrBatchClosed() {
  // One object for the whole program, since the sentinel is recognised by identity; a new error
  // with the same text would not match. Initialisation of a local static is thread-safe.
  static const Error err = errors::New("Batch already closed");
  return err;
}

std::shared_ptr<Replication> NewReplication(std::shared_ptr<connection::Connection> conn, Clock& clock) {
  return std::make_shared<replication>(std::move(conn), clock);
}

}  // namespace corvanesync::access
