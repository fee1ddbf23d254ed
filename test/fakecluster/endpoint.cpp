/*
 * Runs one HTTP endpoint of a simulated cluster in-process: it holds a port, serves requests on
 * its own thread and can misbehave on demand. Listen starts the server and StopListening ends it,
 * while the held port and the installed routes outlast a stop. Each request enters at Serve, which
 * journals it, lets ApplyFault end or delay it, converts the body and hands it to route. That step
 * strips the database prefix, authenticates, redirects or rejects where the role says so, and
 * calls the router with database and principal stored in the context.
 */
#include "fakecluster/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime/thread.h"
#include "base/trigger/trigger.h"
#include "fakecluster/quobin_answer.h"
#include "fakecluster/reply.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"
#include "http/client/percent.h"

namespace corvanesync::fakecluster {
namespace {

inline const ContextKey<std::string> kDatabaseKey{"fakecluster-database"};
inline const ContextKey<Principal> kPrincipalKey{"fakecluster-principal"};

// The index appears twice, once plus one and once added to 0xfc0000, so ids are stable between
// runs and differ per index. Index 10 gives the role's prefix followed by
// "-0000000b-0000-4000-8000-000000fc000a".
std::string MakeServerId(Role role, int index) {
  return fmt::format("{}-{:08x}-0000-4000-8000-{:012x}", Describe(role).id_prefix, index + 1, 0xfc0000 + index);
}

struct Reservation {
  os::UniqueFd fd;
  int port = 0;
};

// A socket bound to host:port (0 picks a free port) with address reuse that
// never listens. While it is bound, the system hands the port to no other
// socket (neither to a listener on port 0 nor to an outgoing connection).
Result<Reservation> ReservePort(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Fail(errors::Newf("cannot resolve {}: {}", host, ::gai_strerror(rc)));
  }
  // Frees the whole address list on each return below; only its first entry is used.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Reservation r{.fd = os::UniqueFd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The chain stops at the first failing call, so errno below belongs to that call. SO_REUSEADDR
  // has to be set before bind to affect it, and getsockname comes last because it reveals the port
  // chosen when 0 was asked for.
  if (!r.fd.valid() || ::setsockopt(r.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(r.fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::getsockname(r.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail(errors::Newf("cannot hold port {} on {}: {}", port, host, std::strerror(errno)));
  }
  // sin_port and sin6_port sit at the same offset.
  r.port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return r;
}

// Passes an answer through and notes whether the route began one, so that
// a route that throws after answering gets no second answer.
class AnswerWatch final : public httpserver::ResponseWriter {
 public:
  explicit AnswerWatch(httpserver::ResponseWriter& inner) : inner_(inner) {}

  // Touching headers does not count as answering: a route that sets some and then throws still
  // gets an error answer.
  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    // Set before forwarding, here and in the methods below, so an inner call that fails or throws
    // still counts as an answer begun.
    answered_ = true;
    inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    answered_ = true;
    return inner_.Write(data);
  }
  Status Flush() override {
    answered_ = true;
    return inner_.Flush();
  }
  Result<std::unique_ptr<http::Conn>> Hijack() override {
    answered_ = true;
    return inner_.Hijack();
  }

  bool answered() const { return answered_; }

 private:
  httpserver::ResponseWriter& inner_;
  bool answered_ = false;
};

// The answer to an exception that left a route: the routes read request
// bodies as JSON values, and one of a shape a route does not expect (a
// number where it reads a text) throws on that read; anything else is the
// server's own failure.
ApiError AnswerToException(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const nlohmann::json::exception& e) {
    return ApiError{400, kErrHttpBadParameter, fmt::format("body of an unexpected shape: {}", e.what())};
  } catch (const std::exception& e) {
    return ApiError{500, 0, fmt::format("internal error: {}", e.what())};
  } catch (...) {
    return ApiError{500, 0, "internal error"};
  }
}

}  // namespace

// Falls back to "_system" when the context carries no database. The result is a reference, either
// to the static or to the value found through the context, so copy it if it must outlive the
// request.
const std::string& RequestDatabase(const Context& ctx) {
  static const std::string kSystem = "_system";
  const std::string* db = ctx.Value(kDatabaseKey);
  return db ? *db : kSystem;
}

const Principal& RequestPrincipal(const Context& ctx) {
  static const Principal kNobody{};
  const Principal* p = ctx.Value(kPrincipalKey);
  return p ? *p : kNobody;
}

Endpoint::Endpoint(State& state, Role role, int index)
    : state_(state),
      role_(role),
      index_(index),
      name_(fmt::format("{}-{}", Describe(role).name, index)),
      server_id_(MakeServerId(role, index)) {
  router_.SetNotFound(
      [](const Context&, const httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Params&) {
        WriteError(w, 404, kErrHttpNotFound, fmt::format("unknown path '{}'", req.path));
      });
  // Each route set registers its handlers against the shared state and this endpoint.
  for (RouteSet install : Describe(role).routes) install(state_, *this);
}

// The handler given to the server captures this, so serving has to end before the members go away.
Endpoint::~Endpoint() { StopListening(); }

std::string Endpoint::url() const {
  const std::string& host = state_.options.host;
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", state_.options.tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                     port_.load());
}

std::string Endpoint::announced() const {
  std::string u = url();
  return (state_.options.tls ? "ssl" : "tcp") + u.substr(u.find(':'));
}

bool Endpoint::listening() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

// Does nothing when already listening, whatever port is passed. On failure server_ stays null, so
// a later call can try again.
Status Endpoint::Listen(int port) {
  std::lock_guard lock(mu_);
  if (server_) return Ok();
  const std::string& host = state_.options.host;
  // The reservation is made once and kept through StopListening, so the port stays held while the
  // endpoint is down. With port 0, the number the system picked replaces the argument before the
  // address is built.
  if (!reserved_.valid()) {
    auto reserved = CS_TRY_WRAPF(ReservePort(host, port), "{} cannot listen", name_);
    reserved_ = std::move(reserved.fd);
    port = reserved.port;
  }
  bool v6 = host.find(':') != std::string::npos;
  httpserver::ServerOptions so{.address = fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port),
                               .tls = state_.options.tls,
                               .watch_body = ReadDocumentsAhead};
  auto server = CS_TRY_WRAPF(
      httpserver::Server::Listen(std::move(so), [this](const Context& ctx, httpserver::Request& req,
                                                       httpserver::ResponseWriter& w) { Serve(ctx, req, w); }),
      "{} cannot listen", name_);
  serve_ctx_.emplace(WithCancel(Background()));
  // Serve fails only when called twice, which this owner never does.
  auto thread = StartThread([s = server.get(), ctx = serve_ctx_->ctx()] { (void)s->Serve(ctx); });
  if (!thread) {
    serve_ctx_.reset();
    return Fail(errors::Wrapf(thread.error(), "{} cannot serve", name_));
  }
  thread_ = std::move(*thread);
  server_ = std::move(server);
  port_ = server_->Port();
  return Ok();
}

