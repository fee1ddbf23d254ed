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
  Json out = Json::object();
  for (const char* k : {"id", "name", "status", "statusString", "type", "isSystem", "globallyUniqueId"}) {
    if (props.contains(k)) out[k] = props[k];
  }
  return out;
}

}  // namespace

void InstallCollectionRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  DocumentStore& store = state.documents;
  Route(r, "GET", "/_api/collection", OnDatabase(state, [&store](const std::string& db, const Request&,
                                                                   ResponseWriter& w, const Params&) {
    Json list = Json::array();
    for (const auto& name : store.Collections(db)) {
      if (auto props = store.Properties(db, name)) list.push_back(Info(*props));
    }
    WriteObject(w, 200, {{"result", std::move(list)}});
  }));
  Route(r, "POST", "/_api/collection", OnDatabase(state, [&store](const std::string& db, const Request& req,
                                                                    ResponseWriter& w, const Params&) {
    auto body = ParseBody(req);
    if (!body) return WriteError(w, body.error());
    auto props = store.CreateCollection(db, *body);
    if (!props) return WriteError(w, props.error());
    WriteObject(w, 200, *props);
  }));
  Route(r, "GET", "/_api/collection/:name", OnDatabase(state, [&store](const std::string& db, const Request&,
                                                                         ResponseWriter& w, const Params& p) {
    auto props = store.Properties(db, p.Get("name"));
    if (!props) return WriteError(w, props.error());
    WriteObject(w, 200, Info(*props));
  }));
  Route(r, "DELETE", "/_api/collection/:name", OnDatabase(state, [&store](const std::string& db, const Request& req,
                                                                            ResponseWriter& w, const Params& p) {
    auto reply = store.DropCollection(db, p.Get("name"), QueryFlag(req, "isSystem").value_or(false));
    if (!reply) return WriteError(w, reply.error());
    WriteObject(w, 200, *reply);
  }));
  Route(r, "GET", "/_api/collection/:name/count", OnDatabase(state, [&store](const std::string& db, const Request&,
                                                                               ResponseWriter& w, const Params& p) {
    auto props = store.Properties(db, p.Get("name"));
    auto count = store.Count(db, p.Get("name"));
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
        OnDatabase(state, [&store](const std::string& db, const Request& req, ResponseWriter& w, const Params& p) {
          auto body = ParseBody(req);
          if (!body) return WriteError(w, body.error());
          auto props = store.SetProperties(db, p.Get("name"), *body);
          if (!props) return WriteError(w, props.error());
          WriteObject(w, 200, *props);
        }));
  Route(r, "GET", "/_api/collection/:name/shards", OnDatabase(state, [&store](const std::string& db,
                                                                                const Request& req, ResponseWriter& w,
                                                                                const Params& p) {
    auto props = store.Properties(db, p.Get("name"));
    auto shards = store.Shards(db, p.Get("name"));
    if (!props || !shards) return WriteError(w, props ? shards.error() : props.error());
    // With details a map of shard to servers, without a list of shards.
    const bool details = QueryFlag(req, "details").value_or(false);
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
  Route(r, "PUT", "/_api/collection/:name/truncate", OnDatabase(state, [&store](const std::string& db,
                                                                                  const Request&, ResponseWriter& w,
                                                                                  const Params& p) {
    if (auto st = store.Truncate(db, p.Get("name")); !st) return WriteError(w, st.error());
    auto props = store.Properties(db, p.Get("name"));
    if (!props) return WriteError(w, props.error());
    WriteObject(w, 200, Info(*props));
  }));
}

}  // namespace corvanesync::fakecluster
