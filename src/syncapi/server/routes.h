// The route table of the sync REST server: each route's method, path,
// authenticators (in the order they are tried) and handler. The server
// registers these in order and wraps each handler in its request steps.
// Handlers keep no state; they only read the operation set they were made
// with and the configuration.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging/logger.h"
#include "http/server/request.h"
#include "syncapi/server/api.h"
#include "syncapi/server/server.h"

namespace corvanesync::server {

enum class Authenticator {
  jwtAuth,
  tokenAuth,
  monitoringTokenAuth,
  directMQTokenWorkerAuth,
  directMQAnyTokenAuth,
  // As directMQAnyTokenAuth; a request without any Authorization is
  // refused as there and also told to RenewalWithoutToken.
  directMQRenewalTokenAuth,
  basicAuth,
  clientCertAuth,
};
std::string_view AuthenticatorName(Authenticator a);

// What one request hands its handler.
struct Call {
  const Context& ctx;
  const httpserver::Request& req;
  httpserver::ResponseWriter& w;
  const httpserver::Params& params;
};

enum class Wrapping {
  kFull,    // request context, request log, authentication
  kNoAuth,  // request context and request log (the standalone version)
  kBare,    // nothing: not counted, not logged, not authenticated (profiling)
};

// The most body bytes a route takes; a larger body is answered 413 before
// it is read. Most routes take a record of a few short fields, or no body
// (some clients send an empty object all the same); a few take records
// with certificates and keys, and the shard status reports one entry per
// shard a worker or cluster holds.
inline constexpr size_t kSmallBody = size_t{64} << 10;
inline constexpr size_t kCertificatesBody = size_t{1} << 20;
inline constexpr size_t kShardListBody = size_t{64} << 20;

struct Route {
  std::string method;
  std::string path;
  std::vector<Authenticator> auth;
  std::function<void(const Call&)> handler;
  size_t maxBody = kSmallBody;
  Wrapping wrapping = Wrapping::kFull;
};

// The three common routes (version, role, health).
std::vector<Route> CommonRoutes(const ServerConfig& config, MasterAPI* master, WorkerAPI* worker);
// The standalone server's one route.
Route StandaloneVersionRoute(const ServerConfig& config);
std::vector<Route> MasterRoutes(MasterAPI& master);
std::vector<Route> WorkerRoutes(WorkerAPI& worker);
// "/metrics" and "/metrics.json" when metrics are enabled, then
// "/debug/pprof/*path" when profiling is on.
std::vector<Route> MonitoringRoutes(const ServerConfig& config);

// Every route the configuration asks for, in the order of registration.
std::vector<Route> AllRoutes(const ServerConfig& config, const ServerDependencies& deps);

// The router's answer for a path it cannot place: a "path not found"
// warning on `requestLog`, then 404 "404 page not found".
void notFound(const logging::Logger& requestLog, const Call& c);

}  // namespace corvanesync::server
