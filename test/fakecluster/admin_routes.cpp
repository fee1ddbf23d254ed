// The coordinators' administration routes: server mode, log levels and
// entries, statistics, metrics and shutdown.
#include <algorithm>

#include "base/metrics/text_format.h"
#include "base/utils/strings.h"
#include "fakecluster/access.h"
#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

// Answers both the GET and the PUT of the mode, so a client reads a change back in the same form
// as a query.
struct ModeReply {
  OkEnvelope envelope = {};
  std::string mode = {};
};
CS_RECORD(ModeReply, CS_EMBED(envelope), CS_FIELD(mode, "mode"))

struct ModeBody {
  std::string mode = {};
};
CS_RECORD(ModeBody, CS_FIELD(mode, "mode"))

struct LogReply {
  // Set by the handler from the size of the messages list; nothing here keeps the two in step.
  int64_t total = 0;
  std::vector<LogMessage> messages = {};
};
CS_RECORD(LogReply, CS_FIELD(total, "total"), CS_FIELD(messages, "messages"))

struct HttpStats {
  // The total comes from its own journal query, not from adding up the four methods below it, so
  // it need not equal their sum.
  int64_t requestsTotal = 0;
  int64_t requestsGet = 0;
  int64_t requestsPost = 0;
  int64_t requestsPut = 0;
  int64_t requestsDelete = 0;
};
CS_RECORD(HttpStats, CS_FIELD(requestsTotal, "requestsTotal"), CS_FIELD(requestsGet, "requestsGet"),
          CS_FIELD(requestsPost, "requestsPost"), CS_FIELD(requestsPut, "requestsPut"),
          CS_FIELD(requestsDelete, "requestsDelete"))

struct ServerStats {
  // Seconds with a fraction, measured on the steady clock since the state was started; advancing
  // the simulated clock does not move it.
  double uptime = 0;
  int64_t physicalMemory = 0;
};
CS_RECORD(ServerStats, CS_FIELD(uptime, "uptime"), CS_FIELD(physicalMemory, "physicalMemory"))

struct Statistics {
  OkEnvelope envelope = {};
  // Seconds since the epoch of the simulated clock, so unlike the uptime it follows a clock that a
  // test moves by hand.
  double time = 0;
  bool enabled = true;
  HttpStats http = {};
  ServerStats server = {};
};
CS_RECORD(Statistics, CS_EMBED(envelope), CS_FIELD(time, "time"), CS_FIELD(enabled, "enabled"), CS_FIELD(http, "http"),
          CS_FIELD(server, "server"))

struct ShutdownInfo {
  // The handler sets only softShutdownOngoing. The counters keep their zeros and allClear stays
  // true, so a client that polls until the server is idle sees that at once.
  int64_t TQLcursors = 0;
  int64_t transactions = 0;
  int64_t pendingJobs = 0;
  int64_t doneJobs = 0;
  int64_t pregelConductors = 0;
  int64_t lowPrioOngoingRequests = 0;
  int64_t lowPrioQueuedRequests = 0;
  bool allClear = true;
  bool softShutdownOngoing = false;
};
CS_RECORD(ShutdownInfo, CS_FIELD(TQLcursors, "TQLcursors"), CS_FIELD(transactions, "transactions"),
          CS_FIELD(pendingJobs, "pendingJobs"), CS_FIELD(doneJobs, "doneJobs"),
          CS_FIELD(pregelConductors, "pregelConductors"), CS_FIELD(lowPrioOngoingRequests, "lowPrioOngoingRequests"),
          CS_FIELD(lowPrioQueuedRequests, "lowPrioQueuedRequests"), CS_FIELD(allClear, "allClear"),
          CS_FIELD(softShutdownOngoing, "softShutdownOngoing"))

