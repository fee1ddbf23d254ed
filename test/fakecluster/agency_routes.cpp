// The agents' routes: agency read, write, transient write and config.
// Followers never get here for "/_api/agency/..." (the endpoint redirects
// them to the leader).
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

struct WriteReply {
  std::vector<uint64_t> results = {};
};
CS_RECORD(WriteReply, CS_FIELD(results, "results"))

httpserver::Handler WriteHandler(AgencyStore& store) {
  return [&store](const Context&, const Request& req, ResponseWriter& w, const Params&) {
    auto body = ParseBody(req);
    if (!body) return WriteError(w, body.error());
    auto outcome = store.Write(*body);
    if (!outcome) return WriteError(w, outcome.error());
    bool refused = !outcome->any_applied && !outcome->results.empty();
    WriteRecord(w, refused ? 412 : 200, WriteReply{.results = outcome->results});
  };
}

}  // namespace

void InstallAgencyRoutes(State& state, Endpoint& endpoint) {
  auto& r = endpoint.router();
  Route(r, "POST", "/_api/agency/read", [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
    auto body = ParseBody(req);
    if (!body) return WriteError(w, body.error());
    auto result = state.agency.Read(*body);
    if (!result) return WriteError(w, result.error());
    WriteJson(w, 200, *result);
  });
  Route(r, "POST", "/_api/agency/write", WriteHandler(state.agency));
  Route(r, "POST", "/_api/agency/transient", WriteHandler(state.transient));
  Route(r, "GET", "/_api/agency/config", [&state, &endpoint](const Context&, const Request&, ResponseWriter& w,
                                                             const Params&) {
    nlohmann::json pool = nlohmann::json::object();
    nlohmann::json active = nlohmann::json::array();
    for (const auto& a : state.agents) {
      pool[a->server_id()] = a->announced();
      active.push_back(a->server_id());
    }
    int leader = state.agency_leader.load();
    std::string leader_id =
        leader >= 0 && leader < static_cast<int>(state.agents.size()) ? state.agents[size_t(leader)]->server_id() : "";
    WriteJson(w, 200,
              {{"term", 1},
               {"leaderId", leader_id},
               {"commitIndex", state.agency.CommitIndex()},
               {"configuration", {{"pool", pool}, {"active", active}, {"id", endpoint.server_id()}}}});
  });
}

}  // namespace corvanesync::fakecluster
