// The coordinators' document routes over the document store: one
// document by key, or many in one request (an array body; each element
// answered in place, failures inline as error envelopes). A write that
// names a stream transaction tells it what it replaces (transactions.h).
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/side_by_side.h"
#include "fakecluster/state.h"
#include "fakecluster/transactions.h"
#include "json/writer.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

// What the caller asked to get back.
struct ReplyOptions {
  bool silent = false;
  bool return_new = false;
  bool return_old = false;
};

ReplyOptions ReadReplyOptions(const Request& req) {
  return ReplyOptions{.silent = QueryFlag(req, "silent").value_or(false),
                      .return_new = QueryFlag(req, "returnNew").value_or(false),
                      .return_old = QueryFlag(req, "returnOld").value_or(false)};
}

WriteOptions ReadWriteOptions(const Request& req) {
  WriteOptions o = ReadRevisionAndMergeOptions(req);
  if (auto mode = req.Query("overwriteMode")) {
    o.overwrite_mode = *mode;
  } else if (QueryFlag(req, "overwrite").value_or(false)) {
    o.overwrite_mode = "replace";
  }
  o.is_restore = QueryFlag(req, "isRestore").value_or(false);
  return o;
}

// A write is acknowledged 201 once synced, 202 before.
int WriteStatus(const Request& req, int synced, int accepted) {
  return QueryFlag(req, "waitForSync").value_or(false) ? synced : accepted;
}

void AppendError(std::string& out, const ApiError& e) {
  out.append("{\"error\":true,\"code\":");
  out.append(std::to_string(e.code));
  out.append(",\"errorNum\":");
  out.append(std::to_string(e.errorNum));
  out.append(",\"errorMessage\":");
  json::AppendString(out, e.errorMessage);
  out.push_back('}');
}

void AppendMeta(std::string& out, std::string_view coll, const std::string& key, const std::string& rev) {
  // One buffer for the IDs of a thread's answers: a large answer would
  // otherwise allocate a string per document.
  thread_local std::string id;
  id.assign(coll).append("/").append(key);
  out.append("{\"_id\":");
  json::AppendString(out, id);
  out.append(",\"_key\":");
  json::AppendString(out, key);
  out.append(",\"_rev\":");
  json::AppendString(out, rev);
}

void AppendResult(std::string& out, std::string_view coll, const ApiResult<WriteResult>& r, const ReplyOptions& o) {
  if (!r) return AppendError(out, r.error());
  if (o.silent) return out.append("{}"), void();
  AppendMeta(out, coll, r->key, r->rev);
  if (!r->old_rev.empty() && r->old_rev != r->rev) {
    out.append(",\"_oldRev\":");
    json::AppendString(out, r->old_rev);
  }
  if (o.return_new && !r->new_text.empty()) out.append(",\"new\":").append(r->new_text.View());
  if (o.return_old && !r->old_text.empty()) out.append(",\"old\":").append(r->old_text.View());
  out.push_back('}');
}

// The running transaction a write names ("x-corvane-trx-id"); empty for
// none.
ApiResult<std::string> WriteTransaction(const State& state, const std::string& db, const Request& req) {
  std::string id = req.header.Get(std::string(kTransactionHeader));
  if (!id.empty()) FAKECLUSTER_TRY(state.transactions.CheckRunning(db, id));
  return id;
}

// Tells transaction `trx` what the documents named by key are before the
// write replaces them.
void RememberBefore(State& state, const std::string& db, const std::string& trx, const std::string& coll,
                    std::span<const InputDocument> docs) {
  for (const InputDocument& d : docs) {
    if (d.error || !d.key) continue;
    auto before = state.documents.Read(db, coll, *d.key);
    (void)state.transactions.Remember(db, trx, coll, *d.key, before ? std::optional(*before) : std::nullopt);
  }
}

// ... and the documents the write made under keys of its own.
void RememberMade(State& state, const std::string& db, const std::string& trx, const std::string& coll,
                  std::span<const ApiResult<WriteResult>> results) {
  for (const auto& r : results) {
    if (r) (void)state.transactions.Remember(db, trx, coll, r->key, std::nullopt);
  }
}

// The most a thread keeps of its answer buffer.
constexpr size_t kKeptAnswerBytes = size_t{8} << 20;