// The server a request's "serverId" names: the endpoint itself without
// one; null for an ID no server of the cluster has.
const Endpoint* NamedServer(const State& state, const Endpoint& endpoint, const Request& req) {
  // An empty "serverId=" counts as no ID and selects the endpoint that received the request.
  // Callers must test the result for null before using it.
  auto id = req.Query("serverId");
  if (!id || id->empty()) return &endpoint;
  return state.FindById(*id);
}

// Paired with a null result of NamedServer, so that each route taking a serverId refuses an
// unknown one with the same 404.
void UnknownServer(ResponseWriter& w) { WriteError(w, 404, kErrHttpNotFound, "unknown serverId"); }

// The level names a server takes, in any letter case; the answer to any
// other name does not echo it (it may be megabytes long).
bool KnownLogLevel(std::string_view level) {
  // Both "warn" and "warning" are listed because either spelling is accepted. The check only
  // compares: a level sent as "Debug" passes and is stored as "Debug", not rewritten to one
  // spelling.
  static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "warning", "error", "fatal", "panic"};
  return std::ranges::any_of(kLevels, [&](std::string_view known) { return utils::EqualFold(level, known); });
}

// Builds a family with a single sample. The name is needed twice, for the family and for its
// sample, so it is copied, while the help text is used once and can be moved. The sample carries
// no timestamp.
metrics::MetricFamily Gauge(std::string name, std::string help, double value, std::string_view role) {
  return metrics::MetricFamily{
      .name = name,
      .help = std::move(help),
      .type = metrics::MetricType::kGauge,
      .samples = {metrics::Sample{
          .name = name, .labels = {{"role", std::string(role)}}, .value = value, .timestamp_ms = std::nullopt}}};
}

}  // namespace

