// The coordinators' cluster routes: the health record, the asynchronous
// jobs, the JavaScript transactions (canned answers for the exact action
// texts the system sends; any other action is refused clearly) and the
// server administration: counts, clean-outs, resignations, shard moves and
// removals. The administration changes nothing in the simulation but the
// list of cleaned-out servers; a clean-out, resignation or move answers a
// new pending job.
#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "fakecluster/access.h"
#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

struct ServerHealth {
  std::string Endpoint = {};
  std::string LastHeartbeatAcked = {};
  std::string LastHeartbeatSent = {};
  std::string LastHeartbeatStatus = {};
  std::string Role = {};
  std::string ShortName = {};
  std::string Status = {};
  bool CanBeDeleted = false;
  std::string Host = {};
  std::string Version = {};
  std::string Engine = {};
  std::string SyncStatus = {};
  std::string AdvertisedEndpoint = {};
  std::string Leader = {};
  // Three states: true for the leading agent, false for the other agents, and unset for
  // coordinators and DB servers, which have no such notion. A plain bool could not tell the last
  // two apart.
  std::optional<bool> Leading = {};
};
CS_RECORD(ServerHealth, CS_FIELD(Endpoint, "Endpoint"), CS_FIELD(LastHeartbeatAcked, "LastHeartbeatAcked"),
          CS_FIELD(LastHeartbeatSent, "LastHeartbeatSent"), CS_FIELD(LastHeartbeatStatus, "LastHeartbeatStatus"),
          CS_FIELD(Role, "Role"), CS_FIELD(ShortName, "ShortName"), CS_FIELD(Status, "Status"),
          CS_FIELD(CanBeDeleted, "CanBeDeleted"), CS_FIELD(Host, "Host", omitempty),
          CS_FIELD(Version, "Version", omitempty), CS_FIELD(Engine, "Engine", omitempty),
          CS_FIELD(SyncStatus, "SyncStatus", omitempty), CS_FIELD(AdvertisedEndpoint, "AdvertisedEndpoint"),
          CS_FIELD(Leader, "Leader", omitempty), CS_FIELD(Leading, "Leading", omitempty))

struct HealthReply {
  OkEnvelope envelope = {};
  std::string ClusterId = {};
  std::map<std::string, ServerHealth> Health = {};
};
CS_RECORD(HealthReply, CS_EMBED(envelope), CS_FIELD(ClusterId, "ClusterId"), CS_FIELD(Health, "Health"))