// Many documents: the body is an array, the answer one element for each.
void WriteMany(State& state, const std::string& db, const Request& req, ResponseWriter& w, const std::string& coll,
               WriteOp op, int synced, int accepted) {
  auto trx = WriteTransaction(state, db, req);
  if (!trx) return WriteError(w, trx.error());
  auto docs = ParseMany(req);
  if (!docs) return WriteError(w, docs.error());
  if (!trx->empty()) {
    for (const auto& piece : *docs) RememberBefore(state, db, *trx, coll, piece);
  }
  auto results = state.documents.Write(db, coll, op, *docs, ReadWriteOptions(req));
  if (!results) return WriteError(w, results.error());
  if (!trx->empty()) {
    for (const auto& piece : *results) RememberMade(state, db, *trx, coll, piece);
  }
  const ReplyOptions o = ReadReplyOptions(req);
  // The answer is built in buffers the thread keeps between requests: a
  // large answer in fresh memory costs a page fault for every 4 KiB. Each
  // piece of the results answers in a buffer of its own, side by side, and
  // the pieces are joined after.
  thread_local std::string out;
  thread_local std::vector<std::string> kept;
  // The helpers see this thread's buffers by reference (each thread has
  // its own thread_local).
  std::vector<std::string>& answers = kept;
  if (answers.size() < results->size()) answers.resize(results->size());
  SideBySide(results->size(), [&](size_t k) {
    // Appended to through a string object on this thread's stack, then
    // put back: the kept strings of neighbouring pieces share a cache line,
    // and every append writes the string's length.
    std::string answer = std::move(answers[k]);
    answer.clear();
    for (const ApiResult<WriteResult>& r : (*results)[k]) {
      answer.push_back(',');
      AppendResult(answer, coll, r, o);
    }
    answers[k] = std::move(answer);
  });
  size_t size = 2;
  for (size_t k = 0; k < results->size(); ++k) size += answers[k].size();
  out.clear();
  out.reserve(size);
  out.push_back('[');
  for (size_t k = 0; k < results->size(); ++k) {
    // Every element comes with a comma before it but the first.
    std::string_view answer = answers[k];
    if (out.size() == 1 && !answer.empty()) answer.remove_prefix(1);
    out.append(answer);
  }
  out.push_back(']');
  WriteBody(w, WriteStatus(req, synced, accepted), out, kJsonContentType);
  if (out.capacity() > kKeptAnswerBytes) {
    std::string().swap(out);
    answers = {};
  }
}

// One document by key (from the path) or, for a create, from the body.
void WriteOne(State& state, const std::string& db, const Request& req, ResponseWriter& w, const std::string& coll,
              const std::string& key, WriteOp op, int synced, int accepted) {
  auto trx = WriteTransaction(state, db, req);
  if (!trx) return WriteError(w, trx.error());
  std::vector<InputDocument> docs(1);
  if (op != WriteOp::kRemove) {
    auto parsed = ParseDocuments(req.body, true);
    if (!parsed) return WriteError(w, parsed.error());
    docs = std::move(*parsed);
  }
  if (!key.empty()) docs[0].key = key;
  if (!trx->empty()) RememberBefore(state, db, *trx, coll, docs);
  auto results = state.documents.Write(db, coll, op, docs, ReadWriteOptions(req));
  if (!results) return WriteError(w, results.error());
  if (!trx->empty()) RememberMade(state, db, *trx, coll, *results);
  const auto& r = results->front();
  if (!r) return WriteError(w, r.error());
  std::string out;
  AppendResult(out, coll, r, ReadReplyOptions(req));
  w.header().Set("ETag", "\"" + r->rev + "\"");
  WriteBody(w, WriteStatus(req, synced, accepted), out, kJsonContentType);
}

// A read's answer for one stored document, or the failure to answer.
ApiResult<StoredDocument> ReadChecked(DocumentStore& store, const std::string& db, const Request& req,
                                      const std::string& coll, const std::string& key) {
  auto doc = FAKECLUSTER_TRY(store.Read(db, coll, key));
  const std::string if_match = Unquote(req.header.Get("If-Match"));
  if (!if_match.empty() && if_match != doc.rev) return ApiFail(412, kErrConflict, "conflict, _rev values do not match");
  return doc;
}

void InstallRead(State& state, httpserver::Router& r) {
  DocumentStore& store = state.documents;
  for (const char* method : {"GET", "HEAD"}) {
    Route(r, method, "/_api/document/:coll/:key",
          OnDatabase(state, [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
            auto doc = ReadChecked(store, db, req, p.Get("coll"), p.Get("key"));
            if (!doc) return WriteError(w, doc.error());
            w.header().Set("ETag", "\"" + doc->rev + "\"");
            if (Unquote(req.header.Get("If-None-Match")) == doc->rev) return WriteBody(w, 304, "", "");
            WriteBody(w, 200, doc->text.View(), kJsonContentType);
          }));
  }
}

void ReadMany(DocumentStore& store, const std::string& db, const Request& req, ResponseWriter& w,
              const std::string& coll) {
  auto docs = ParseMany(req);
  if (!docs) return WriteError(w, docs.error());
  std::string out = "[";
  for (const auto& piece : *docs) {
    for (const InputDocument& d : piece) {
      if (out.size() > 1) out.push_back(',');
      auto doc =
          d.error ? ApiResult<StoredDocument>(std::unexpected(*d.error)) : store.Read(db, coll, d.key.value_or(""));
      if (!doc && doc.error().errorNum == kErrCollectionNotFound) return WriteError(w, doc.error());
      if (doc) {
        out.append(doc->text.View());
      } else {
        AppendError(out, doc.error());
      }
    }
  }
  out.push_back(']');
  WriteBody(w, 200, out, kJsonContentType);
}

