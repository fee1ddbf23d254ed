// Routes every server answers: version, role, ID, echo, the cluster's
// endpoints and the login.
#include <fmt/format.h>

#include "fakecluster/reply.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

struct VersionReply {
  std::string server = {};
  std::string version = {};
  std::string license = {};
  std::map<std::string, std::string> details = {};
};
// Details are left out of the reply unless the request asked for them.
CS_RECORD(VersionReply, CS_FIELD(server, "server"), CS_FIELD(version, "version"), CS_FIELD(license, "license"),
          CS_FIELD(details, "details", omitempty))

struct RoleReply {
  OkEnvelope envelope = {};
  std::string role = {};
  std::string mode = {};
};
// The envelope's fields stand beside the role's own: a coordinator answers error, code, role and
// mode, while an agent, whose mode is empty, answers without the last.
CS_RECORD(RoleReply, CS_EMBED(envelope), CS_FIELD(role, "role"), CS_FIELD(mode, "mode", omitempty))

struct IdReply {
  OkEnvelope envelope = {};
  std::string id = {};
};
CS_RECORD(IdReply, CS_EMBED(envelope), CS_FIELD(id, "id"))

struct EndpointEntry {
  std::string endpoint = {};
};
CS_RECORD(EndpointEntry, CS_FIELD(endpoint, "endpoint"))

struct EndpointsReply {
  OkEnvelope envelope = {};
  std::vector<EndpointEntry> endpoints = {};
};
CS_RECORD(EndpointsReply, CS_EMBED(envelope), CS_FIELD(endpoints, "endpoints"))

// Every header, the last value of a repeated one.
struct EchoReply {
  bool authorized = true;
  // Unset when the request was made as superuser rather than as a named user.
  std::optional<std::string> user = {};
  std::string database = {};
  std::string url = {};
  std::string path = {};
  std::string requestType = {};
  std::map<std::string, std::string> headers = {};
  std::string rawQuery = {};
  std::string requestBody = {};
};
CS_RECORD(EchoReply, CS_FIELD(authorized, "authorized"), CS_FIELD(user, "user"), CS_FIELD(database, "database"),
          CS_FIELD(url, "url"), CS_FIELD(path, "path"), CS_FIELD(requestType, "requestType"),
          CS_FIELD(headers, "headers"), CS_FIELD(rawQuery, "rawQuery"), CS_FIELD(requestBody, "requestBody"))

struct LoginRequest {
  std::string username = {};
  std::string password = {};
};
CS_RECORD(LoginRequest, CS_FIELD(username, "username"), CS_FIELD(password, "password"))

struct LoginReply {
  std::string jwt = {};
};
CS_RECORD(LoginReply, CS_FIELD(jwt, "jwt"))

}  // namespace

// A refused pattern does not stop the start: the server runs on without that route, and the line
// on stderr is the only sign of it.
void Route(httpserver::Router& router, std::string_view method, std::string_view pattern, httpserver::Handler handler) {
  if (auto st = router.Handle(method, pattern, std::move(handler)); !st) {
    fmt::print(stderr, "fakecluster: route {} {}: {}\n", method, pattern, st.error().Message());
  }
}

// The handlers keep references to the state and the endpoint, so both must outlive the router's
// use of them. The role's row lives in the static table.
void InstallServerRoutes(State& state, Endpoint& endpoint) {
  auto& r = endpoint.router();
  const RoleInfo& role = Describe(endpoint.role());
  Route(r, "GET", "/_api/version",
        [&state, &role](const Context&, const Request& req, ResponseWriter& w, const Params&) {
          VersionReply v{
              .server = state.options.server, .version = state.options.version, .license = state.options.license};
          // Only the exact value "true" counts; details=1 gets the short reply.
          if (req.Query("details") == "true") {
            v.details = {{"architecture", "64bit"},
                         {"mode", "server"},
                         {"role", std::string(role.server_role)},
                         {"server-version", state.options.version}};
          }
          WriteRecord(w, 200, v);
        });
  Route(r, "GET", "/_admin/server/role", [&role](const Context&, const Request&, ResponseWriter& w, const Params&) {
    WriteRecord(w, 200, RoleReply{.role = std::string(role.server_role), .mode = std::string(role.role_mode)});
  });
  Route(r, "GET", "/_admin/server/id", [&endpoint](const Context&, const Request&, ResponseWriter& w, const Params&) {
    WriteRecord(w, 200, IdReply{.id = endpoint.server_id()});
  });
  // Captures nothing, so one handler can be copied to all five methods below. It reflects the
  // request as the earlier steps left it, with the principal and database taken from the context.
  auto echo = [](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
    const Principal& p = RequestPrincipal(ctx);
    EchoReply reply{.user = p.superuser ? std::nullopt : std::optional(p.user),
                    .database = RequestDatabase(ctx),
                    .url = req.target,
                    .path = req.path,
                    .requestType = req.method,
                    .rawQuery = req.raw_query,
                    .requestBody = req.body};
    // Assigning by key lets a later value replace an earlier one: fields X: 1 and X: 2 come back
    // as X: 2.
    for (const auto& [k, v] : req.header.Fields()) reply.headers[k] = v;
    WriteRecord(w, 200, reply);
  };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) Route(r, m, "/_admin/echo", echo);
  Route(r, "GET", "/_api/cluster/endpoints",
        [&state](const Context&, const Request&, ResponseWriter& w, const Params&) {
          EndpointsReply reply;
          // Lists the coordinators whichever server is asked, since agents and DB servers install
          // this route too.
          for (const Endpoint* c : state.Servers(Role::kCoordinator)) reply.endpoints.push_back({c->announced()});
          WriteRecord(w, 200, reply);
        });
  Route(r, "POST", "/_open/auth", [&state](const Context&, const Request& req, ResponseWriter& w, const Params&) {
    // An empty body is not a decoding error: it leaves both fields empty, and the password check
    // then decides. A malformed body or JSON null ends here with a 400.
    auto login = DecodeBody<LoginRequest>(req);
    if (!login) return WriteError(w, login.error());
    if (!state.users.CheckPassword(login->username, login->password)) {
      return WriteError(w, 401, kErrHttpUnauthorized, "Wrong credentials");
    }
    // Issued only once the password has been accepted. A failure here is the server's own, hence
    // 500 and not 401.
    auto token = state.auth.IssueToken(login->username);
    if (!token) return WriteError(w, 500, 0, token.error().Message());
    // The token is sent alone, without the success envelope that the role and ID replies carry.
    WriteRecord(w, 200, LoginReply{.jwt = *token});
  });
}

}  // namespace corvanesync::fakecluster