struct FlagReply {
  OkEnvelope envelope = {};
  bool result = true;
};
CS_RECORD(FlagReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct ServerCountsReply {
  OkEnvelope envelope = {};
  int64_t numberOfCoordinators = 0;
  int64_t numberOfDBServers = 0;
  std::vector<std::string> cleanedServers = {};
};
CS_RECORD(ServerCountsReply, CS_EMBED(envelope), CS_FIELD(numberOfCoordinators, "numberOfCoordinators"),
          CS_FIELD(numberOfDBServers, "numberOfDBServers"), CS_FIELD(cleanedServers, "cleanedServers"))

struct ServerBody {
  std::string server = {};
};
CS_RECORD(ServerBody, CS_FIELD(server, "server"))

struct MoveShardBody {
  std::string database = {};
  std::string collection = {};
  std::string shard = {};
  std::string fromServer = {};
  std::string toServer = {};
};
CS_RECORD(MoveShardBody, CS_FIELD(database, "database"), CS_FIELD(collection, "collection"), CS_FIELD(shard, "shard"),
          CS_FIELD(fromServer, "fromServer"), CS_FIELD(toServer, "toServer"))

struct JobReply {
  // Repeats in the body the 202 that the handlers pass to WriteRecord as the HTTP status. The two
  // are set separately, so a change to one needs the other.
  OkEnvelope envelope = {.error = false, .code = 202};
  std::string id = {};
};
CS_RECORD(JobReply, CS_EMBED(envelope), CS_FIELD(id, "id"))

struct TransactionBody {
  std::string action = {};
};
CS_RECORD(TransactionBody, CS_FIELD(action, "action"))

struct TransactionReply {
  OkEnvelope envelope = {};
  Json result = {};
};
CS_RECORD(TransactionReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

constexpr std::string_view kClusterId = "fakecluster-0001";

// The actions the system sends, byte for byte, with their canned results.
const std::map<std::string, Json, std::less<>>& CannedActions() {
  // Built once, on the first call, and shared by every request after it. The whole text is the
  // key, so an action that differs by a single space or line break is not found, and the
  // transaction route answers 501.
  static const std::map<std::string, Json, std::less<>> actions = {
      {"\nfunction() {\n    return require(\"internal\").options();\n}",
       {{"cluster.min-replication-factor", 1},
        {"cluster.max-replication-factor", 10},
        {"cluster.force-solo-slab", false}}},
  };
  return actions;
}

std::string_view HealthRole(Role role) {
  switch (role) {
    case Role::kCoordinator:
      return "Coordinator";
    case Role::kAgent:
      return "Agent";
    case Role::kDBServer:
      return "DBServer";
  }
  // Reached only by a value that none of the cases names; a role added to the enum needs its own
  // case above.
  return "Undefined";
}

// Builds the record afresh on each request from the server list. Every server is reported as good
// with a heartbeat at this very moment; only the role decides which further members are filled in.
HealthReply Health(const State& state) {
  HealthReply reply{.ClusterId = std::string(kClusterId)};
  // Floored to whole seconds because the format would otherwise print a fraction: a clock at
  // 12:00:05.9 gives "12:00:05Z". Taken once, so all servers in a reply show the same time, and
  // read from the cluster's clock rather than the system's.
  const std::string now =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(state.clock.Now()));
  // May be null, while no agent leads; it is checked below before its ID is read.
  const Endpoint* leader = state.AgencyLeader();
  for (const auto& s : state.servers) {
    ServerHealth h{.Endpoint = s->announced(),
                   .LastHeartbeatAcked = now,
                   .LastHeartbeatSent = now,
                   .LastHeartbeatStatus = "OK",
                   .Role = std::string(HealthRole(s->role())),
                   .ShortName = s->name(),
                   .Status = "GOOD",
                   .Host = "host-" + s->name(),
                   .Version = state.options.version,
                   .AdvertisedEndpoint = ""};
    // With agents A, B and C and A leading, A gets Leading true and no Leader, while B and C get
    // Leading false and A's ID as Leader. With no leader, all three get Leading false and no
    // Leader. Agents also lose the host set above and get no engine.
    if (s->role() == Role::kAgent) {
      h.Leading = s.get() == leader;
      if (leader != nullptr && s.get() != leader) h.Leader = leader->server_id();
      h.Host.clear();
    } else {
      h.Engine = "rocksdb";
    }
    if (s->role() == Role::kDBServer) h.SyncStatus = "SERVING";
    // Keyed by server ID, not by name or endpoint. The map needs the IDs to be unique: a second
    // server with the same ID would replace the first one's entry.
    reply.Health[s->server_id()] = std::move(h);
  }
  return reply;
}

// The server of that role with that ID.
const Endpoint* ServerWithID(const State& state, std::string_view id, std::optional<Role> role = std::nullopt) {
  // Without a role, a server of any role matches. The pointer returned belongs to state.servers,
  // so callers must not keep it beyond the list's entry; null means that no server matched.
  for (const auto& s : state.servers) {
    if (s->server_id() == id && (!role || s->role() == *role)) return s.get();
  }
  return nullptr;
}

// Reads the target of a clean-out or a resignation from the body and returns its ID. The ID of a
// coordinator or an agent is refused with the same 400 as an unknown one, because the lookup asks
// for the DB server role.
ApiResult<std::string> RequestDBServer(const State& state, const Request& req) {
  auto body = DecodeBody<ServerBody>(req);
  if (!body) return std::unexpected(body.error());
  if (!ServerWithID(state, body->server, Role::kDBServer)) {
    return ApiFail(400, kErrHttpBadParameter, "unknown DB server " + body->server);
  }
  return body->server;
}

// The shard must be the collection's, led by fromServer; toServer another
// DB server.
ApiResult<std::monostate> CheckShardMove(const State& state, const MoveShardBody& move) {
  // Looked up first, so that an unknown database or collection is reported with the store's own
  // error before anything is said about the shard.
  auto shards = state.documents.Shards(move.database, move.collection);
  if (!shards) return std::unexpected(shards.error());
  const auto shard = std::ranges::find_if(*shards, [&](const auto& s) { return s.first == move.shard; });
  if (shard == shards->end()) return ApiFail(400, kErrHttpBadParameter, "unknown shard " + move.shard);
  // The first server in a shard's list is its leader. For a shard on {A, B}, a move from A passes
  // and one from B is refused. The empty check must come first, since front() on an empty list is
  // undefined.
  if (shard->second.empty() || shard->second.front() != move.fromServer) {
    return ApiFail(400, kErrHttpBadParameter, "the shard is not led by " + move.fromServer);
  }
  if (!ServerWithID(state, move.toServer, Role::kDBServer) || move.toServer == move.fromServer) {
    return ApiFail(400, kErrHttpBadParameter, "cannot move the shard to " + move.toServer);
  }
  // Success carries no value; callers only test whether there is an error.
  return std::monostate{};
}

// The handlers keep a reference to state and run long after this function returns, so state must
// outlive the router.
void InstallServerAdministration(State& state, httpserver::Router& r) {
  Route(r, "GET", "/_admin/cluster/numberOfServers",
        [&state](const Context&, const Request&, ResponseWriter& w, const Params&) {
          ServerCountsReply reply{.cleanedServers = state.admin.CleanedOut()};
          // Agents count in neither number. A cleaned-out DB server is still counted, since a
          // clean-out leaves the server list as it is; it only shows up in cleanedServers as well.
          for (const auto& s : state.servers) {
            if (s->role() == Role::kCoordinator) ++reply.numberOfCoordinators;
            if (s->role() == Role::kDBServer) ++reply.numberOfDBServers;
          }
          WriteRecord(w, 200, reply);
        });
  Route(r, "POST", "/_admin/cluster/cleanOutServer",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          auto server = RequestDBServer(state, req);
          if (!server) return WriteError(w, server.error());
          // Marked only once the request has passed its checks, and before the job is started, so
          // numberOfServers lists the server as cleaned out while the job is still pending.
          state.admin.MarkCleanedOut(*server);
          WriteRecord(w, 202, JobReply{.id = state.jobs.Start()});
        });
  Route(r, "POST", "/_admin/cluster/resignLeadership",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          auto server = RequestDBServer(state, req);
          if (!server) return WriteError(w, server.error());
          // Only a job is started: no leadership changes hands, so the health record and the shard
          // lists read the same afterwards.
          WriteRecord(w, 202, JobReply{.id = state.jobs.Start()});
        });
  Route(r, "POST", "/_admin/cluster/moveShard",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          auto move = DecodeBody<MoveShardBody>(req);
          if (!move) return WriteError(w, move.error());
          if (auto ok = CheckShardMove(state, *move); !ok) return WriteError(w, ok.error());
          // The shard map is left alone, so the same move can be asked for again and passes the
          // same checks.
          WriteRecord(w, 202, JobReply{.id = state.jobs.Start()});
        });
  // The body is the server's ID as a bare JSON string.
  Route(r, "POST", "/_admin/cluster/removeServer",
        [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          auto body = ParseBody(req);
          if (!body) return WriteError(w, body.error());
          // Must precede the get below, which throws for JSON of any other type.
          if (!body->is_string()) return WriteError(w, 400, kErrHttpBadParameter, "expected a server ID");
          // No role is given, so any server's ID is accepted. The server stays in the list, and
          // removing it a second time answers 200 again.
          if (!ServerWithID(state, body->get<std::string>())) {
            return WriteError(w, 404, kErrHttpNotFound, "unknown server");
          }
          WriteRecord(w, 200, OkEnvelope{});
        });
}

