// The simulated cluster's data: databases -> collections -> shards, each
// shard held by DB servers, documents in the shards, indexes on the
// collections, and one write-ahead log per DB server.
//
//   DocumentStore& s = cluster->documents();
//   s.CreateCollection("db", {{"name", "c"}, {"numberOfShards", 3}});
//   s.Write("db", "c", WriteOp::kInsert, docs, opts);   // one result per doc
//   for (const StoredDocument& d : *s.Documents("db", "c")) ...
//   s.Log("PRMR-...").Since(tick);                       // that server's WAL
//
// Documents live as JSON text that starts with "_key", "_id" and "_rev",
// followed by the caller's members as they were sent (never re-encoded on
// insert or replace, so that a large import costs a scan, not a parse).
// The texts one write (or one part of a large write) makes share a block
// of memory, so that an import costs a few allocations rather than one per
// document. A large write is prepared in parts side by side and applies
// its shards side by side, each shard's documents in their order. A
// document's shard is the FNV-1a hash of its "_key" modulo the shard
// count; a shard's servers are its leader and then its followers.
//
// Every change appends one WalEntry per server holding the shard to that
// server's log, while the collection's lock is held, so the log's order
// is the order the changes took effect. The entry's index is the tick. A
// log holds a bounded amount: beyond it the oldest entries are dropped
// (and with the last of them the memory of the texts they shared).
//
// Failures are ApiErrors with the server's codes and error numbers (404
// 1203 for a missing collection, 404 1202 for a missing document, 409 1210
// for an existing key, 412 1200 for a revision that does not match, 400
// 1221 for a bad key). Thread-safe: one lock for the collection map and
// one per collection; no call blocks on anything else than those and the
// parts of its own write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "fakecluster/change_log.h"
#include "fakecluster/reply.h"
#include "fakecluster/stored_document.h"
#include "http/server/request.h"
#include "json/raw_message.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrConflict = 1200;
inline constexpr int kErrDocumentNotFound = 1202;
inline constexpr int kErrCollectionNotFound = 1203;
inline constexpr int kErrUniqueConstraintViolated = 1210;
inline constexpr int kErrIndexNotFound = 1212;
inline constexpr int kErrDocumentKeyBad = 1221;
inline constexpr int kErrDocumentTypeInvalid = 1227;
inline constexpr int kErrNoDBServers = 1477;

// Where changes take effect: one record per shard, which every entry of
// the shard shares rather than copying its names.
struct WalShard {
  std::string database;
  std::string collection;
  std::string shard;
  // The collection holds edges: so a log reader needs no look at the
  // collection (whose lock the writers hold) for every document.
  bool edges = false;
};

// One change in a DB server's write-ahead log. Every entry names its
// shard; the other members are set by op.
struct WalEntry {
  enum class Op { kDocument, kRemove, kTruncate, kCreateCollection, kDropCollection, kCreateIndex, kDropIndex };
  Op op = Op::kDocument;
  std::shared_ptr<const WalShard> where = {};
  // kDocument and kRemove: the document's key and (new or removed)
  // revision.
  std::string key = {};
  std::string rev = {};
  // kDocument: the whole document, the very text the store keeps.
  json::RawMessage document = {};
  // kCreateCollection: the collection's properties; kCreateIndex: the
  // index's description; kDropIndex: {"id": the index's ID}.
  nlohmann::json description = {};
};

// The bytes of an entry and of the text it holds, about: what a DB
// server's write-ahead log counts against its bound.
size_t WalEntryBytes(const WalEntry& entry);

// What a DB server's write-ahead log holds before it drops its oldest
// entries. Above what any test, benchmark or demo reads back (the most,
// ~60 MB, is the shard-pair lag benchmark's 50,000 1 KB documents, read
// from one log after the feed), so that none misses an entry.
inline constexpr size_t kDefaultWalMaxBytes = size_t{256} << 20;

