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

// One number per transaction of the request, in order: its log index, or 0 where its precondition
// failed.
struct WriteReply {
  std::vector<uint64_t> results = {};
};
CS_RECORD(WriteReply, CS_FIELD(results, "results"))

struct AgencyConfiguration {
  // Server ID -> announced endpoint.
  std::map<std::string, std::string> pool = {};
  // The handler adds every agent both here and to the pool, so the two name the same servers.
  std::vector<std::string> active = {};
  std::string id = {};
};
CS_RECORD(AgencyConfiguration, CS_FIELD(pool, "pool"), CS_FIELD(active, "active"), CS_FIELD(id, "id"))

struct ConfigReply {
  // The config handler leaves this at its default, so the answer is term 1 even after the
  // leadership moves.
  int64_t term = 1;
  std::string leaderId = {};
  uint64_t commitIndex = 0;
  AgencyConfiguration configuration = {};
};
CS_RECORD(ConfigReply, CS_FIELD(term, "term"), CS_FIELD(leaderId, "leaderId"), CS_FIELD(commitIndex, "commitIndex"),
          CS_FIELD(configuration, "configuration"))

httpserver::Handler WriteHandler(AgencyStore& store) {
  // The store is captured by reference and must outlive the route.
  return [&store](const Context&, const Request& req, ResponseWriter& w, const Params&) {
    auto body = ParseBody(req);
    if (!body) return WriteError(w, body.error());
    auto outcome = store.Write(*body);
    if (!outcome) return WriteError(w, outcome.error());
    // One applied transaction is enough for a 200: results [1,0] answer 200, [0] answers 412, and
    // an empty list counts as success. The results are sent with either status, so a client can
    // see which transactions failed.
    bool refused = !outcome->any_applied && !outcome->results.empty();
    WriteRecord(w, refused ? 412 : 200, WriteReply{.results = outcome->results});
  };
}

}  // namespace

// The handlers keep references to the state, and the config handler also to the endpoint, so both
// must outlive the router's use of them.
void InstallAgencyRoutes(State& state, Endpoint& endpoint) {
  auto& r = endpoint.router();
  Route(r, "POST", "/_api/agency/read", [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
    auto body = ParseBody(req);
    if (!body) return WriteError(w, body.error());
    auto result = state.agency.Read(*body);
    if (!result) return WriteError(w, result.error());
    WriteRecord(w, 200, *result);
  });
  Route(r, "POST", "/_api/agency/write", WriteHandler(state.agency));
  // Same handler, separate store: what is written here does not show up in the read route, which
  // asks state.agency only.
  Route(r, "POST", "/_api/agency/transient", WriteHandler(state.transient));
  Route(r, "GET", "/_api/agency/config",
        [&state, &endpoint](const Context&, const Request&, ResponseWriter& w, const Params&) {
          ConfigReply reply{.commitIndex = state.agency.CommitIndex(), .configuration = {.id = endpoint.server_id()}};
          for (const Endpoint* a : state.Servers(Role::kAgent)) {
            reply.configuration.pool[a->server_id()] = a->announced();
            reply.configuration.active.push_back(a->server_id());
          }
          // Without a leader the ID stays an empty string in the answer.
          if (const Endpoint* leader = state.AgencyLeader()) reply.leaderId = leader->server_id();
          WriteRecord(w, 200, reply);
        });
}

}  // namespace corvanesync::fakecluster
