// The DB servers' replication routes: batches with a time to live (created
// with a fractional "ttl" in seconds, renewed with a whole one), each
// holding its database as it stood at creation, its "lastTick" the log's
// index then; key exchanges over a shard's documents as the batch holds
// them (chunks with hashes, keys, documents by position), so that keys
// read from a batch and the log tailed from its tick miss nothing and
// repeat nothing; shard checksums; the inventory; and the write-ahead-log
// tail, the server's change log read from a tick on as concatenated event
// objects with the replication headers.
#include <charconv>
#include <chrono>
#include <optional>

#include "fakecluster/key_exchanges.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"
#include "json/raw_message.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

struct BatchBody {
  std::optional<double> ttl = {};
};
CS_RECORD(BatchBody, CS_FIELD(ttl, "ttl"))

struct BatchReply {
  std::string id = {};
  std::string lastTick = {};
};
CS_RECORD(BatchReply, CS_FIELD(id, "id"), CS_FIELD(lastTick, "lastTick"))

ApiResult<Duration> BatchTTL(const Request& req) {
  auto body = DecodeBody<BatchBody>(req);
  if (!body) return std::unexpected(body.error());
  if (!body->ttl || *body->ttl <= 0) return ApiFail(400, kErrHttpBadParameter, "invalid ttl");
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*body->ttl));
}

void BatchNotFound(ResponseWriter& w) { WriteError(w, 404, kErrHttpNotFound, "batch not found"); }

void InstallBatches(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "POST", "/_api/replication/batch",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          auto ttl = BatchTTL(req);
          if (!ttl) return WriteError(w, ttl.error());
          const std::string& db = RequestDatabase(ctx);
          const ReplicationBatch batch =
              state.batches.Create(endpoint.name(), db, *ttl, state.documents.Hold(db, endpoint.server_id()));
          WriteRecord(w, 200, BatchReply{.id = batch.id, .lastTick = std::to_string(batch.lastTick)});
        });
  Route(r, "PUT", "/_api/replication/batch/:id",
        [&state, &endpoint](const Context&, const Request& req, ResponseWriter& w, const Params& p) {
          auto ttl = BatchTTL(req);
          if (!ttl) return WriteError(w, ttl.error());
          if (!state.batches.Extend(endpoint.name(), p.Get("id"), *ttl)) return BatchNotFound(w);
          WriteBody(w, 204, "", "");
        });
  Route(r, "DELETE", "/_api/replication/batch/:id",
        [&state, &endpoint](const Context&, const Request&, ResponseWriter& w, const Params& p) {
          if (!state.batches.Delete(endpoint.name(), p.Get("id"))) return BatchNotFound(w);
          WriteBody(w, 204, "", "");
        });
}

// A document answer holds at most this many documents, so that a client
// must page through a large chunk by offset.
constexpr size_t kMaxDocumentsPerAnswer = 500;

// Event types of the write-ahead log.
constexpr int kCollectionCreate = 2000;
constexpr int kCollectionDrop = 2001;
constexpr int kCollectionTruncate = 2004;
constexpr int kIndexCreate = 2100;
constexpr int kIndexDrop = 2101;
constexpr int kDocumentUpsert = 2300;
constexpr int kEdgeUpsert = 2301;
constexpr int kDocumentRemove = 2302;

struct KeysReply {
  std::string id = {};
  int64_t count = 0;
};
CS_RECORD(KeysReply, CS_FIELD(id, "id"), CS_FIELD(count, "count"))

struct ChunkReply {
  std::string low = {};
  std::string high = {};
  std::string hash = {};
};
CS_RECORD(ChunkReply, CS_FIELD(low, "low"), CS_FIELD(high, "high"), CS_FIELD(hash, "hash"))

struct ChecksumReply {
  OkEnvelope envelope = {};
  std::string checksum = {};
};
CS_RECORD(ChecksumReply, CS_EMBED(envelope), CS_FIELD(checksum, "checksum"))

struct WalEvent {
  std::string tick = {};
  int type = 0;
  std::string db = {};
  std::string cuid = {};
  std::string tid = "0";
  json::RawMessage data = {};
};
CS_RECORD(WalEvent, CS_FIELD(tick, "tick"), CS_FIELD(type, "type"), CS_FIELD(db, "db"), CS_FIELD(cuid, "cuid"),
          CS_FIELD(tid, "tid"), CS_FIELD(data, "data", omitempty))

