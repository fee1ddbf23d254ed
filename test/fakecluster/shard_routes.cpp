// The DB servers' view of their own database and shards: a DB server
// answers for the databases of the cluster and addresses each shard it
// leads as a collection named by the shard's ID, whose globally unique ID
// is the one its write-ahead-log events carry ("cuid").
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

// The shard's description when this server leads it; 404 otherwise.
ApiResult<Json> LedShard(const State& state, const Endpoint& endpoint, const std::string& db,
                         const std::string& shard) {
  auto contents = state.documents.ShardContents(db, shard);
  if (!contents) return std::unexpected(contents.error());
  auto shards = state.documents.Shards(db, contents->collection);
  if (!shards) return std::unexpected(shards.error());
  for (const auto& [id, servers] : *shards) {
    if (id != shard || servers.empty() || servers.front() != endpoint.server_id()) continue;
    auto props = state.documents.Properties(db, contents->collection);
    if (!props) return std::unexpected(props.error());
    return Json{{"id", shard},
                {"name", shard},
                {"status", 3},
                {"statusString", "loaded"},
                {"type", props->value("type", 2)},
                {"isSystem", props->value("isSystem", false)},
                {"globallyUniqueId", shard}};
  }
  return ApiFail(404, kErrCollectionNotFound, "collection or view not found");
}

}  // namespace

void InstallShardRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "GET", "/_api/database/current",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
          const std::string& name = RequestDatabase(ctx);
          if (!state.databases.Get(name)) return WriteError(w, 404, kErrDatabaseNotFound, "database not found");
          WriteObject(w, 200, {{"result", {{"name", name}, {"path", "none"}, {"isSystem", name == "_system"}}}});
        });
  for (const char* path : {"/_api/collection/:name", "/_api/collection/:name/properties"}) {
    Route(r, "GET", path,
          OnDatabase(state,
                     [&state, &endpoint](const std::string& db, const Request&, ResponseWriter& w, const Params& p) {
                       auto shard = LedShard(state, endpoint, db, p.Get("name"));
                       if (!shard) return WriteError(w, shard.error());
                       WriteObject(w, 200, *shard);
                     }));
  }
}

}  // namespace corvanesync::fakecluster