// Safe to repeat: without a server it returns at once. port_ is left as it was, which lets Restart
// and ClearFaults come back on the same port.
void Endpoint::StopListening() {
  std::unique_ptr<httpserver::Server> server;
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    if (!server_) return;
    // Cancelling the context tells Serve to return; without it the join below could wait forever.
    serve_ctx_->cancel()();
    server = std::move(server_);
    thread = std::move(thread_);
  }
  // Joined without holding mu_, so listening() and other users of the lock are not blocked while
  // the server winds down.
  thread.join();
  server.reset();
  std::lock_guard lock(mu_);
  serve_ctx_.reset();
}

Status Endpoint::Restart() {
  StopListening();
  // Runs between stop and start, so no request is served by this endpoint while its state is
  // dropped.
  state_.ForgetMemoryOf(*this);
  return Listen(port_.load());
}

void Endpoint::InjectFault(Fault fault) {
  // Refusing is done by closing the listener rather than by queueing a fault, and it lasts until
  // ClearFaults or another Listen.
  if (fault.kind == Fault::Kind::kRefuse) return StopListening();
  faults_.Add(std::move(fault));
}

Status Endpoint::ClearFaults() {
  faults_.Clear();
  if (!listening()) return Listen(port_.load());
  return Ok();
}

// Returns true when the request is finished and must not reach the routes, false when it should go
// on as usual.
bool Endpoint::ApplyFault(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w) {
  // Fetched before the fault is taken, so a ClearFaults that comes after the take still signals
  // the event this request waits on.
  Event released = faults_.Released();
  auto fault = faults_.Take(req.method, req.path);
  if (!fault) return false;
  switch (fault->kind) {
    case Fault::Kind::kRefuse:
      return false;
    case Fault::Kind::kHang:
      // Released by ClearFaults: the request then goes on as usual.
      WaitAny({ctx.Done(), released});
      // True only if the request's context ended; a release alone yields false and the request
      // proceeds.
      return ctx.Done().Signaled();
    case Fault::Kind::kDelay:
      // A delay that runs its full length yields false, so the request is then answered normally.
      return trigger::WaitWithContext(ctx, fault->delay) == trigger::Action::ContextDone;
    case Fault::Kind::kRespond:
      for (const auto& [name, value] : fault->headers) w.header().Set(name, value);
      WriteBody(w, fault->status, fault->body, fault->content_type);
      return true;
    case Fault::Kind::kNotLeader:
      WriteError(w, 503, kErrClusterNotLeader, "not a leader");
      return true;
    case Fault::Kind::kClose:
      if (auto conn = w.Hijack(); conn) (*conn)->Close();
      return true;
  }
  return false;
}