// The bulk import: "type" "documents" reads one JSON object per line (an
// empty line counts as empty), "list" or "array" one array. "onDuplicate"
// is what an existing key gets ("error", "update", "replace", "ignore").
void ServeImport(DocumentStore& store, const std::string& db, const Request& req, ResponseWriter& w) {
  const std::string coll = req.Query("collection").value_or("");
  const std::string type = req.Query("type").value_or("documents");
  std::vector<InputDocument> docs;
  std::vector<std::string> details;
  int64_t empty = 0, errors = 0, created = 0, updated = 0, ignored = 0;
  if (type == "documents") {
    std::string_view rest = req.body;
    for (size_t line = 1; !rest.empty(); ++line) {
      const size_t end = rest.find('\n');
      const std::string_view text = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (utils::TrimSpace(text).empty()) {
        ++empty;
        continue;
      }
      auto parsed = ParseDocuments(text, true);
      if (!parsed) {
        ++errors;
        details.push_back("at line " + std::to_string(line) + ": " + parsed.error().errorMessage);
        continue;
      }
      docs.push_back(std::move(parsed->front()));
    }
  } else {
    auto parsed = ParseDocuments(req.body, false);
    if (!parsed) return WriteError(w, parsed.error());
    docs = std::move(*parsed);
  }
  WriteOptions opts;
  const std::string onDuplicate = req.Query("onDuplicate").value_or("error");
  if (onDuplicate != "error") opts.overwrite_mode = onDuplicate;
  if (QueryFlag(req, "overwrite").value_or(false)) {
    if (auto st = store.Truncate(db, coll); !st) return WriteError(w, st.error());
  }
  auto results = store.Write(db, coll, WriteOp::kInsert, docs, opts);
  if (!results) return WriteError(w, results.error());
  for (const auto& r : *results) {
    if (!r) {
      ++errors;
      details.push_back(r.error().errorMessage);
    } else if (r->old_rev.empty()) {
      ++created;
    } else {
      ++(onDuplicate == "ignore" ? ignored : updated);
    }
  }
  nlohmann::json out = {
      {"created", created}, {"errors", errors}, {"empty", empty}, {"updated", updated}, {"ignored", ignored}};
  if (QueryFlag(req, "details").value_or(false)) out["details"] = details;
  WriteObject(w, 201, std::move(out));
}

}  // namespace

void InstallDocumentRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  DocumentStore& store = state.documents;
  InstallRead(state, r);
  Route(r, "POST", "/_api/import",
        OnDatabaseChange(state, WriteKind::kData,
                         [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params&) {
                           ServeImport(store, db, req, w);
                         }));

  // Many documents with an array body; a create may also carry one.
  struct Many {
    const char* method;
    WriteOp op;
    int synced, accepted;
  };
  for (Many m : {Many{"POST", WriteOp::kInsert, 201, 202}, Many{"PUT", WriteOp::kReplace, 201, 202},
                 Many{"PATCH", WriteOp::kUpdate, 201, 202}, Many{"DELETE", WriteOp::kRemove, 200, 202}}) {
    Route(r, m.method, "/_api/document/:coll",
          [&state, &store, m](const Context& ctx, const Request& req, ResponseWriter& w, const Params& p) {
            const std::string& db = RequestDatabase(ctx);
            if (!CanUse(state, ctx, db)) return WriteError(w, Forbidden());
            const std::string coll = p.Get("coll");
            // A read of many documents by key: "onlyget" "true" or "1".
            if (const auto onlyget = req.Query("onlyget");
                m.op == WriteOp::kReplace && (onlyget == "true" || onlyget == "1")) {
              return ReadMany(store, db, req, w, coll);
            }
            if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
            if (m.op == WriteOp::kInsert && !utils::TrimSpace(req.body).starts_with('[')) {
              return WriteOne(state, db, req, w, coll, "", m.op, m.synced, m.accepted);
            }
            WriteMany(state, db, req, w, coll, m.op, m.synced, m.accepted);
          });
  }
  for (Many m : {Many{"PUT", WriteOp::kReplace, 201, 202}, Many{"PATCH", WriteOp::kUpdate, 201, 202},
                 Many{"DELETE", WriteOp::kRemove, 200, 202}}) {
    Route(r, m.method, "/_api/document/:coll/:key",
          OnDatabaseChange(state, WriteKind::kData,
                           [&state, m](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
                             WriteOne(state, db, req, w, p.Get("coll"), p.Get("key"), m.op, m.synced, m.accepted);
                           }));
  }
}

}  // namespace corvanesync::fakecluster