// The handlers capture state and, where they need it, endpoint by reference, so both must outlive
// the router. Mode and log levels live in the shared state and look the same through every
// endpoint these routes are installed on; shutdowns and request statistics are kept under the
// endpoint's name. Handlers that need an administrator check that before they read the query or
// decode the body, so other callers get 403 whatever they sent.
void InstallAdminRoutes(State& state, Endpoint& endpoint) {
  auto& r = endpoint.router();
  // Reading the mode needs no administrator rights; only changing it does.
  Route(r, "GET", "/_admin/server/mode", [&state](const Context&, const Request&, ResponseWriter& w, const Params&) {
    WriteRecord(w, 200, ModeReply{.mode = state.admin.Mode()});
  });
  Route(r, "PUT", "/_admin/server/mode",
        [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          // RefusedWhileReadOnly is deliberately not consulted here: an administrator who is no
          // superuser must still be able to switch the server back to "default".
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          auto body = DecodeBody<ModeBody>(req);
          if (!body) return WriteError(w, body.error());
          // The match is exact, unlike that of log levels, because AdminStore::ReadOnly compares
          // with "readonly" literally. "ReadOnly" therefore gets 400 instead of being stored as a
          // mode that has no effect.
          if (body->mode != "default" && body->mode != "readonly") {
            return WriteError(w, 400, kErrHttpBadParameter, "mode must be \"default\" or \"readonly\"");
          }
          state.admin.SetMode(body->mode);
          // A cluster keeps the mode in the agency too, where the services
          // that follow the agency see it change at once.
          state.agency.Set("/corvane/Readonly", body->mode == "readonly");
          // Answers with the mode just requested instead of reading the store again, so a
          // concurrent PUT cannot show up in this reply.
          WriteRecord(w, 200, ModeReply{.mode = body->mode});
        });
  Route(r, "GET", "/_admin/log/level",
        [&state, &endpoint](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          // The ID is only checked for existence. All servers share one set of levels, so the
          // answer is the same whichever server is named.
          if (!NamedServer(state, endpoint, req)) return UnknownServer(w);
          WriteRecord(w, 200, state.admin.LogLevels());
        });
  Route(r, "PUT", "/_admin/log/level",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          if (!NamedServer(state, endpoint, req)) return UnknownServer(w);
          auto levels = DecodeBody<std::map<std::string, std::string>>(req);
          if (!levels) return WriteError(w, levels.error());
          // All levels are checked before any is stored: {"general":"debug","agency":"loud"} is
          // refused and leaves "general" as it was. Topics are not checked, so an unfamiliar one
          // becomes a new entry.
          for (const auto& [topic, level] : *levels) {
            if (!KnownLogLevel(level)) {
              return WriteError(w, 400, kErrHttpBadParameter,
                                "unknown log level: debug, info, warn, warning, error, fatal or panic expected");
            }
          }
          WriteRecord(w, 200, state.admin.SetLogLevels(*levels));
        });
  Route(r, "GET", "/_admin/log/entries",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          // The total is taken from this copy, so an entry logged meanwhile cannot make it differ
          // from the list.
          LogReply reply{.messages = state.admin.LogMessages()};
          reply.total = static_cast<int64_t>(reply.messages.size());
          WriteRecord(w, 200, reply);
        });
  Route(r, "GET", "/_admin/statistics",
        [&state, &endpoint](const Context&, const Request&, ResponseWriter& w, const Params&) {
          Statistics s;
          s.time = std::chrono::duration<double>(state.clock.Now().time_since_epoch()).count();
          auto count = [&](std::string_view method) {
            return static_cast<int64_t>(state.journal.Hits(endpoint.name(), method));
          };
          s.http = HttpStats{.requestsTotal = count({}),
                             .requestsGet = count("GET"),
                             .requestsPost = count("POST"),
                             .requestsPut = count("PUT"),
                             .requestsDelete = count("DELETE")};
          // The memory size is fixed at 16 * 2^30 = 17179869184 bytes. The operand is widened to
          // int64_t before the shift because the result does not fit a 32-bit int.
          s.server = ServerStats{
              .uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count(),
              .physicalMemory = int64_t{16} << 30};
          WriteRecord(w, 200, s);
        });
  Route(r, "DELETE", "/_admin/shutdown",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          // Only the exact value "true" makes the shutdown soft; "soft=1" or no parameter records
          // a hard one.
          state.admin.RecordShutdown(endpoint.name(), req.Query("soft") == "true");
          WriteRecord(w, 200, std::string("OK"));
        });
  Route(r, "GET", "/_admin/shutdown",
        [&state, &endpoint](const Context&, const Request&, ResponseWriter& w, const Params&) {
          bool soft = state.admin.SoftShutdownOngoing(endpoint.name());
          WriteRecord(w, 200, ShutdownInfo{.softShutdownOngoing = soft});
        });
  // The server re-reads its users; the simulation keeps them in memory
  // already, so there is nothing to reload.
  Route(r, "GET", "/_admin/auth/reload",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          WriteRecord(w, 200, ErrorEnvelope{.error = false, .code = 200});
        });
  Route(r, "GET", "/_admin/metrics/v2",
        [&state, &endpoint](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          // The named server determines only the role label. The disk sizes come from the
          // cluster's options and the request count from the whole journal, so they do not vary by
          // server.
          const Endpoint* server = NamedServer(state, endpoint, req);
          if (!server) return UnknownServer(w);
          std::string_view role = Describe(server->role()).server_role;
          std::vector<metrics::MetricFamily> families = {
              Gauge("rocksdb_free_disk_space", "Free disk space in bytes",
                    static_cast<double>(state.options.disk_free_bytes), role),
              Gauge("rocksdb_total_disk_space", "Total disk space in bytes",
                    static_cast<double>(state.options.disk_total_bytes), role),
              Gauge("corvanedb_http_requests_total", "Requests received by the cluster",
                    static_cast<double>(state.journal.TotalHits()), role),
          };
          WriteBody(w, 200, metrics::FormatText(families), metrics::kTextContentType);
        });
}

}  // namespace corvanesync::fakecluster
