// The DB servers' replication routes: batches with a time to live (created
// with a fractional "ttl" in seconds, renewed with a whole one).
#include <chrono>
#include <optional>

#include "fakecluster/routes.h"
#include "fakecluster/state.h"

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
          const ReplicationBatch batch = state.batches.Create(endpoint.name(), RequestDatabase(ctx), *ttl, 0);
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

}  // namespace

void InstallReplicationRoutes(State& state, Endpoint& endpoint) { InstallBatches(state, endpoint); }

}  // namespace corvanesync::fakecluster
