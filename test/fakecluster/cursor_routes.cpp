// The coordinators' query routes: cursors (/_api/cursor), query checks
// (/_api/query) and plans (/_api/explain), over the query forms query.h
// accepts. A request carrying a transaction header must name a running
// transaction of its database.
#include <algorithm>
#include <optional>

#include "fakecluster/cursors.h"
#include "fakecluster/json_route.h"
#include "fakecluster/query.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"
#include "fakecluster/transactions.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using Json = nlohmann::json;

// Parses the body and lets through only an object. An array, a string or null is valid JSON too,
// but the callers go on to call value() and index by key, which throws on such a body.
ApiResult<Json> ObjectBody(const Request& req) {
  auto body = ParseBody(req);
  if (!body) return body;
  if (!body->is_object()) return ApiFail(400, kErrHttpBadParameter, "expecting a JSON object");
  return body;
}

// A request without the header passes. With it, the id must name a transaction running in this
// database. The id is only checked: the query itself is not tied to the transaction.
ApiResult<void> CheckTransaction(const State& state, const std::string& db, const Request& req) {
  const std::string id = req.header.Get(std::string(kTransactionHeader));
  if (id.empty()) return {};
  return state.transactions.CheckRunning(db, id);
}

// The query of a body, checked and bound: the collection it reads.
struct BoundQuery {
  std::string collection;
  // Used by the route that opens a cursor; the explain route takes just the collection.
  bool sort_by_key = false;
};
// Goes from text to collection name in three steps, each with its own errors: the query must be a
// string, it must parse, and the bind variables must fit it. Missing bindVars are passed on as
// null. Whether the collection exists is not checked here; that shows when the caller reads it
// from the document store.
ApiResult<BoundQuery> BindBodyQuery(const Json& body) {
  if (!body.contains("query") || !body["query"].is_string()) {
    return ApiFail(400, kErrQueryParse, "query is empty");
  }
  auto query = ParseQuery(body["query"].get<std::string>());
  if (!query) return std::unexpected(query.error());
  auto collection = BindCollection(*query, body.value("bindVars", Json()));
  if (!collection) return std::unexpected(collection.error());
  return BoundQuery{.collection = std::move(*collection), .sort_by_key = query->sort_by_key};
}

// Reads one optional field. A missing key and an explicit null both give the fallback. A value of
// the wrong type, such as "2" for a number, makes get() throw, which becomes a 400 here and does
// not leave the handler. Numbers are converted, so 2.7 read as int64_t gives 2.
template <class T>
ApiResult<T> Field(const Json& object, const char* key, T fallback) {
  if (!object.contains(key) || object[key].is_null()) return fallback;
  try {
    return object[key].get<T>();
  } catch (const Json::exception&) {
    return ApiFail(400, kErrHttpBadParameter, std::string("invalid value for '") + key + "'");
  }
}

// "allowRetry" is read from the nested "options" object, the other fields from the body itself.
// Unlike a null field, a null "options" is refused, because value() returns the null that is there
// and not the default.
ApiResult<CursorOptions> Options(const Json& body) {
  const Json sub = body.value("options", Json::object());
  if (!sub.is_object()) return ApiFail(400, kErrHttpBadParameter, "options must be an object");
  CursorOptions o;
  o.batch_size = FAKECLUSTER_TRY(Field<int64_t>(body, "batchSize", 0));
  // Zero passes, as it is also what a missing batchSize gives; the cursor store receives it
  // unchanged.
  if (o.batch_size < 0) return ApiFail(400, kErrHttpBadParameter, "batchSize must be positive");
  o.count = FAKECLUSTER_TRY(Field<bool>(body, "count", false));
  o.ttl = FAKECLUSTER_TRY(Field<double>(body, "ttl", 0));
  o.allow_retry = FAKECLUSTER_TRY(Field<bool>(sub, "allowRetry", false));
  return o;
}

}  // namespace