// A query value as a non-negative integer; `fallback` when absent or empty.
ApiResult<uint64_t> QueryNumber(const Request& req, std::string_view key, uint64_t fallback) {
  const auto text = req.Query(key);
  if (!text || text->empty()) return fallback;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return ApiFail(400, kErrHttpBadParameter, fmt::format("invalid value for {}: {}", key, *text));
  }
  return value;
}

// The exchange and the chunk a keys/docs request names; the low key must
// be the chunk's first key.
ApiResult<std::span<const StoredDocument>> RequestedChunk(const KeySnapshot& docs, const Request& req) {
  const uint64_t chunkSize = FAKECLUSTER_TRY(QueryNumber(req, "chunkSize", 0));
  const uint64_t chunk = FAKECLUSTER_TRY(QueryNumber(req, "chunk", 0));
  if (chunkSize == 0) return ApiFail(400, kErrHttpBadParameter, "chunkSize must be positive");
  const auto keys = Chunk(docs, chunkSize, chunk);
  if (keys.empty() || keys.front().key != req.Query("low").value_or("")) {
    return ApiFail(400, kErrHttpBadParameter, "no chunk with that number and low key");
  }
  return keys;
}

void InstallKeyExchanges(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "POST", "/_api/replication/keys",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          const std::string batchId = req.Query("batchId").value_or("");
          const auto batch = state.batches.Find(endpoint.name(), batchId);
          if (!batch || batch->database != RequestDatabase(ctx)) return BatchNotFound(w);
          auto shard = state.documents.ShardContents(*batch->view, req.Query("collection").value_or(""));
          if (!shard) return WriteError(w, shard.error());
          const auto docs = std::make_shared<const KeySnapshot>(std::move(shard->docs));
          if (!state.batches.Keep(endpoint.name(), batchId, docs)) return BatchNotFound(w);
          WriteRecord(w, 200,
                      KeysReply{.id = state.key_exchanges.Open(docs), .count = static_cast<int64_t>(docs->size())});
        });
  Route(r, "GET", "/_api/replication/keys/:id",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params& p) {
          const auto docs = state.key_exchanges.Find(p.Get("id"));
          if (!docs) return WriteError(w, 404, kErrHttpNotFound, "key exchange not found");
          auto chunkSize = QueryNumber(req, "chunkSize", 0);
          if (!chunkSize) return WriteError(w, chunkSize.error());
          if (*chunkSize == 0) return WriteError(w, 400, kErrHttpBadParameter, "chunkSize must be positive");
          std::vector<ChunkReply> chunks;
          for (size_t i = 0; i * *chunkSize < docs->size(); ++i) {
            const auto keys = Chunk(*docs, *chunkSize, i);
            chunks.push_back({.low = keys.front().key, .high = keys.back().key, .hash = KeysHash(keys)});
          }
          WriteRecord(w, 200, chunks);
        });
  Route(r, "PUT", "/_api/replication/keys/:id",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params& p) {
          const auto docs = state.key_exchanges.Find(p.Get("id"));
          if (!docs) return WriteError(w, 404, kErrHttpNotFound, "key exchange not found");
          auto keys = RequestedChunk(*docs, req);
          if (!keys) return WriteError(w, keys.error());
          const std::string type = req.Query("type").value_or("");
          if (type == "keys") {
            std::vector<std::vector<std::string>> pairs;
            for (const StoredDocument& d : *keys) pairs.push_back({d.key, d.rev});
            return WriteRecord(w, 200, pairs);
          }
          if (type != "docs") return WriteError(w, 400, kErrHttpBadParameter, "type must be keys or docs");
          auto indices = DecodeBody<std::vector<uint64_t>>(req);
          if (!indices) return WriteError(w, indices.error());
          auto offset = QueryNumber(req, "offset", 0);
          if (!offset) return WriteError(w, offset.error());
          // Entries before the offset were sent before: null stands in.
          std::vector<json::RawMessage> out(std::min<size_t>(*offset, indices->size()));
          for (size_t i = out.size(); i < indices->size() && i < *offset + kMaxDocumentsPerAnswer; ++i) {
            if ((*indices)[i] >= keys->size()) return WriteError(w, 400, kErrHttpBadParameter, "index out of range");
            out.emplace_back((*keys)[(*indices)[i]].text);
          }
          WriteRecord(w, 200, out);
        });
  Route(r, "GET", "/_api/collection/:shard/checksum",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
          auto shard = state.documents.ShardContents(RequestDatabase(ctx), p.Get("shard"));
          if (!shard) return WriteError(w, shard.error());
          WriteRecord(w, 200, ChecksumReply{.checksum = KeysHash(shard->docs)});
        });
}

