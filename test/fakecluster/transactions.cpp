/*
 * Tracks transactions and serves the HTTP routes that begin, list, query, commit and abort them. A
 * transaction starts as "running" and ends once, as "committed" or "aborted"; it stays in the map
 * afterwards, so its state can still be asked for. Writes are not buffered here: Remember keeps
 * what each written key held before, Commit discards that, and Abort hands it to the route, which
 * has PutBack write it to the document store. The store's mutex guards states and remembered
 * documents, and is not held while PutBack runs.
 */
#include "fakecluster/transactions.h"

#include "fakecluster/json_route.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;

// Also the answer for a transaction of another database, so that an ID reveals nothing outside its
// own.
ApiError TransactionNotFound(const std::string& id) {
  return {404, kErrTransactionNotFound, "transaction '" + id + "' not found"};
}

Json Status(const std::string& id, const std::string& state) { return Json{{"id", id}, {"status", state}}; }

// A lone string counts as a list of one, and an empty array is accepted.
bool IsNameList(const Json& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

// Puts back what an aborted transaction's writes replaced. A collection
// dropped since, or a document already as it was, is left as it is.
void PutBack(DocumentStore& store, const std::string& db, const Replaced& replaced) {
  for (const auto& [where, before] : replaced) {
    const auto& [collection, key] = where;
    // Nothing remembered means the key had no document before the transaction, so undoing the
    // write is a removal.
    if (!before) {
      std::vector<InputDocument> doc(1);
      doc[0].key = key;
      (void)store.Write(db, collection, WriteOp::kRemove, doc, {});
      continue;
    }
    auto doc = ParseDocuments(before->text.View(), true);
    // Text that does not parse is skipped, and the remaining documents are still put back.
    if (!doc) continue;
    WriteOptions restore;
    // Covers both cases: a document the transaction changed is overwritten, and one it removed is
    // inserted again.
    restore.overwrite_mode = "replace";
    restore.is_restore = true;
    (void)store.Write(db, collection, WriteOp::kInsert, *doc, restore);
  }
}

}  // namespace

ApiResult<Json> TransactionStore::Begin(const std::string& db, const Json& collections) {
  // Also catches a request without the member, for which the route passes null.
  if (!collections.is_object()) return ApiFail(400, kErrHttpBadParameter, "missing 'collections' object");
  for (const auto& [kind, names] : collections.items()) {
    // The names are only checked for their form; the transaction does not keep them.
    if ((kind != "read" && kind != "write" && kind != "exclusive") || !IsNameList(names)) {
      return ApiFail(400, kErrHttpBadParameter, "invalid 'collections' entry '" + kind + "'");
    }
  }
  std::lock_guard lock(mu_);
  // Numbered only after the checks, so a refused begin uses up no ID.
  const std::string id = std::to_string(next_id_++);
  transactions_[id] = Trx{.db = db, .state = "running"};
  return Status(id, "running");
}

ApiResult<Json> TransactionStore::Get(const std::string& db, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = transactions_.find(id);
  if (it == transactions_.end() || it->second.db != db) return std::unexpected(TransactionNotFound(id));
  return Status(id, it->second.state);
}

// The one way out of "running", shared by Commit and Abort. Returns the new status together with
// the remembered documents, which then belong to the caller.
ApiResult<std::pair<Json, Replaced>> TransactionStore::End(const std::string& db, const std::string& id,
                                                           const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = transactions_.find(id);
  if (it == transactions_.end() || it->second.db != db) return std::unexpected(TransactionNotFound(id));
  std::string& state = it->second.state;
  // Repeating the same end succeeds, so a client may retry a commit; committing an aborted
  // transaction, or the reverse, gets 409.
  if (state != "running" && state != to) {
    return ApiFail(409, kErrTransactionDisallowed, "transaction '" + id + "' is already " + state);
  }
  state = to;
  // Emptied as it is handed over: a second abort gets nothing to put back and cannot overwrite
  // what was written after the first.
  return std::pair(Status(id, state), std::exchange(it->second.replaced, {}));
}

// The remembered documents are dropped with `ended`, which makes the writes final.
ApiResult<Json> TransactionStore::Commit(const std::string& db, const std::string& id) {
  auto ended = FAKECLUSTER_TRY(End(db, id, "committed"));
  return std::move(ended.first);
}

// Changes only the state; the caller has to put the returned documents back.
ApiResult<std::pair<Json, Replaced>> TransactionStore::Abort(const std::string& db, const std::string& id) {
  return End(db, id, "aborted");
}