// Each coordinator gets its own routes, while the state behind them is shared. The endpoint's
// index goes along with each cursor call as the owner, so that a cursor is found only through the
// coordinator that opened it. The handlers keep a reference to the state, which must outlive them.
void InstallCursorRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  const int owner = endpoint.index();
  Route(
      r, "POST", "/_api/cursor",
      DatabaseRoute(
          state,
          [&state, owner](const Context&, const std::string& db, const Request& req, const Params&) -> ApiResult<Json> {
            // The transaction is checked before the body is read, so a request wrong in both ways
            // gets the transaction's error.
            FAKECLUSTER_TRY(CheckTransaction(state, db, req));
            const Json body = FAKECLUSTER_TRY(ObjectBody(req));
            const BoundQuery query = FAKECLUSTER_TRY(BindBodyQuery(body));
            const CursorOptions options = FAKECLUSTER_TRY(Options(body));
            // The whole collection is read once, when the cursor opens. Later batches come from
            // this copy, so writes made in between do not show up in them.
            std::vector<StoredDocument> stored = FAKECLUSTER_TRY(state.documents.Documents(db, query.collection));
            // Sorting needs the keys and therefore happens before the texts are moved out below.
            // Without SORT the documents stay in the order the store returned.
            if (query.sort_by_key) std::ranges::sort(stored, {}, &StoredDocument::key);
            std::vector<CursorStore::Document> documents;
            for (StoredDocument& d : stored) documents.push_back(std::move(d.text));
            return state.cursors.Open(owner, db, std::move(documents), options);
          }));
  // Serves both routes that follow. The one without ":batch" yields an empty parameter, so batch
  // stays unset and the cursor simply moves on; the other one names the batch it wants, which may
  // be one already sent.
  const auto next = [&state, owner](const Context&, const std::string& db, const Request& req,
                                    const Params& p) -> ApiResult<Json> {
    FAKECLUSTER_TRY(CheckTransaction(state, db, req));
    std::optional<std::string> batch;
    if (const std::string b = p.Get("batch"); !b.empty()) batch = b;
    return state.cursors.Next(owner, db, p.Get("id"), batch);
  };
  Route(r, "POST", "/_api/cursor/:id", DatabaseRoute(state, next));
  Route(r, "POST", "/_api/cursor/:id/:batch", DatabaseRoute(state, next));
  Route(r, "DELETE", "/_api/cursor/:id",
        DatabaseRoute(state,
                      [&state, owner](const Context&, const std::string& db, const Request& req,
                                      const Params& p) -> ApiResult<Json> {
                        FAKECLUSTER_TRY(CheckTransaction(state, db, req));
                        return state.cursors.Delete(owner, db, p.Get("id"));
                      }));
  // Checks the syntax only. No bind values are read and no collection is looked up, so a query
  // over a missing collection passes and "collections" stays empty. A transaction header is not
  // looked at either.
  Route(r, "POST", "/_api/query",
        DatabaseRoute(state,
                      [](const Context&, const std::string&, const Request& req, const Params&) -> ApiResult<Json> {
                        const Json body = FAKECLUSTER_TRY(ObjectBody(req));
                        if (!body.contains("query") || !body["query"].is_string()) {
                          return ApiFail(400, kErrQueryParse, "query is empty");
                        }
                        const Query query = FAKECLUSTER_TRY(ParseQuery(body["query"].get<std::string>()));
                        return WithEnvelope(Json{{"parsed", true},
                                                 {"collections", Json::array()},
                                                 {"bindVars", Json::array({"@" + query.collection_param})}});
                      }));
  Route(
      r, "POST", "/_api/explain",
      DatabaseRoute(
          state, [&state](const Context&, const std::string& db, const Request& req, const Params&) -> ApiResult<Json> {
            FAKECLUSTER_TRY(CheckTransaction(state, db, req));
            const Json body = FAKECLUSTER_TRY(ObjectBody(req));
            const std::string collection = FAKECLUSTER_TRY(BindBodyQuery(body)).collection;
            // Also the check that the collection exists: an unknown one ends the request here with
            // the store's error.
            const int64_t count = FAKECLUSTER_TRY(state.documents.Count(db, collection));
            // A fixed plan of three nodes in which only the collection's name and size vary. For 5
            // documents the estimate is 5 items at a cost of 7. The plan is the same with and
            // without SORT.
            const Json plan = {
                {"nodes", Json::array({Json{{"type", "SingletonNode"}, {"id", 1}},
                                       Json{{"type", "EnumerateCollectionNode"}, {"id", 2}, {"collection", collection}},
                                       Json{{"type", "ReturnNode"}, {"id", 3}}})},
                {"rules", Json::array()},
                {"collections", Json::array({Json{{"name", collection}, {"type", "read"}}})},
                {"variables", Json::array()},
                {"estimatedCost", static_cast<double>(count + 2)},
                {"estimatedNrItems", count}};
            return WithEnvelope(Json{{"plan", plan},
                                     {"warnings", Json::array()},
                                     {"stats",
                                      {{"rulesExecuted", 0},
                                       {"rulesSkipped", 0},
                                       {"plansCreated", 1},
                                       {"peakMemoryUsage", 0},
                                       {"executionTime", 0.0}}},
                                     {"cacheable", true}});
          }));
}

}  // namespace corvanesync::fakecluster