// One document of a request, as sent.
struct InputDocument {
  std::optional<std::string> key;
  std::optional<std::string> rev;
  // The members other than "_key", "_id" and "_rev" as views into the
  // request body, each a run of adjacent members as sent (commas between
  // them kept); joined with commas and braced, they are the document.
  // Mostly a single run, held in place: a large import allocates nothing
  // for it.
  boost::container::small_vector<std::string_view, 1> members;
  // Set when the element is no object (and no key where a key will do).
  std::optional<ApiError> error;
};

// The documents of a large request in the pieces it was read in, side by
// side, and a large write's results in the same pieces: joining them
// would cost a move of every one.
using DocumentPieces = std::vector<std::vector<InputDocument>>;

// The elements of `pieces`, in order, in one vector.
template <class T>
std::vector<T> Flatten(std::vector<std::vector<T>> pieces) {
  if (pieces.size() == 1) return std::move(pieces.front());
  std::vector<T> out;
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  out.reserve(total);
  for (auto& piece : pieces) std::ranges::move(piece, std::back_inserter(out));
  return out;
}

// Splits a JSON array body (or a single object with `single`) into its
// documents; a bare string element is read as a key. Fails with 400 when
// the body is not JSON or not of that shape. The views point into `body`.
// A large array is read in parts side by side.
ApiResult<std::vector<InputDocument>> ParseDocuments(std::string_view body, bool single);
// ParseDocuments of an array body in up to `count` parts side by side
// (ParseDocuments picks the count from the body's size and the cores);
// the answer is always that of reading it in one.
ApiResult<std::vector<InputDocument>> ParseArrayInPieces(std::string_view body, size_t count);
// A watcher that reads a large array body of the document routes in pieces
// while the rest of it arrives; nullptr for any other request.
std::shared_ptr<httpserver::BodyWatcher> ReadDocumentsAhead(const httpserver::Request& head);
// The watcher ReadDocumentsAhead makes, for a body of `size` bytes read in
// `count` pieces.
std::shared_ptr<httpserver::BodyWatcher> ReadArrayAhead(size_t size, size_t count);
// ParseDocuments of a many-document request's array body, in the pieces
// it was read in, taking what its watcher read while it arrived.
ApiResult<DocumentPieces> ParseMany(const httpserver::Request& req);

struct ShardSnapshot {
  std::string collection;  // the collection the shard belongs to
  std::vector<StoredDocument> docs;
};

enum class WriteOp { kInsert, kReplace, kUpdate, kRemove };

struct WriteOptions {
  // What an insert does with an existing key: "conflict" (409), "ignore"
  // (keep it), "replace", "update".
  std::string overwrite_mode = "conflict";
  // When false, a "_rev" in a document must match the stored one.
  bool ignore_revs = true;
  // Keeps the document's own "_rev" as its revision.
  bool is_restore = false;
  // Updates: null members remove (false) or stay; objects merge or not.
  bool keep_null = true;
  bool merge_objects = true;
  // The revision the document must have (single requests).
  std::string if_match;
};

struct WriteResult {
  std::string key;
  std::string rev;
  std::string old_rev;
  // Empty when there is no such document.
  json::RawMessage old_text;
  json::RawMessage new_text;
};

// A write's results in the pieces of its documents.
using WriteResultPieces = std::vector<std::vector<ApiResult<WriteResult>>>;

class DocumentStore {
 public:
  DocumentStore();

  // The DB servers that hold shards, set once before any request, and
  // the bytes each one's write-ahead log holds at most (WalEntryBytes).
  void SetDBServers(std::vector<std::string> ids, size_t wal_max_bytes);
  const std::vector<std::string>& DBServers() const { return servers_; }
  // A DB server's write-ahead log; throws std::out_of_range for an
  // unknown ID.
  ChangeLog<WalEntry>& Log(std::string_view server_id);