// The event of one log entry of the database; nullopt for another
// database's entry.
std::optional<WalEvent> EventOf(const Change<WalEntry>& change, const std::string& db) {
  const WalEntry& d = change.data;
  if (d.where->database != db) return std::nullopt;
  WalEvent e{.tick = std::to_string(change.index), .db = db, .cuid = d.where->shard};
  const auto raw = [](const nlohmann::json& v) { return json::RawMessage(v.dump()); };
  switch (d.op) {
    case WalEntry::Op::kDocument:
      e.type = d.where->edges ? kEdgeUpsert : kDocumentUpsert;
      e.data = d.document;
      break;
    case WalEntry::Op::kRemove:
      e.type = kDocumentRemove;
      e.data = raw({{"_key", d.key}, {"_rev", d.rev}});
      break;
    case WalEntry::Op::kTruncate:
      e.type = kCollectionTruncate;
      break;
    case WalEntry::Op::kCreateCollection:
      e.type = kCollectionCreate;
      e.data = raw(d.description);
      break;
    case WalEntry::Op::kDropCollection:
      e.type = kCollectionDrop;
      break;
    case WalEntry::Op::kCreateIndex:
      e.type = kIndexCreate;
      e.data = raw(d.description);
      break;
    case WalEntry::Op::kDropIndex:
      e.type = kIndexDrop;
      e.data = raw(d.description);
      break;
  }
  return e;
}

// GET /_api/wal/tail: the database's events after "from" (exclusive),
// continuing a scan at "lastScanned", until the body reaches "chunkSize"
// bytes. 204 when nothing of the database was found. When the log no
// longer holds the entries right after the scan's position, the answer
// says so (frompresent false) and carries nothing: the reader cannot
// follow on from there.
void InstallWALTail(State& state, Endpoint& endpoint) {
  Route(endpoint.router(), "GET", "/_api/wal/tail",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          const auto from = QueryNumber(req, "from", 0);
          const auto lastScanned = QueryNumber(req, "lastScanned", 0);
          const auto chunkSize = QueryNumber(req, "chunkSize", 0);
          for (const auto* bad : {&from, &lastScanned, &chunkSize}) {
            if (!*bad) return WriteError(w, bad->error());
          }
          const ChangeLog<WalEntry>& log = state.documents.Log(endpoint.server_id());
          const std::string& db = RequestDatabase(ctx);
          const uint64_t start = std::max(*from, *lastScanned);
          uint64_t scanned = start;
          std::string body;
          bool present = true;
          // The log is copied a page at a time: an answer cut by the chunk
          // size copies a little more than it sends, not the rest of a long
          // log.
          constexpr size_t kPage = 256;
          for (bool more = true; more;) {
            const auto page = log.Since(scanned, kPage);
            // Dropped entries leave a gap: the answer ends before it, and
            // tells when the gap is right after the position asked for.
            if (!page.empty() && page.front().index != scanned + 1) {
              present = scanned != start;
              break;
            }
            more = page.size() == kPage;
            for (const Change<WalEntry>& change : page) {
              if (*chunkSize != 0 && body.size() >= *chunkSize) {
                more = false;
                break;
              }
              scanned = change.index;
              const auto event = EventOf(change, db);
              if (!event) continue;
              auto text = json::Marshal(*event);
              if (!text) return WriteError(w, 500, 0, text.error().Message());
              body += *text;
              body += '\n';
            }
          }
          w.header().Set("x-corvane-replication-lastscanned", std::to_string(scanned));
          w.header().Set("x-corvane-replication-checkmore", scanned < log.LastIndex() ? "true" : "false");
          w.header().Set("x-corvane-replication-frompresent", present ? "true" : "false");
          if (body.empty()) return WriteBody(w, 204, "", "");
          WriteBody(w, 200, body, kJsonContentType);
        });
}

}  // namespace

void InstallReplicationRoutes(State& state, Endpoint& endpoint) {
  InstallBatches(state, endpoint);
  InstallKeyExchanges(state, endpoint);
  InstallWALTail(state, endpoint);
}

}  // namespace corvanesync::fakecluster