void InstallJobs(State& state, httpserver::Router& r) {
  Route(r, "GET", "/_api/job/:id", [&state](const Context&, const Request& req, ResponseWriter& w, const Params& p) {
    const std::string id = p.Get("id");
    // These two words select a list instead of a single job, so they are tested before the value
    // is looked up as a job ID.
    if (id == "done" || id == "pending") {
      size_t count = 0;
      // A missing, empty or non-numeric count gives 0, and strtoull stops at the first character
      // that is no digit: "20" gives 20, "12x" gives 12.
      if (const auto c = req.Query("count"); c && !c->empty()) count = std::strtoull(c->c_str(), nullptr, 10);
      return WriteRecord(w, 200, state.jobs.List(id == "done", count));
    }
    // 1 is answered with 200 and 0 with 204; every other value means that there is no such job.
    switch (state.jobs.Status(id)) {
      case 1:
        return WriteRecord(w, 200, OkEnvelope{});
      case 0:
        // A 204 response carries no content, hence the empty body.
        return WriteBody(w, 204, "", "application/json");
      default:
        return WriteError(w, 404, kErrHttpNotFound, "job not found");
    }
  });
  Route(r, "PUT", "/_api/job/:id/cancel", [&state](const Context&, const Request&, ResponseWriter& w, const Params& p) {
    if (!state.jobs.Cancel(p.Get("id"))) return WriteError(w, 404, kErrHttpNotFound, "job not found");
    WriteRecord(w, 200, FlagReply{});
  });
  Route(r, "DELETE", "/_api/job/:id", [&state](const Context&, const Request& req, ResponseWriter& w, const Params& p) {
    const std::string id = p.Get("id");
    // "all" and "expired" are taken as commands before the value is tried as a job ID. Both end in
    // the common reply below, as does the deletion of a single job.
    if (id == "all") {
      state.jobs.DeleteAll();
    } else if (id == "expired") {
      // The stamp has to be present, but its value is not read: the request succeeds and deletes
      // nothing.
      if (!req.Query("stamp")) return WriteError(w, 400, kErrHttpBadParameter, "stamp is missing");
      // Every seeded job counts as younger than any stamp.
    } else if (!state.jobs.Delete(id)) {
      return WriteError(w, 404, kErrHttpNotFound, "job not found");
    }
    WriteRecord(w, 200, FlagReply{});
  });
}

}  // namespace

// Adds the routes to one endpoint's router. The state behind them is shared, so a job started
// through one coordinator can be polled through another one installed with the same state.
void InstallClusterRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "GET", "/_admin/cluster/health", [&state](const Context&, const Request&, ResponseWriter& w, const Params&) {
    WriteRecord(w, 200, Health(state));
  });
  InstallJobs(state, r);
  InstallServerAdministration(state, r);
  Route(r, "POST", "/_api/transaction",
        [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          // Access is checked before the body is read, so a caller without it gets the refusal
          // even when the body is malformed.
          if (!CanUse(state, ctx, RequestDatabase(ctx))) return WriteError(w, Forbidden());
          auto body = DecodeBody<TransactionBody>(req);
          if (!body) return WriteError(w, body.error());
          const auto& actions = CannedActions();
          const auto it = actions.find(body->action);
          if (it == actions.end()) {
            return WriteError(w, 501, kErrNotImplemented, "the simulated cluster runs no transaction with this action");
          }
          // The canned result is copied into the reply; the shared map stays unchanged for the
          // next request.
          WriteRecord(w, 200, TransactionReply{.result = it->second});
        });
}

}  // namespace corvanesync::fakecluster