  // --- Collections --------------------------------------------------------
  // `body` is the creation body ("name" and the properties); answers the
  // new collection's properties.
  ApiResult<nlohmann::json> CreateCollection(const std::string& db, const nlohmann::json& body);
  ApiResult<nlohmann::json> Properties(const std::string& db, const std::string& name) const;
  // Changes the settable properties named in `changes`.
  ApiResult<nlohmann::json> SetProperties(const std::string& db, const std::string& name,
                                          const nlohmann::json& changes);
  // The collection names of a database, sorted.
  std::vector<std::string> Collections(const std::string& db) const;
  // System collections (name starting with "_") only with `is_system`.
  ApiResult<nlohmann::json> DropCollection(const std::string& db, const std::string& name, bool is_system);
  // Forgets every collection of a dropped database.
  void DropDatabase(const std::string& db);
  ApiResult<int64_t> Count(const std::string& db, const std::string& name) const;
  // The documents of each shard, in shard order.
  ApiResult<std::vector<int64_t>> ShardCounts(const std::string& db, const std::string& name) const;
  ApiResult<void> Truncate(const std::string& db, const std::string& name);
  // Shard ID -> its servers, in shard order.
  ApiResult<std::vector<std::pair<std::string, std::vector<std::string>>>> Shards(const std::string& db,
                                                                                  const std::string& name) const;
  // Puts a shard on other servers, the leader first, as the plan does when
  // a shard's leadership moves; 404 for an unknown collection or shard,
  // 400 for no server. A server the cluster does not have (one that is
  // gone) holds the shard in name only: it logs none of its changes.
  ApiResult<void> SetShardServers(const std::string& db, const std::string& name, std::string_view shard,
                                  std::vector<std::string> servers);

  // --- Documents ------------------------------------------------------------
  // Applies `op` to the documents under the collection's lock, the
  // documents of one shard in their order (a large write applies its shards
  // side by side); one result per document, in the documents' order.
  // Replace, update and remove take the key from the document.
  ApiResult<std::vector<ApiResult<WriteResult>>> Write(const std::string& db, const std::string& name, WriteOp op,
                                                       std::span<const InputDocument> docs, const WriteOptions& opts);
  // The same for documents in pieces, answered in the same pieces (a large
  // write's parts are the pieces).
  ApiResult<WriteResultPieces> Write(const std::string& db, const std::string& name, WriteOp op,
                                     const DocumentPieces& docs, const WriteOptions& opts);
  // One document by key: 404 1202 when missing.
  ApiResult<StoredDocument> Read(const std::string& db, const std::string& name, std::string_view key) const;
  // Every document of the collection, shard by shard, by key inside a
  // shard: a snapshot, untouched by later writes.
  ApiResult<std::vector<StoredDocument>> Documents(const std::string& db, const std::string& name) const;
  // One shard's documents by the shard's ID, sorted by key: a snapshot (a
  // DB server addresses a shard as a collection). 404 1203 when no
  // collection of the database has that shard.
  ApiResult<ShardSnapshot> ShardContents(const std::string& db, std::string_view shard) const;

  // --- Views ----------------------------------------------------------------
  // A database's collections as they stood when the view was taken, kept
  // so for as long as it lives: what later changes replace is remembered
  // beside the documents until then (shard_past.h). A replication batch
  // holds one.
  class View;
  struct HeldView {
    std::shared_ptr<const View> view;
    // The last tick of the server's log when the view was taken: every
    // change of the database logged up to it is in the view, none after.
    uint64_t tick = 0;
  };
  // Throws std::out_of_range for an unknown server (as Log does).
  HeldView Hold(const std::string& db, std::string_view server_id);
  // ShardContents as the view sees the shard; a shard of a collection
  // made after the view holds nothing in it.
  ApiResult<ShardSnapshot> ShardContents(const View& view, std::string_view shard) const;

