// The coordinators' collection routes over the document store.
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

// The basic description: the members every collection answer starts with.
Json Info(const Json& props) {
  // Members missing from the properties are left out rather than set to null. The contains check
  // is required: reading an absent key from a const JSON object is undefined. Starting from an
  // object makes the answer {} and not null when none is there.
  Json out = Json::object();
  for (const char* k : {"id", "name", "status", "statusString", "type", "isSystem", "globallyUniqueId"}) {
    if (props.contains(k)) out[k] = props[k];
  }
  return out;
}

}  // namespace

// Reading routes are wrapped in OnDatabase, changing ones in OnDatabaseChange with the kind of
// write: kSchema for creating and dropping a collection, kData for setting properties and
// truncating. A new route has to pick its wrapper likewise. The handlers hold references to state
// and its store, so state must outlive the endpoint's router.
void InstallCollectionRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  DocumentStore& store = state.documents;
  Route(r, "GET", "/_api/collection",
        OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params&) {
          Json list = Json::array();
          for (const auto& name : store.Collections(db)) {
            // The names and the properties come from separate calls, so a collection may be
            // dropped between them; it is then left out instead of failing the whole list.
            if (auto props = store.Properties(db, name)) list.push_back(Info(*props));
          }
          WriteObject(w, 200, {{"result", std::move(list)}});
        }));
  Route(r, "POST", "/_api/collection",
        OnDatabaseChange(state, WriteKind::kSchema,
                         [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params&) {
                           auto body = ParseBody(req);
                           if (!body) return WriteError(w, body.error());
                           auto props = store.CreateCollection(db, *body);
                           if (!props) return WriteError(w, props.error());
                           // Answers the full properties, unlike the list and the plain GET, which
                           // cut them down with Info.
                           WriteObject(w, 200, *props);
                         }));
  Route(r, "GET", "/_api/collection/:name",
        OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
          auto props = store.Properties(db, p.Get("name"));
          if (!props) return WriteError(w, props.error());
          WriteObject(w, 200, Info(*props));
        }));
  Route(r, "DELETE", "/_api/collection/:name",
        OnDatabaseChange(state, WriteKind::kSchema,
                         [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
                           auto reply =
                               store.DropCollection(db, p.Get("name"), QueryFlag(req, "isSystem").value_or(false));
                           if (!reply) return WriteError(w, reply.error());
                           WriteObject(w, 200, *reply);
                         }));
  Route(r, "GET", "/_api/collection/:name/count",
        OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
          auto props = store.Properties(db, p.Get("name"));
          auto count = store.Count(db, p.Get("name"));
          // Either lookup may fail, and error() may only be read from one that did: the count's
          // error is taken just when the properties were found. If both failed, the properties'
          // error is reported.
          if (!props || !count) return WriteError(w, props ? count.error() : props.error());
          (*props)["count"] = *count;
          WriteObject(w, 200, *props);
        }));
  Route(r, "GET", "/_api/collection/:name/properties",
        OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
          auto props = store.Properties(db, p.Get("name"));
          if (!props) return WriteError(w, props.error());
          WriteObject(w, 200, *props);
        }));
  Route(r, "PUT", "/_api/collection/:name/properties",
        OnDatabaseChange(state, WriteKind::kData,
                         [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
                           auto body = ParseBody(req);
                           if (!body) return WriteError(w, body.error());
                           auto props = store.SetProperties(db, p.Get("name"), *body);
                           if (!props) return WriteError(w, props.error());
                           WriteObject(w, 200, *props);
                         }));
  Route(r, "GET", "/_api/collection/:name/shards",
        OnDatabase(state, [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
          auto props = store.Properties(db, p.Get("name"));
          auto shards = store.Shards(db, p.Get("name"));
          if (!props || !shards) return WriteError(w, props ? shards.error() : props.error());
          // With details a map of shard to servers, without a list of shards.
          const bool details = QueryFlag(req, "details").value_or(false);
          // For shard s1 on servers A and B, details gives {"s1": ["A", "B"]} and no details gives
          // ["s1"]. The type is fixed here so that a collection without shards yields an empty
          // object or array, not null.
          Json out = details ? Json::object() : Json::array();
          for (const auto& [id, servers] : *shards) {
            if (details) {
              out[id] = servers;
            } else {
              out.push_back(id);
            }
          }
          (*props)["shards"] = std::move(out);
          WriteObject(w, 200, *props);
        }));
  // Collections stay loaded here: load and unload only answer the
  // collection's description.
  for (const char* action : {"/_api/collection/:name/load", "/_api/collection/:name/unload"}) {
    // Both paths get the same handler. It is a PUT, yet it goes through OnDatabase because it
    // changes nothing; an unknown collection still gets the store's error.
    Route(r, "PUT", action,
          OnDatabase(state, [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
            auto props = store.Properties(db, p.Get("name"));
            if (!props) return WriteError(w, props.error());
            WriteObject(w, 200, Info(*props));
          }));
  }
  Route(r, "PUT", "/_api/collection/:name/truncate",
        OnDatabaseChange(state, WriteKind::kData,
                         [&store](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
                           // Truncates first, so a failure answers its own error. The properties
                           // are fetched afterwards by a separate call, which can fail in turn if
                           // the collection is dropped in between.
                           if (auto st = store.Truncate(db, p.Get("name")); !st) return WriteError(w, st.error());
                           auto props = store.Properties(db, p.Get("name"));
                           if (!props) return WriteError(w, props.error());
                           WriteObject(w, 200, Info(*props));
                         }));
  // The database's cluster inventory: each collection's properties with its
  // shard map and indexes, at the agency's plan version, always ready and
  // in sync, and each view's definition.
  Route(r, "GET", "/_api/replication/clusterInventory",
        OnDatabase(state, [&state, &store](const std::string& db, const Request&, ResponseWriter& w, const Params&) {
          // Checked before anything is collected, so an unknown database gets a 404 rather than an
          // empty inventory; the name and ID are needed again for the reply's properties.
          auto info = state.databases.Get(db);
          if (!info) return WriteError(w, 404, kErrDatabaseNotFound, "database not found");
          // Read once, before the loop, so that all collections in one reply carry the same plan
          // version.
          const Json version = state.agency.Get("/corvane/Plan/Version");
          Json collections = Json::array();
          for (const auto& name : store.Collections(db)) {
            auto props = store.Properties(db, name);
            auto shards = store.Shards(db, name);
            auto indexes = store.Indexes(db, name);
            if (!props || !shards || !indexes) continue;  // dropped meanwhile
            // Starts as an object so that a collection without shards shows {} and not null.
            Json map = Json::object();
            for (const auto& [id, servers] : *shards) map[id] = servers;
            (*props)["shards"] = std::move(map);
            // The shard map must be in the properties by now, since they are moved away here.
            // planVersion falls back to 1 when the agency holds no integer under that key. The
            // nested pairs become one JSON object because each starts with a string.
            collections.push_back({{"parameters", std::move(*props)},
                                   {"indexes", *indexes},
                                   {"planVersion", version.is_number_integer() ? version : Json(1)},
                                   {"isReady", true},
                                   {"allInSync", true}});
          }
          Json views = Json::array();
          for (const Json& listed : state.views.List(db)) {
            // The list only supplies the names; each definition is fetched on its own, and a view
            // that is gone by then is skipped.
            if (auto view = state.views.Get(db, listed["name"].get<std::string>())) views.push_back(std::move(*view));
          }
          // Only the database named "_system" is reported as a system one. The state's time is a
          // constant, not the cluster's clock, so it never makes two inventories differ.
          WriteObject(w, 200,
                      {{"properties", {{"name", info->name}, {"id", info->id}, {"isSystem", info->name == "_system"}}},
                       {"collections", std::move(collections)},
                       {"views", std::move(views)},
                       {"state", {{"running", true}, {"time", "2026-01-01T00:00:00Z"}}}});
        }));
}

}  // namespace corvanesync::fakecluster
