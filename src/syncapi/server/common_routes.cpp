/*
 * Assembles the server's route table from its configuration and from whichever operation sets are
 * present, and holds small helpers that handlers share. AllRoutes is the entry point: a standalone
 * server gets a single open route, any other gets the common routes first, then those of the
 * master, the worker and monitoring. The handlers built here hold their answer records by value
 * but the master and worker as plain pointers, so both must outlive the routes.
 */
#include <charconv>

#include "syncapi/server/handlers.h"
#include "syncapi/server/server_impl.h"

namespace corvanesync::server {

namespace {

std::function<void(const Call&)> getVersion(const ServerConfig& config) {
  // The record is built once, when the route is made, so requests do not read config again.
  return [info = syncapi::VersionInfo{.Version = config.ProjectVersion, .Build = config.ProjectBuild}](const Call& c) {
    (void)sendJSON(c.w, 200, info);  // a failed write means the client has gone
  };
}

}  // namespace

std::string_view AuthenticatorName(Authenticator a) {
  switch (a) {
    case Authenticator::jwtAuth:
      return "jwtAuth";
    case Authenticator::tokenAuth:
      return "tokenAuth";
    case Authenticator::monitoringTokenAuth:
      return "monitoringTokenAuth";
    case Authenticator::directMQTokenWorkerAuth:
      return "directMQTokenWorkerAuth";
    case Authenticator::directMQAnyTokenAuth:
      return "directMQAnyTokenAuth";
    case Authenticator::directMQRenewalTokenAuth:
      return "directMQRenewalTokenAuth";
    case Authenticator::basicAuth:
      return "basicAuth";
    case Authenticator::clientCertAuth:
      return "clientCertAuth";
  }
  // Reached just for a value outside the enumerators. With no default label, a compiler's switch
  // warnings can point out an enumerator that lacks a case.
  return "?";
}

Result<int64_t> ShardIndex(const httpserver::Params& params) {
  std::string text = params.Get("shardIndex");
  std::string_view digits = text;
  // from_chars takes a "-" but not a "+".
  bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The empty check must come first, as front() needs a character; it catches "" and "+". The sign
  // check refuses "+-5", which would otherwise read as -5. An out-of-range number sets ec, and
  // "1.5" stops at the dot, short of end.
  if (digits.empty() || (plus && digits.front() == '-') || ec != std::errc() || ptr != end) {
    return Fail(errors::Newf("invalid shard index \"{}\": not a decimal integer", text));
  }
  return value;
}

std::string BearerTokenOrEmpty(const httpserver::Request& req) {
  auto token = getBearerToken(req);
  return token ? *token : "";
}

std::vector<Route> CommonRoutes(const ServerConfig& config, MasterAPI* master, WorkerAPI* worker) {
  using A = Authenticator;
  // Shared by the version and role routes; health lists its own, which leaves out tokenAuth.
  const std::vector<A> anyCredential = {A::tokenAuth, A::jwtAuth, A::monitoringTokenAuth, A::clientCertAuth,
                                        A::basicAuth};
  return {
      {"GET", "/_api/version", anyCredential, getVersion(config)},
      {"GET", "/_api/role", anyCredential,
       [info = syncapi::RoleInfo{.Role = config.Role}](const Call& c) {
         (void)sendJSON(c.w, 200, info);  // a failed write means the client has gone
       }},
      {"GET",
       "/_api/health",
       {A::clientCertAuth, A::jwtAuth, A::monitoringTokenAuth, A::basicAuth},
       [master, worker](const Call& c) {
         // When both sets are present, the master alone answers for health.
         if (master != nullptr) return Reply(c, master->Health(c.ctx));
         if (worker != nullptr) return Reply(c, worker->Health(c.ctx));
         (void)sendJSON(c.w, 404);  // a failed write means the client has gone
       }},
  };
}

Route StandaloneVersionRoute(const ServerConfig& config) {
  return {"GET", "/_api/version", {}, getVersion(config), kSmallBody, Wrapping::kNoAuth};
}

std::vector<Route> AllRoutes(const ServerConfig& config, const ServerDependencies& deps) {
  // Returns before deps is looked at, so a standalone server exposes no operations even when a
  // master or worker is given.
  if (config.Standalone) return {StandaloneVersionRoute(config)};
  std::vector<Route> routes = CommonRoutes(config, deps.Master, deps.Worker);
  auto append = [&](std::vector<Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  if (deps.Master != nullptr) append(MasterRoutes(*deps.Master));
  if (deps.Worker != nullptr) append(WorkerRoutes(*deps.Worker));
  append(MonitoringRoutes(config));
  return routes;
}

void notFound(const logging::Logger& requestLog, const Call& c) {
  requestLog.Warn().Str("method", c.req.method).Str("path", c.req.path).Msg("path not found");
  // Headers have to be in place before WriteHeader sends them with the status.
  c.w.header().Set("Content-Type", "text/plain; charset=utf-8");
  c.w.header().Set("X-Content-Type-Options", "nosniff");
  c.w.WriteHeader(404);
  (void)c.w.Write("404 page not found\n");  // a failed write means the client has gone
}

}  // namespace corvanesync::server
