// A DB server's count and truncation of a shard, addressed as a collection
// named by the shard's ID. Truncation is simulated for collections of one
// shard only (the store empties whole collections); a shard of several
// answers 501.
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {

void InstallShardDataRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "GET", "/_api/collection/:name/count",
        OnDatabase(state, [&state](const std::string& db, const httpserver::Request&, httpserver::ResponseWriter& w,
                                   const httpserver::Params& p) {
          auto shard = state.documents.ShardContents(db, p.Get("name"));
          if (!shard) return WriteError(w, shard.error());
          WriteObject(w, 200, {{"name", p.Get("name")}, {"count", shard->docs.size()}});
        }));
  Route(r, "PUT", "/_api/collection/:name/truncate",
        OnDatabaseChange(state, WriteKind::kData,
                         [&state](const std::string& db, const httpserver::Request&, httpserver::ResponseWriter& w,
                                  const httpserver::Params& p) {
                           auto shard = state.documents.ShardContents(db, p.Get("name"));
                           if (!shard) return WriteError(w, shard.error());
                           auto shards = state.documents.Shards(db, shard->collection);
                           if (!shards) return WriteError(w, shards.error());
                           if (shards->size() != 1) {
                             return WriteError(w, 501, 9,
                                               "truncating one shard of several collection shards is not simulated");
                           }
                           if (auto done = state.documents.Truncate(db, shard->collection); !done)
                             return WriteError(w, done.error());
                           WriteObject(w, 200, {{"name", p.Get("name")}});
                         }));
}

}  // namespace corvanesync::fakecluster
