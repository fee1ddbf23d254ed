// The HTTP server of the sync REST API: it serves a sync master's routes,
// a sync worker's routes, or (standalone) only its version, with the
// metrics and profiling endpoints when asked.
//
// Every API request passes, in this order: the request-context step (the
// "requests" counter, remote address, client ID, forwarding permission),
// the debug request log (method, path, address; never a header, so never
// a token), the route's authenticators in their listed order (the first
// that admits the request wins; a 503 from one answers at once; when all
// refuse, "auth_failures" counts it and the last reason is answered 401),
// and the handler, which calls one operation of the master or worker set
// and answers through sendJSON / handleError (respond.h).
//
//   auto srv = server::NewServer({.LogService = svc, .Master = &master},
//                                {.Address = "127.0.0.1:8629", .Role = syncapi::RoleMaster,
//                                 .JWTSecret = secret, .DisableTLS = true});
//   CS_CHECK(srv->Run(ctx));  // blocks until ctx ends
//
// Thread-safety: Run is called once; Address may be called from any
// thread. Handlers only read the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/os/unique_fd.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"
#include "syncapi/server/api.h"
#include "syncapi/sync_status.h"

namespace corvanesync::server {

struct ServerConfig {
  // Serve plain HTTP even with a certificate. clientCertAuth, with no
  // certificate to check, then admits every request, or only those of
  // connections handed over inside the process (below).
  bool DisableTLS = false;
  // With DisableTLS: clientCertAuth admits only the requests of
  // connections this process handed to the server (Connect: the agent's
  // tunnel streams) and refuses those its listener accepted, so that any
  // other caller needs a credential of its own.
  bool InProcessOnlyWithoutTLS = false;
  // "host:port" ("[::1]:port" for IPv6); port 0 picks a free one.
  std::string Address = {};
  // A key file (certificate chain and key in one PEM file), used before
  // the PEM pair below.
  std::string TLSKeyFile = {};
  std::string TLSCertificate = {};
  std::string TLSKey = {};
  // CAs whose client certificates are accepted; empty refuses client
  // certificate authentication. A client without a certificate still
  // passes the handshake.
  std::string ClientCACertificate = {};
  std::string ProjectVersion = {};
  std::string ProjectBuild = {};
  syncapi::Role Role = {};
  // Empty refuses the authenticator that uses it.
  std::string JWTSecret = {};
  std::string BearerToken = {};
  bool EnableMetrics = false;
  std::string MonitoringBearerToken = {};
  // Registers "/debug/pprof/*path", without authentication.
  bool Profile = false;
  // Serve only GET "/_api/version", without authentication.
  bool Standalone = false;
};

struct ServerDependencies {
  // Source of the loggers "server" and "server.requests".
  std::shared_ptr<logging::Service> LogService = nullptr;
  // At most one of the two; neither is owned and both must outlive Run.
  MasterAPI* Master = nullptr;
  WorkerAPI* Worker = nullptr;
  // Checks Basic credentials; absent refuses basicAuth. A 503 answer ends
  // authentication at once with that answer.
  std::function<Status(const std::string& user, const std::string& password)> VerifyBasicAuth = nullptr;
  // Called for each token renewal refused for want of any Authorization:
  // the caller holds none of the master's queue tokens. Absent: nobody is
  // told.
  std::function<void()> RenewalWithoutToken = nullptr;
  // Called once, when the certificate comes within a day or two of expiry.
  std::function<void(WallTime expiry)> TLSCertificateExpiresSoon = nullptr;
  // The certificate watcher's and the JWT checks' clock; null: the real one.
  Clock* clock = nullptr;
};

// Under this key the direct-queue handlers store the caller's bearer token
// (always a string, "" without one) for the operation to pass on.
inline const ContextKey<std::string> AuthTokenBearer{"AuthTokenBearer"};

// The bearer token an authenticator recorded, if any.
std::optional<std::string> GetAuthToken(const Context& ctx);
// True when clientCertAuth admitted the request with a certificate.
bool IsClientCertAuthenticated(const Context& ctx);
// True when clientCertAuth admitted the request on a server without TLS,
// which has no certificate to check (ServerConfig::DisableTLS).
bool IsAdmittedWithoutTLS(const Context& ctx);
// True when the request carried a non-empty "X-Allow-Forward-To-Leader".
bool IsForwardRequestAllowed(const Context& ctx);

class Server {
 public:
  ~Server();

  // Builds the routes and listens (TLS when a certificate is configured
  // and DisableTLS is not set), starts the certificate watcher when there
  // is a certificate, and serves until `ctx` ends: then everything is
  // closed at once and Run returns no error. A bad TLS setting or a
  // listener failure (address in use; client CAs without a certificate,
  // unless DisableTLS) is returned. Call once.
  Status Run(const Context& ctx);

  // The bound "host:port" once Run listens; empty before.
  std::string Address() const;
  // Signalled once Run listens (and stays so after it has ended); never
  // when its listener failed.
  const Event& Listening() const;

  // A connection to this server from inside the process: one end of a
  // socket pair whose other end the server serves in plain HTTP, its
  // requests marked as handed over (see InProcessOnlyWithoutTLS). Fails
  // ("not listening") before Run listens and once it has ended. Safe from
  // any thread.
  Result<os::UniqueFd> Connect();

  struct Impl;

 private:
  friend std::unique_ptr<Server> NewServer(ServerDependencies deps, ServerConfig config);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Copies the settings and takes the loggers; does not check or listen.
std::unique_ptr<Server> NewServer(ServerDependencies deps, ServerConfig config);

}  // namespace corvanesync::server
