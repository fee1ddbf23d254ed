/*
 * Turns the route table into a listening HTTP server and decides, from a request's head alone,
 * whether its handler may run. Run pairs each route's handler with a head step from WrapHead,
 * which fills the context that the handler, the loggers and the readers below later look into.
 * Router, TLS configuration and listener are locals of Run and are torn down in reverse order when
 * it returns. Other threads meet Run only through Impl: mu guards the bound address and the
 * listener pointer, and the listening event tells when both are set.
 */
#include "syncapi/server/server.h"

#include "base/metrics/register.h"
#include "base/os/platform.h"
#include "base/runtime/thread.h"
#include "base/utils/defer.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "syncapi/server/cert_watcher.h"
#include "syncapi/server/server_impl.h"
#include "syncapi/server/tls_config.h"

namespace corvanesync::server {

namespace {

metrics::Counter& RequestsCounter() {
  // The static is initialised by the first call, so the counter is registered a single time per
  // process. RegisterOnce makes that call, which puts the metric in place before a request
  // arrives.
  static const auto counter = metrics::MustRegisterCounter("server", "requests", "Number of all HTTP requests");
  return *counter;
}

template <class T>
const T* ValueOf(const Context& ctx, const ContextKey<T>& key) {
  return ctx.Value(key);
}

// Adds the request's values to loggers derived with its context; the
// bearer token is never among them.
void ctxProvider(const Context& ctx, logging::LoggerBuilder& b) {
  // An absent value adds no field, so a line logged before authentication carries only what the
  // request step has set. A new context key stays out of the logs until it gets a line here.
  if (const auto* v = ValueOf(ctx, ctxAuthTypeKey)) b.Str("auth.type", *v);
  if (const auto* v = ValueOf(ctx, ctxUserNameKey)) b.Str("auth.user", *v);
  if (const auto* v = ValueOf(ctx, ctxHostsKey)) b.Strs("auth.dnsnames", *v);
  if (const auto* v = ValueOf(ctx, ctxEmailAddressesKey)) b.Strs("auth.email", *v);
  if (const auto* v = ValueOf(ctx, ctxRemoteAddrKey)) b.Str("remote.addr", *v);
  if (const auto* v = ValueOf(ctx, ctxClientIDKey)) b.Str("remote.client.id", *v);
}

void RegisterOnce() {
  // Registration is process-wide while servers can be many, as in the tests; the initialiser runs
  // for the first one and later ones pass through.
  static const bool registered = [] {
    logging::RegisterContextProvider(ctxProvider);
    (void)RequestsCounter();
    (void)CertificateExpirationGauge();
    return true;
  }();
  (void)registered;
}

}  // namespace

std::optional<std::string> GetAuthToken(const Context& ctx) {
  if (const auto* v = ctx.Value(ctxAuthTokenKey)) return *v;
  return std::nullopt;
}

bool IsClientCertAuthenticated(const Context& ctx) {
  const auto* v = ctx.Value(ctxAuthTypeKey);
  return v != nullptr && *v == "client-cert";
}

bool IsAdmittedWithoutTLS(const Context& ctx) {
  const auto* v = ctx.Value(ctxAdmittedWithoutTLSKey);
  return v != nullptr && *v;
}

bool IsForwardRequestAllowed(const Context& ctx) {
  const auto* v = ctx.Value(ctxAllowForwardRequestKey);
  return v != nullptr && !v->empty();
}

// Members are initialised in the order server_impl.h declares them, so deps is already filled when
// clock and the loggers are taken from it. They must read the member: the parameter d has been
// moved from.
Server::Impl::Impl(ServerDependencies d, ServerConfig c)
    : config(std::move(c)),
      deps(std::move(d)),
      clock(deps.clock != nullptr ? *deps.clock : RealClock()),
      log(deps.LogService ? deps.LogService->MustGetLogger("server") : logging::Logger()),
      requestLog(deps.LogService ? deps.LogService->MustGetLogger("server.requests") : logging::Logger()) {}

httpserver::HeadHandler Server::Impl::WrapHead(const Route& route) const {
  return [this, wrapping = route.wrapping, list = route.auth, maxBody = route.maxBody](
             const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w,
             const httpserver::Params& params) -> httpserver::HeadVerdict {
    // A bare route leaves here uncounted, unlogged and unauthenticated; just its body bound
    // applies.
    if (wrapping == Wrapping::kBare) return {.admitted = ctx, .max_body_bytes = maxBody};
    // The request-context step.
    RequestsCounter().Inc();
    Context rctx = WithValue(ctx, ctxRemoteAddrKey, req.remote_addr);
    // An empty header is treated as a missing one: the key stays unset and the log field is left
    // out.
    if (std::string id = req.header.Get("X-CorvaneSync-Client-ID"); !id.empty()) {
      rctx = WithValue(rctx, ctxClientIDKey, std::move(id));
    }
    if (std::string allow = req.header.Get("X-Allow-Forward-To-Leader"); !allow.empty()) {
      rctx = WithValue(rctx, ctxAllowForwardRequestKey, std::move(allow));
    }
    // The request log runs before authentication, so refusals show too.
    requestLog.Debug().Str("method", req.method).Str("path", req.path).Str("address", req.remote_addr).Msg("request");
    if (wrapping == Wrapping::kNoAuth) return {.admitted = std::move(rctx), .max_body_bytes = maxBody};
    // auth returns no context once it has answered the request itself, so admitted is then empty
    // and the handler does not run.
    return {.admitted = auth(list, Call{rctx, req, w, params}), .max_body_bytes = maxBody};
  };
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which server.h only declares.
Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerDependencies deps, ServerConfig config) {
  RegisterOnce();
  return std::unique_ptr<Server>(new Server(std::make_unique<Server::Impl>(std::move(deps), std::move(config))));
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

const Event& Server::Listening() const { return impl_->listening; }

Result<os::UniqueFd> Server::Connect() {
  // The lock is held across ServeConnection. Run clears the pointer under the same lock before its
  // listener is destroyed, so the listener cannot go away in the middle of the call.
  std::lock_guard lock(impl_->mu);
  if (impl_->listener == nullptr) return Fail(errors::New("not listening"));
  auto [ours, theirs] = CS_TRY(os::SocketPair());
  CS_CHECK(impl_->listener->ServeConnection(std::move(theirs), "in-process"));
  return std::move(ours);
}

Status Server::Run(const Context& ctx) {
  Impl& s = *impl_;
  httpserver::Router router;
  // The request steps and authentication run on the request's head, so a
  // refused request is answered before its body is read; the handler runs
  // once the body, within the route's bound, has arrived.
  for (Route& route : AllRoutes(s.config, s.deps)) {
    // WrapHead copies what it needs out of the route, which lives only as long as this loop; the
    // handler is moved out next, while method and path are still whole at Handle.
    auto head = s.WrapHead(route);
    auto handler = [handler = std::move(route.handler)](const Context& ctx, const httpserver::Request& req,
                                                        httpserver::ResponseWriter& w,
                                                        const httpserver::Params& params) {
      handler(Call{ctx, req, w, params});
    };
    CS_CHECK(router.Handle(route.method, route.path, std::move(handler), std::move(head)));
  }
  router.SetNotFound([&s](const Context& rctx, const httpserver::Request& req, httpserver::ResponseWriter& w,
                          const httpserver::Params& params) {
    notFound(s.requestLog, Call{rctx, req, w, params});
  });

  auto tls = CS_TRY(createTLSConfig(s.config));
  httpserver::ServerOptions options{.address = s.config.Address, .head = router.AsHeadFunc()};
  // With DisableTLS the configuration holds only the client CAs: plain
  // HTTP. Without it, client CAs call for TLS, and TLS without a
  // certificate is the listener's error: never plain HTTP instead.
  const bool useTLS = tls && !s.config.DisableTLS;
  if (useTLS) options.tls = *tls;
  auto listener = CS_TRY(httpserver::Server::Listen(std::move(options), router.AsServeFunc()));
  {
    std::lock_guard lock(s.mu);
    s.address = listener->Address();
    s.listener = listener.get();
  }
  // Signalled after the block above, so whoever waits on the event finds the address already set.
  s.listening.Signal();
  // Connect hands no connection to a listener that is going.
  const utils::Defer forget([&s] {
    std::lock_guard lock(s.mu);
    s.listener = nullptr;
  });

  // Declared before watcher, so that the thread, which refers to it, is joined first on the way
  // out.
  ScopedContext watch_ctx(WithCancel(ctx));
  std::jthread watcher;
  if (auto expiry = certificates::GetCertificateExpirationDate(useTLS ? &*tls : nullptr)) {
    watcher = CS_TRY(StartThread([&s, &watch_ctx, expiry = *expiry] {
      RunCertificateWatcher(watch_ctx.ctx(), s.clock, expiry, WarningTime(expiry), s.deps.TLSCertificateExpiresSoon,
                            s.log);
    }));
  }

  if (!useTLS) {
    s.log.Info().Msgf("Listening on {}", s.config.Address);
  } else {
    s.log.Info().Msgf("Listening on {} using TLS", s.config.Address);
  }
  Status served = listener->Serve(ctx);
  // Serve can also return with an error while ctx is still live. The watcher's function takes no
  // stop token, so without this cancel the join in its destructor could last until ctx ends.
  watch_ctx.cancel()();
  if (ctx.Err()) s.log.Debug().Msg("Closing server...");
  return served;
}

}  // namespace corvanesync::server