void Endpoint::Serve(const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w) {
  // A journal that keeps only counts needs no copy of a large body.
  const bool kept = state_.journal.KeepsEntries();
  // Recorded before faults and body conversion, so the journal also holds requests that a fault
  // swallows, with the body as received. The path here, like the one faults are matched on, still
  // has its "/_db/" prefix.
  state_.journal.Record(JournalEntry{.endpoint = name_,
                                     .url = url(),
                                     .method = req.method,
                                     .path = req.path,
                                     .query = req.raw_query,
                                     .header = kept ? req.header : http::Header(),
                                     .body = kept ? req.body : std::string(),
                                     .received = state_.clock.Now()});
  if (ApplyFault(ctx, req, w)) return;
  TakeQuobinBody(req);
  if (WantsQuobin(req)) {
    QuobinAnswerWriter answer(w);
    route(ctx, req, answer);
    // Reached even when a handler throws, because route catches what leaves the router.
    answer.Finish();
    return;
  }
  route(ctx, req, w);
}

void Endpoint::route(const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w) {
  const RoleInfo& role = Describe(role_);

  // The database prefix is split off the raw target, so that an escaped
  // "/" inside the name stays part of it; the routes see the rest as the
  // request's path.
  std::string db = "_system";
  // For "/_db/a%2Fb/_api/x?y=1" this is "/_db/a%2Fb/_api/x". Dropping five characters and cutting
  // at the first literal slash gives the name "a/b" and the path "/_api/x". With no slash after
  // the name the path is "/", and an empty name is a 400.
  std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
  if (raw.starts_with("/_db/")) {
    raw.remove_prefix(5);
    size_t slash = raw.find('/');
    auto name = http::PercentDecode(raw.substr(0, slash));
    auto rest = http::PercentDecode(slash == std::string_view::npos ? "/" : raw.substr(slash));
    if (!name || !rest || name->empty()) return WriteError(w, 400, kErrHttpBadParameter, "malformed database path");
    db = std::move(*name);
    req.path = std::move(*rest);
    req.raw_path = slash == std::string_view::npos ? "/" : std::string(raw.substr(slash));
  }

  Principal principal;
  // Tested after the prefix is removed, so "/_db/shop/_open/x" also skips authentication and runs
  // with a default Principal.
  if (!req.path.starts_with("/_open/")) {
    auto p = state_.auth.Authenticate(req.header.Get("Authorization"), state_.users);
    if (!p) return WriteError(w, p.error());
    principal = std::move(*p);
  }

  if (role.follows_agency_leader && req.path.starts_with("/_api/agency/")) {
    const Endpoint* leader = state_.AgencyLeader();
    // With no leader known, or when this endpoint leads, the request is handled here.
    if (leader != nullptr && leader != this) {
      // req.target was not altered above, so the redirect keeps the database prefix and the query.
      // Status 307 makes the client repeat the same method and body.
      w.header().Set("Location", leader->url() + req.target);
      w.WriteHeader(307);
      return;
    }
  }
  // Checked after authentication, so a caller who fails that gets its error and not a 404 about
  // the database.
  if (role.requires_database && !state_.databases.Has(db)) {
    return WriteError(w, 404, kErrDatabaseNotFound, "database not found");
  }

  Context rctx = WithValue(WithValue(ctx, kDatabaseKey, std::move(db)), kPrincipalKey, std::move(principal));
  AnswerWatch watched(w);
  try {
    router_.Serve(rctx, req, watched);
  } catch (...) {
    // Once an answer has begun, the exception is dropped and what was sent stands.
    if (!watched.answered()) WriteError(w, AnswerToException(std::current_exception()));
  }
}

}  // namespace corvanesync::fakecluster