// Takes the document as it was before the write, nullopt when there was none. The state is checked
// under the same lock that stores it, so nothing is added once the transaction has ended.
ApiResult<void> TransactionStore::Remember(const std::string& db, const std::string& id, const std::string& collection,
                                           const std::string& key, std::optional<StoredDocument> before) {
  std::lock_guard lock(mu_);
  auto it = transactions_.find(id);
  if (it == transactions_.end() || it->second.db != db) return std::unexpected(TransactionNotFound(id));
  if (it->second.state != "running") {
    return ApiFail(410, kErrTransactionDisallowed, "transaction '" + id + "' is not running");
  }
  // Only the first call for a key counts. If a transaction takes a document from revision 1 to 2
  // and then to 3, the second call, bringing revision 2, is ignored and an abort returns to 1. A
  // key first remembered as absent stays so and is removed.
  it->second.replaced.try_emplace({collection, key}, std::move(before));
  return {};
}

std::vector<Json> TransactionStore::List(const std::string& db) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, trx] : transactions_) {
    // Ended transactions are listed as well. The field is "state" here, but "status" in the
    // answers about a single transaction.
    if (trx.db == db) out.push_back(Json{{"id", id}, {"state", trx.state}});
  }
  return out;
}

// Get takes and releases the lock, so the answer holds for that moment only; Remember checks again
// for itself.
ApiResult<void> TransactionStore::CheckRunning(const std::string& db, const std::string& id) const {
  auto status = Get(db, id);
  if (!status) return std::unexpected(status.error());
  if ((*status)["status"] != "running") {
    return ApiFail(410, kErrTransactionDisallowed, "transaction '" + id + "' is not running");
  }
  return {};
}

void InstallTransactionRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "POST", "/_api/transaction/begin",
        DatabaseRoute(state,
                      [&state](const Context&, const std::string& db, const httpserver::Request& req,
                               const httpserver::Params&) -> ApiResult<Json> {
                        const Json body = FAKECLUSTER_TRY(ParseBody(req));
                        // value() throws on anything but an object, hence the test; null then
                        // leads to Begin's 400.
                        const Json collections = body.is_object() ? body.value("collections", Json()) : Json();
                        // Every declared collection must exist.
                        if (collections.is_object()) {
                          // Done before Begin, so that an unknown collection leaves no transaction
                          // behind.
                          for (const auto& [kind, names] : collections.items()) {
                            // {"write": "orders"} is walked like {"write": ["orders"]}. Entries
                            // that are not strings are passed over here and refused by Begin.
                            for (const Json& name : names.is_array() ? names : Json::array({names})) {
                              if (name.is_string())
                                FAKECLUSTER_TRY(state.documents.Properties(db, name.get<std::string>()));
                            }
                          }
                        }
                        // Taken out first: a return from inside the braces would leak.
                        Json begun = FAKECLUSTER_TRY(state.transactions.Begin(db, collections));
                        return WithEnvelope(Json{{"result", std::move(begun)}}, 201);
                      }));
  Route(r, "GET", "/_api/transaction",
        DatabaseRoute(state,
                      [&state](const Context&, const std::string& db, const httpserver::Request&,
                               const httpserver::Params&) -> ApiResult<Json> {
                        return Json{{"transactions", state.transactions.List(db)}};
                      }));
  Route(r, "PUT", "/_api/transaction/:id",
        DatabaseRoute(state,
                      [&state](const Context&, const std::string& db, const httpserver::Request&,
                               const httpserver::Params& p) -> ApiResult<Json> {
                        Json ended = FAKECLUSTER_TRY(state.transactions.Commit(db, p.Get("id")));
                        return WithEnvelope(Json{{"result", std::move(ended)}});
                      }));
  Route(r, "DELETE", "/_api/transaction/:id",
        DatabaseRoute(state,
                      [&state](const Context&, const std::string& db, const httpserver::Request&,
                               const httpserver::Params& p) -> ApiResult<Json> {
                        auto [ended, replaced] = FAKECLUSTER_TRY(state.transactions.Abort(db, p.Get("id")));
                        // The transaction already counts as aborted, so Remember refuses further
                        // writes while the documents are put back.
                        PutBack(state.documents, db, replaced);
                        return WithEnvelope(Json{{"result", std::move(ended)}});
                      }));
  Route(r, "GET", "/_api/transaction/:id",
        DatabaseRoute(state,
                      [&state](const Context&, const std::string& db, const httpserver::Request&,
                               const httpserver::Params& p) -> ApiResult<Json> {
                        Json status = FAKECLUSTER_TRY(state.transactions.Get(db, p.Get("id")));
                        return WithEnvelope(Json{{"result", std::move(status)}});
                      }));
}

}  // namespace corvanesync::fakecluster
