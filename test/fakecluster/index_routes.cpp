// The coordinators' index routes over the document store.
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

// The handlers hold a reference to the store inside `state`, so `state` must outlive the router
// they are installed on.
void InstallIndexRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  DocumentStore& store = state.documents;
  Route(r, "GET", "/_api/index",
        OnDatabase(state, [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params&) {
          // A missing "collection" becomes an empty name, which the store gets like any other
          // name.
          auto indexes = store.Indexes(db, req.Query("collection").value_or(""));
          if (!indexes) return WriteError(w, indexes.error());
          Json identifiers = Json::object();
          // The same definitions go out twice, as a list and keyed by "id"; every index must
          // therefore carry a string "id", or get throws.
          for (const auto& idx : *indexes) identifiers[idx["id"].get<std::string>()] = idx;
          WriteObject(w, 200, {{"indexes", *indexes}, {"identifiers", std::move(identifiers)}});
        }));
  Route(r, "POST", "/_api/index",
        OnDatabaseChange(state, WriteKind::kData,
                         [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params&) {
                           auto body = ParseBody(req);
                           if (!body) return WriteError(w, body.error());
                           // The parsed body is moved into the store, so `body` must not be read
                           // after this call.
                           auto ensured = store.EnsureIndex(db, req.Query("collection").value_or(""), std::move(*body));
                           if (!ensured) return WriteError(w, ensured.error());
                           // Bound by reference, so the flag set below lands in the definition
                           // that is written out.
                           auto& [idx, created] = *ensured;
                           idx["isNewlyCreated"] = created;
                           // When the store reports that nothing new was made, the answer is 200
                           // with "isNewlyCreated" false; a new index gives 201 and true.
                           WriteObject(w, created ? 201 : 200, idx);
                         }));
  Route(r, "GET", "/_api/index/:coll/:id",
        OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
          auto idx = store.Index(db, p.Get("coll"), p.Get("id"));
          if (!idx) return WriteError(w, idx.error());
          WriteObject(w, 200, *idx);
        }));
  Route(r, "DELETE", "/_api/index/:coll/:id",
        OnDatabaseChange(state, WriteKind::kData,
                         [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
                           if (auto st = store.DropIndex(db, p.Get("coll"), p.Get("id")); !st)
                             return WriteError(w, st.error());
                           // The answer joins both path parts again: a DELETE of
                           // /_api/index/users/12 answers the id "users/12".
                           WriteObject(w, 200, {{"id", p.Get("coll") + "/" + p.Get("id")}});
                         }));
}

}  // namespace corvanesync::fakecluster
