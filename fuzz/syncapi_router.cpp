// The sync REST handlers behind the router, as a peer reaches them: a
// master's and a worker's server run on loopback for the whole process
// (their operation sets only record the calls). The first byte chooses
// one of their routes, the next bytes fill its path parameters and the
// query, the rest is the body; the request goes with valid credentials, so
// that it reaches the handler and its reading of the request.
#include <memory>
#include <string>
#include <vector>

#include "base/jwt/jwt.h"
#include "harness.h"
#include "http/client/transport.h"
#include "syncapi/server/routes.h"
#include "syncapi/server/testing.h"

namespace {

using namespace corvanesync;

constexpr std::string_view kRouterJwtSecret = "fuzzed-router-secret";

struct RouterTarget {
  std::string method;
  std::string path;
  bool worker = false;
};

struct FuzzedServers {
  server::testing::RecordingMaster master;
  server::testing::RecordingWorker worker;
  std::unique_ptr<server::testing::RunningServer> masterServer;
  std::unique_ptr<server::testing::RunningServer> workerServer;
  std::vector<RouterTarget> routes;
  std::shared_ptr<http::Transport> transport;
  std::string authorization;
};

FuzzedServers& Servers() {
  static FuzzedServers* servers = [] {
    auto* s = new FuzzedServers;
    const server::ServerConfig config{.DisableTLS = true,
                                      .Address = "127.0.0.1:0",
                                      .JWTSecret = std::string(kRouterJwtSecret),
                                      .BearerToken = "fuzzed-bearer"};
    auto masterConfig = config;
    masterConfig.Role = syncapi::RoleMaster;
    auto workerConfig = config;
    workerConfig.Role = syncapi::RoleWorker;
    s->masterServer = std::make_unique<server::testing::RunningServer>(server::ServerDependencies{.Master = &s->master},
                                                                       masterConfig);
    s->workerServer = std::make_unique<server::testing::RunningServer>(server::ServerDependencies{.Worker = &s->worker},
                                                                       workerConfig);
    CS_FUZZ_CHECK(s->masterServer->listening() && s->workerServer->listening());
    for (const auto& r : server::MasterRoutes(s->master)) s->routes.push_back({r.method, r.path, false});
    for (const auto& r : server::WorkerRoutes(s->worker)) s->routes.push_back({r.method, r.path, true});
    for (const auto& r : server::CommonRoutes(config, &s->master, nullptr)) s->routes.push_back({r.method, r.path});
    auto transport = http::NewTransport({});
    CS_FUZZ_CHECK(transport.has_value());
    s->transport = *transport;
    auto authorization = jwt::CreateCorvaneSyncJwtAuthorizationHeader(kRouterJwtSecret);
    CS_FUZZ_CHECK(authorization.has_value());
    s->authorization = *authorization;
    return s;
  }();
  return *servers;
}

// The bytes as a path segment or query value: every byte escaped.
std::string EscapeForRouter(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedServers& servers = Servers();
  fuzz::FuzzInput in(data, size);
  const RouterTarget& route = servers.routes[in.TakeByte() % servers.routes.size()];
  std::string path;
  std::string_view rest = route.path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/', 1);
    const std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(segment.size());
    if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')) {
      path += "/" + EscapeForRouter(in.TakeBytes(in.TakeByte() % 16));
    } else {
      path += segment;
    }
  }
  const std::string query = EscapeForRouter(in.TakeBytes(in.TakeByte() % 16));
  const auto& srv = route.worker ? *servers.workerServer : *servers.masterServer;
  const auto answer = server::testing::Send(
      *servers.transport, route.method, srv.Url(path + "?q=" + query + "&" + query), std::string(in.Rest()),
      {{"Authorization", servers.authorization}, {"Content-Type", "application/json"}});
  // The server answers every request, and bad input is the client's fault
  // (4xx), except a shard index that is no number: the API answers that
  // with 500 and the conversion's error.
  CS_FUZZ_CHECK(answer.has_value());
  const bool internalError = answer->status == 500 && route.path.find(":shardIndex") == std::string::npos;
  if (internalError) {
    std::fprintf(stderr, "%s %s: %s\n", route.method.c_str(), route.path.c_str(), answer->body.c_str());
  }
  CS_FUZZ_CHECK(!internalError);
  return 0;
}
