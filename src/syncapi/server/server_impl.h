// The server's state and its request steps, shared by server.cpp (route
// table, listener, watcher) and auth.cpp (the authenticators). Everything
// here is read-only once Run has built the routes.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/logging/logger.h"
#include "http/server/request.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "syncapi/server/routes.h"
#include "syncapi/server/server.h"

namespace corvanesync::server {

// The request-context values; each key is an object of its own, so no
// other component can produce it.
inline const ContextKey<std::string> ctxRemoteAddrKey{"remote.addr"};
inline const ContextKey<std::string> ctxClientIDKey{"remote.client.id"};
inline const ContextKey<std::string> ctxAllowForwardRequestKey{"allow.forward"};
inline const ContextKey<std::string> ctxAuthTypeKey{"auth.type"};
inline const ContextKey<std::string> ctxAuthTokenKey{"auth.token"};
inline const ContextKey<std::string> ctxUserNameKey{"auth.user"};
inline const ContextKey<std::vector<std::string>> ctxHostsKey{"auth.dnsnames"};
inline const ContextKey<std::vector<std::string>> ctxEmailAddressesKey{"auth.email"};
// Set by clientCertAuth when it admits a request without TLS; no log field.
inline const ContextKey<bool> ctxAdmittedWithoutTLSKey{"auth.without-tls"};

// The bearer token of the "Authorization" header: "No Authorization found"
// when blank, "No bearer prefix" unless it starts with "bearer " in any
// case; the rest, trimmed, keeps its case.
Result<std::string> getBearerToken(const httpserver::Request& req);

struct Server::Impl {
  Impl(ServerDependencies d, ServerConfig c);

  // The context to continue with (values added), or the refusal.
  Result<Context> Authenticate(Authenticator a, const Context& ctx, const httpserver::Request& req,
                               const httpserver::Params& params) const;
  Result<Context> jwtAuth(const Context& ctx, const httpserver::Request& req) const;
  Result<Context> tokenAuth(const Context& ctx, const httpserver::Request& req, const std::string& want) const;
  Result<Context> directMQTokenWorkerAuth(const Context& ctx, const httpserver::Request& req,
                                          const httpserver::Params& params) const;
  Result<Context> basicAuth(const Context& ctx, const httpserver::Request& req) const;
  Result<Context> clientCertAuth(const Context& ctx, const httpserver::Request& req) const;

  // The route's wrapping steps, run on the request's head: they admit the
  // request, with the context for its handler and the route's body bound,
  // or answer it.
  httpserver::HeadHandler WrapHead(const Route& route) const;
  // The authentication step: the first authenticator that admits the
  // request wins, and its context is returned; a 503 refusal answers at
  // once; when all refuse, the failure is counted and the last reason
  // answered 401. Nothing is returned once the request was answered.
  std::optional<Context> auth(const std::vector<Authenticator>& list, const Call& c) const;

  ServerConfig config;
  ServerDependencies deps;
  Clock& clock;
  logging::Logger log;
  logging::Logger requestLog;

  mutable std::mutex mu;
  std::string address;                     // guarded by mu
  httpserver::Server* listener = nullptr;  // guarded by mu; set while Run serves
  const Event listening;                   // signalled once Run listens
};

}  // namespace corvanesync::server