  // --- Indexes --------------------------------------------------------------
  // The collection's indexes, the primary index ("<name>/0") first.
  ApiResult<std::vector<nlohmann::json>> Indexes(const std::string& db, const std::string& name) const;
  // `id` is the part after the slash, or the index's name.
  ApiResult<nlohmann::json> Index(const std::string& db, const std::string& name, std::string_view id) const;
  // An equal index (type, fields, unique, sparse) is answered as it is
  // (created false); otherwise a new one gets the ID "<name>/<n>", with the
  // number of the definition's "id" ("<n>" or "<any name>/<n>") when it has
  // one that no index of the collection has.
  ApiResult<std::pair<nlohmann::json, bool>> EnsureIndex(const std::string& db, const std::string& name,
                                                         nlohmann::json definition);
  ApiResult<void> DropIndex(const std::string& db, const std::string& name, std::string_view id);

 private:
  struct Collection;

  std::shared_ptr<Collection> Find(const std::string& db, const std::string& name) const;
  ApiResult<std::shared_ptr<Collection>> Get(const std::string& db, const std::string& name) const;
  // The collection's properties; called with its lock held, or before
  // anyone else can see it.
  static nlohmann::json Describe(const Collection& c);
  // Write of documents in parts, each answered in a piece of its own.
  ApiResult<WriteResultPieces> WriteParts(const std::string& db, const std::string& name, WriteOp op,
                                          std::span<const std::span<const InputDocument>> docs,
                                          const WriteOptions& opts);
  // The write-ahead logs of those of `servers` the cluster has, in order.
  std::vector<ChangeLog<WalEntry>*> LogsOf(const std::vector<std::string>& servers) const;
  // Appends one entry to the log of every server holding `shard`, filling
  // in where it took effect.
  void Append(const Collection& c, size_t shard, WalEntry entry);
  class BlockPool;
  class TextBlocks;
  // What a document of a write gets before the write takes effect: its
  // key (made for an insert without one), shard, new revision and, where
  // that does not depend on what is stored, its text.
  struct Prepared {
    std::optional<std::string> key;
    size_t shard = 0;
    std::string rev;
    json::RawMessage text;
    // Set once the document is applied to its shard: what the shard's
    // logs get (the key, revision and text are the answer's).
    std::optional<WalEntry::Op> logged;
    // An insert's answer is made with its preparation, the one it gets
    // when its key is new.
    bool answered = false;
  };
  // Prepares `docs` into `out`, the first getting revision `first_rev`,
  // the next one more, and so on; an insert without a key gets
  // `first_key`, the next such one more. The texts are composed in `texts`;
  // an insert's answer, for when its key is new, goes to `results`.
  void Prepare(const Collection& c, WriteOp op, std::span<const InputDocument> docs, const WriteOptions& opts,
               uint64_t first_rev, uint64_t first_key, TextBlocks& texts, std::span<Prepared> out,
               std::span<ApiResult<WriteResult>> results);
  // Stores a prepared insert whose key the shard does not hold yet (its
  // answer made by Prepare); false, changing nothing, when it does.
  bool InsertNew(Collection& c, Prepared& prepared);
  // Applies one document to its shard and answers for it; what the
  // shard's logs get is left in `prepared.logged`, for the write to append
  // in the shard's order.
  ApiResult<WriteResult> WriteOne(Collection& c, WriteOp op, const InputDocument& doc, const WriteOptions& opts,
                                  Prepared& prepared, TextBlocks& texts);

  std::vector<std::string> servers_;
  std::map<std::string, std::unique_ptr<ChangeLog<WalEntry>>, std::less<>> logs_;

  mutable std::shared_mutex mu_;  // guards collections_
  // "<db>/<name>" -> collection.
  std::map<std::string, std::shared_ptr<Collection>, std::less<>> collections_;

  // Where large writes take the blocks their texts are copied into.
  std::shared_ptr<BlockPool> blocks_;

  std::atomic<uint64_t> next_id_{100000};
  std::atomic<uint64_t> next_rev_{uint64_t{1} << 40};
};

// Document keys: 1 to 254 bytes, no "/" and no control characters.
bool IsValidDocumentKey(std::string_view key);

}  // namespace corvanesync::fakecluster
