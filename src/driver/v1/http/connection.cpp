/*
 * Builds, sends and reads back HTTP requests for one server endpoint, and layers authentication
 * and resending on top as wrappers that share the Connection interface. A request is made by
 * NewRequest, given its headers by the wrappers, turned into a transport request by prepare, and
 * its answer is turned into a Response by finish, whether it was sent by Do or taken apart by
 * Split. The slot of the concurrency limit travels inside the prepared request, so it lasts as
 * long as that object. Authentication is prepared lazily: the first Do runs Prepare under a mutex,
 * and Split declines until that has succeeded.
 */
#include "driver/v1/http/connection.h"
#include "driver/v1/http/connection_impl.h"

#include <algorithm>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/quobin_response.h"
#include "driver/v1/http/response.h"
#include "driver/v1/util/endpoint.h"
#include "http/client/basic_auth.h"
#include "http/client/transport.h"

namespace corvanesync::driver::http {
namespace transport = corvanesync::http;

namespace {

// NewRequest compares against these exactly, case included, so "get" is refused where "GET"
// passes.
constexpr std::string_view kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};

// The media type of a Content-Type value: the text before the first ";".
std::string_view MediaType(std::string_view content_type) { return content_type.substr(0, content_type.find(';')); }

// The login body and reply of "/_open/auth".
struct jwtOpenRequest {
  std::string UserName{};
  std::string Password{};
};
CS_RECORD(jwtOpenRequest, CS_FIELD(UserName, "username"), CS_FIELD(Password, "password"))

struct jwtOpenResponse {
  std::string Token{};
  bool MustChangePassword = false;
};
CS_RECORD(jwtOpenResponse, CS_FIELD(Token, "jwt"), CS_FIELD(MustChangePassword, "must_change_password", omitempty))

class basicAuthentication final : public httpAuthentication {
 public:
  // The value is the complete Authorization header text, scheme included. That is why the same
  // class serves both basic credentials, encoded beforehand, and raw values passed through as
  // given.
  explicit basicAuthentication(std::string value) : authorizationValue_(std::move(value)) {}
  Status Configure(Request& req) override {
    req.SetHeader("Authorization", authorizationValue_);
    return Ok();
  }
  // The header value is known from construction, so there is nothing to fetch before the first
  // request.
  Status Prepare(const Context&, Connection&) override { return Ok(); }

 private:
  std::string authorizationValue_;
};

// Trades a user name and password for a token once, in Prepare, and puts that token on each later
// request in Configure. Configure must not run before Prepare has succeeded, since token_ is empty
// until then; authenticatedConnection keeps that order.
class jwtAuthentication final : public httpAuthentication {
 public:
  jwtAuthentication(std::string user, std::string password)
      : userName_(std::move(user)), password_(std::move(password)) {}

  // Called under the connection's prepare mutex; the token is read only
  // after the prepared flag was published.
  Status Prepare(const Context& ctx, Connection& conn) override {
    // conn is the wrapped connection, not the authenticating one. The login therefore goes out
    // without an Authorization header and does not re-enter the prepare mutex its caller already
    // holds.
    auto req = CS_TRY(conn.NewRequest("POST", "/_open/auth"), WithStack);
    const jwtOpenRequest login{.UserName = userName_, .Password = password_};
    CS_CHECK(req->SetBody(login), WithStack);
    auto resp = CS_TRY(conn.Do(ctx, *req), WithStack);
    // A status other than 200 ends Prepare with an error before token_ is touched, so the caller
    // leaves the connection unprepared and the next Do logs in again.
    CS_CHECK(resp->CheckStatus({200}), WithStack);
    jwtOpenResponse reply;
    CS_CHECK(resp->ParseBody("", reply), WithStack);
    token_ = std::move(reply.Token);
    return Ok();
  }
  Status Configure(Request& req) override {
    req.SetHeader("Authorization", "bearer " + token_);
    return Ok();
  }

 private:
  std::string userName_;
  std::string password_;
  std::string token_;
};

// Maps the caller's description to the object that sets the header. A type without a case falls
// out of the switch to the error below, so a new authentication type needs its case here and in
// IsAuthenticationTheSame if its fields differ.
Result<std::shared_ptr<httpAuthentication>> FromAuthentication(const Authentication& a) {
  switch (a.Type()) {
    case AuthenticationTypeBasic:
      return newBasicAuthentication(a.Get("username"), a.Get("password"));
    case AuthenticationTypeJWT:
      return newJWTAuthentication(a.Get("username"), a.Get("password"));
    case AuthenticationTypeRaw:
      return newRawAuthentication(a.Get("value"));
  }
  return Fail(WithStack(errors::Newf("Unsupported authentication type {}", static_cast<int>(a.Type()))));
}

}  // namespace

// The credentials are encoded once here; the object keeps only the finished header value.
std::shared_ptr<httpAuthentication> newBasicAuthentication(std::string_view user, std::string_view password) {
  return std::make_shared<basicAuthentication>(transport::BasicAuthorization(user, password));
}

std::shared_ptr<httpAuthentication> newRawAuthentication(std::string value) {
  return std::make_shared<basicAuthentication>(std::move(value));
}

// No login happens here; the credentials are kept until the first Do of the authenticated
// connection calls Prepare.
std::shared_ptr<httpAuthentication> newJWTAuthentication(std::string user, std::string password) {
  return std::make_shared<jwtAuthentication>(std::move(user), std::move(password));
}

namespace {

// Idle connections kept in all, raised to this unless the total is
// unlimited (0).
constexpr int kMinIdleConnections = 192;

}  // namespace

// The transport an endpoint connection sends with. Without one given, a new
// default transport. A given standard transport gets the TLS settings and
// the idle limit too; its options are fixed once it is made (requests may
// run on it), so a transport like it with those settings takes its place,
// and one that already has them is used as it is. A transport of another
// kind is used unchanged and never receives TLSConfig.
Result<std::shared_ptr<transport::Transport>> SendingTransport(const ConnectionConfig& config) {
  const transport::TransportOptions* given = config.Transport ? config.Transport->StandardOptions() : nullptr;
  // A null StandardOptions marks a transport whose settings cannot be read or copied, so it is
  // returned before the TLS and idle steps.
  if (config.Transport && !given) return config.Transport;
  transport::TransportOptions options;
  if (given) {
    // Zero or less means no total limit and already satisfies the minimum. A given limit of 100
    // fails this test and leads to a new transport with 192, while 500 passes and is kept.
    const bool idle_ok = given->max_idle_connections <= 0 || given->max_idle_connections >= kMinIdleConnections;
    const bool tls_ok = !config.TLSConfig || given->tls == *config.TLSConfig;
    if (idle_ok && tls_ok) return config.Transport;
    // Starting from a copy keeps the caller's other settings, such as timeouts, in the
    // replacement.
    options = *given;
  } else {
    options.connect_timeout = std::chrono::seconds(30);
    options.tcp_keep_alive = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(90);
    options.max_idle_connections = 100;
  }
  // The guard keeps an unlimited total unlimited: without it, max(0, 192) would turn 0 into a
  // limit of 192. The default of 100 set above is raised to 192 here.
  if (options.max_idle_connections > 0) {
    options.max_idle_connections = std::max(options.max_idle_connections, kMinIdleConnections);
  }
  if (config.TLSConfig) options.tls = *config.TLSConfig;
  auto made = CS_TRY(transport::NewTransport(std::move(options)), WithStack);
  return made;
}

Result<std::shared_ptr<Connection>> NewConnection(const ConnectionConfig& given) {
  // Every endpoint connection shares a given transport, adjusted once here.
  ConnectionConfig config = given;
  // Adjusting before the builder captures the config matters: newHTTPConnection calls
  // SendingTransport again for each endpoint, finds the settings already in place and returns the
  // same transport. Left to the endpoints, a standard transport that needs changes would be
  // replaced once per endpoint and no longer shared.
  if (config.Transport) {
    config.Transport = CS_TRY(SendingTransport(config), WithStack);
  }
  // The config is captured by value because the cluster connection may call the builder after this
  // function has returned, when endpoints change.
  auto builder = [config](const std::string& endpoint) -> Result<std::shared_ptr<Connection>> {
    auto conn = CS_TRY(newHTTPConnection(endpoint, config), WithStack);
    return std::shared_ptr<Connection>(std::move(conn));
  };
  auto conn =
      CS_TRY(cluster::NewConnection({.DefaultTimeout = config.DefaultTimeout}, builder, config.Endpoints), WithStack);
  return conn;
}

Result<std::shared_ptr<httpConnection>> newHTTPConnection(std::string_view endpoint, const ConnectionConfig& config) {
  // Zero becomes DefaultConnLimit (32); a negative value is passed on and makes the constructor
  // leave out the semaphore.
  const int limit = config.ConnLimit == 0 ? DefaultConnLimit : config.ConnLimit;
  std::string url = util::FixupEndpointURLScheme(endpoint);
  if (auto scheme_end = url.find("://");
      scheme_end == std::string::npos || scheme_end == 0 || scheme_end + 3 >= url.size()) {
    return Fail(WithStack(errors::Newf("parse \"{}\": not an endpoint URL", url)));
  }
  auto t = CS_TRY(SendingTransport(config), WithStack);
  // DontFollowRedirect is tested first, which is what makes it win when both flags are set.
  const auto redirect = config.DontFollowRedirect ? transport::RedirectPolicy::kDontFollow
                        : config.FailOnRedirect   ? transport::RedirectPolicy::kFail
                                                  : transport::RedirectPolicy::kFollow;
  return std::make_shared<httpConnection>(std::move(url), config.ContentType, std::move(t), redirect, limit);
}

// A null connPool_ stands for "no limit"; prepare and Split both test for it before asking for a
// slot.
httpConnection::httpConnection(std::string endpoint, ContentType content_type, std::shared_ptr<transport::Transport> t,
                               transport::RedirectPolicy redirect, int conn_limit)
    : endpoint_(std::move(endpoint)),
      contentType_(content_type),
      transport_(std::move(t)),
      redirect_(redirect),
      connPool_(conn_limit > 0 ? std::make_unique<Semaphore>(conn_limit) : nullptr) {}

Result<std::unique_ptr<Request>> httpConnection::NewRequest(std::string_view method, std::string_view path) {
  if (std::ranges::find(kMethods, method) == std::end(kMethods)) {
    return Fail(WithStack(InvalidArgumentError(fmt::format("Invalid method '{}'", method))));
  }
  // Checked before the request is made, so that the flag below has only two cases to tell apart:
  // Quobin or JSON.
  if (contentType_ != ContentTypeJSON && contentType_ != ContentTypeQuobin) {
    return Fail(WithStack(errors::Newf("Unsupported content type {}", static_cast<int>(contentType_))));
  }
  return std::make_unique<httpRequest>(std::string(method), std::string(path), contentType_ == ContentTypeQuobin);
}

// Does the part common to Do and Split: headers, conversion and the slot. A slot passed in is one
// the caller already holds and is used as it is; without one, this waits on the semaphore until a
// slot is free or ctx ends.
Result<httpConnection::outgoing> httpConnection::prepare(const Context& ctx, Request& req,
                                                         std::optional<SemaphoreToken> slot) {
  // Only requests of this package's own type can be converted, so a request from another
  // Connection implementation is refused here.
  auto* hr = dynamic_cast<httpRequest*>(&req);
  if (!hr) return Fail(WithStack(InvalidArgumentError("request is not a httpRequest type")));
  // Must come before createHTTPRequest, which builds the outgoing headers from the request.
  ApplyVersionHeader(ctx, *hr);
  auto prepared = CS_TRY(hr->createHTTPRequest(endpoint_), WithStack);

  transport::Request out{.method = prepared.method, .url = std::move(prepared.url), .redirect = redirect_};
  out.header = std::move(prepared.header);
  // The transport states the length of the body it sends itself.
  out.header.Del("Content-Length");
  if (prepared.body) out.body = *prepared.body;

  SemaphoreToken token;
  if (slot) {
    token = std::move(*slot);
  } else if (connPool_) {
    // The slot is taken last, so a request that cannot be converted fails without waiting for one
    // or occupying it.
    token = CS_TRY(connPool_->Hold(ctx), WithStack);
  }
  return outgoing{.req = hr, .out = std::move(out), .token = std::move(token)};
}

// sending stays alive until finish has returned, so its slot covers both the transfer and the
// reading of the reply.
Result<std::shared_ptr<Response>> httpConnection::Do(const Context& ctx, Request& req) {
  auto sending = CS_TRY(prepare(ctx, req));
  return finish(ctx, *sending.req, sending.out, transport_->Do(ctx, sending.out));
}

// Prepares a send whose transfer the caller runs through the returned transport and whose answer
// it hands to finish. An empty optional is no error: it tells the caller to use Do. The deadline
// is not used here. req must outlive the finish callback, which keeps only a pointer to it.
Result<std::optional<SplitSend>> httpConnection::Split(const Context& ctx, std::optional<MonoTime>, Request& req) {
  // A split send waiting here for a slot would hold up the sends taken
  // apart after it, holding their slots meanwhile; it goes by Do instead,
  // which waits on its own.
  std::optional<SemaphoreToken> slot;
  if (connPool_) {
    slot = connPool_->TryHold();
    if (!slot) return std::optional<SplitSend>();
  }
  auto sending = std::make_shared<outgoing>(CS_TRY(prepare(ctx, req, std::move(slot))));
  // The transfer takes the body; the rest keeps what its errors name.
  SplitSend split{.transport = transport_, .request = std::move(sending->out), .finish = {}};
  // The move above emptied sending->out, so method and URL are copied back for finish to name in a
  // redirect error. The body and headers stay with the transfer.
  sending->out.method = split.request.method;
  sending->out.url = split.request.url;
  // The callback owns the connection and the prepared request, so both remain valid until it is
  // dropped, and the slot stays taken with them. Using shared_from_this requires the connection to
  // be owned by a shared_ptr, as newHTTPConnection makes it.
  split.finish = [self = shared_from_this(), ctx, sending](Result<transport::Response> answer) {
    return self->finish(ctx, *sending->req, sending->out, std::move(answer));
  };
  return split;
}

// Turns the transport's answer into a Response or an error, for both Do and Split. sent is read
// only for its method and URL.
Result<std::shared_ptr<Response>> httpConnection::finish(const Context& ctx, httpRequest& hr,
                                                         const transport::Request& sent,
                                                         Result<transport::Response> answer) const {
  if (!answer) {
    // A send can fail after the request has gone out; it is still marked as written then, while a
    // failure before that leaves the mark unset.
    if (transport::RequestWritten(answer.error())) hr.WroteRequest();
    if (errors::As<transport::RedirectRefused>(answer.error())) {
      return Fail(WithStack(errors::Url(sent.method, sent.url, newCorvaneError(302, 0, "Redirect not allowed"))));
    }
    return Fail(WithStack(answer.error()));
  }
  hr.WroteRequest();

  // The context holds the address of the caller's string. A null address counts as no slot, which
  // also decides below whether an unknown content type is accepted.
  std::string* raw_slot = nullptr;
  if (std::string* const* slot = ctx.Value(keyRawResponse)) raw_slot = *slot;
  // Copied before the branches below move the body away, and before the type is judged, so the
  // caller has the raw text even when this send ends in an error.
  if (raw_slot) *raw_slot = answer->body;

  const std::string content_type = answer->header.Get("Content-Type");
  const std::string_view media = MediaType(content_type);
  std::shared_ptr<Response> resp;
  // Moves header and URL out of the answer, so it may run only once per answer; content_type is a
  // copy taken earlier and remains usable.
  auto json_reply = [&](std::string body) {
    return std::make_shared<httpJSONResponse>(answer->status, std::move(answer->header), std::move(answer->url),
                                              std::move(body));
  };
  if (media == "application/json" || media == "application/x-corvane-dump") {
    resp = json_reply(std::move(answer->body));
  } else if (media == "application/x-quobin") {
    // Branch order matters: a 401 whose body is JSON or Quobin is returned as a normal reply with
    // that status, and only a 401 of another type becomes an error.
    resp = std::make_shared<httpQBinResponse>(answer->status, std::move(answer->header), std::move(answer->url),
                                              std::move(answer->body));
  } else if (answer->status == 401) {
    return Fail(WithStack(newCorvaneError(401, 0, answer->body)));
  } else if (answer->body.empty()) {
    // The raw slot was filled with the empty body above, so it is set again to match the "{}" the
    // reply is given.
    if (raw_slot) *raw_slot = "{}";
    resp = json_reply("{}");
  } else if (raw_slot) {
    resp = json_reply(std::move(answer->body));
  } else {
    return Fail(WithStack(errors::Newf("Unsupported content type '{}' with status {} and content '{}'", content_type,
                                       answer->status, answer->body)));
  }
  // Reached only when a reply was built; on the error returns above the caller's response slot is
  // left untouched.
  if (std::shared_ptr<Response>* const* slot = ctx.Value(keyResponse); slot && *slot) **slot = resp;
  return resp;
}

// Leaves this connection as it is and returns a new wrapper around it, so holders of the old
// pointer go on sending without the authentication.
Result<std::shared_ptr<Connection>> httpConnection::SetAuthentication(std::shared_ptr<const Authentication> auth) {
  if (!auth) return Fail(WithStack(InvalidArgumentError("auth is nil")));
  auto a = CS_TRY(FromAuthentication(*auth), WithStack);
  return newAuthenticatedConnection(shared_from_this(), std::move(a));
}

Status httpConnection::UnmarshalInto(const RawObject& data, const Target& target) {
  if (contentType_ != ContentTypeJSON && contentType_ != ContentTypeQuobin) {
    return Fail(WithStack(errors::Newf("Unsupported content type {}", static_cast<int>(contentType_))));
  }
  // A binary connection still meets raw JSON objects and arrays (members
  // of JSON replies).
  const std::string_view raw = data.bytes;
  // The size test keeps front() and back() off an empty value. On a Quobin connection, {"a":1} is
  // decoded as JSON by its braces, and bytes without such a matching pair go to the Quobin
  // decoder.
  const bool json =
      contentType_ == ContentTypeJSON ||
      (raw.size() > 1 && ((raw.front() == '{' && raw.back() == '}') || (raw.front() == '[' && raw.back() == ']')));
  if (json) {
    CS_CHECK(target.DecodeValue(raw), WithStack);
  } else {
    CS_CHECK(target.DecodeQuobin(quobin::Slice(raw)), WithStack);
  }
  return Ok();
}

// Both pointers are checked here because the wrapper's methods use them without testing.
Result<std::shared_ptr<Connection>> newAuthenticatedConnection(std::shared_ptr<Connection> conn,
                                                               std::shared_ptr<httpAuthentication> auth) {
  if (!conn) return Fail(WithStack(InvalidArgumentError("conn is nil")));
  if (!auth) return Fail(WithStack(InvalidArgumentError("auth is nil")));
  return std::make_shared<authenticatedConnection>(std::move(conn), std::move(auth));
}

Result<std::shared_ptr<Response>> authenticatedConnection::Do(const Context& ctx, Request& req) {
  // The acquire load pairs with the release store below: a thread that sees 1 also sees what
  // Prepare wrote, such as the token, and can skip the mutex.
  if (prepared_.load(std::memory_order_acquire) == 0) {
    auto token = CS_TRY(prepareMutex_.Hold(ctx), WithStack);
    // Tested again under the mutex: when two first requests arrive together, the second waits,
    // then finds 1 and does not log in a second time. Waiting ends with an error if ctx ends
    // first.
    if (prepared_.load(std::memory_order_acquire) == 0) {
      CS_CHECK(auth_->Prepare(ctx, *conn_), WithStack);
      // Stored only after Prepare succeeded, so a failed login is tried again by the next Do.
      prepared_.store(1, std::memory_order_release);
    }
  }
  CS_CHECK(auth_->Configure(req), WithStack);
  auto resp = CS_TRY(conn_->Do(ctx, req), WithStack);
  return resp;
}

Result<std::optional<SplitSend>> authenticatedConnection::Split(const Context& ctx, std::optional<MonoTime> deadline,
                                                                Request& req) {
  // Preparing may need a round trip of its own, which a split send cannot wait for. The empty
  // result sends the caller to Do, which prepares.
  if (prepared_.load(std::memory_order_acquire) == 0) return std::optional<SplitSend>();
  CS_CHECK(auth_->Configure(req), WithStack);
  auto split = CS_TRY(SplitOf(*conn_, ctx, deadline, req), WithStack);
  if (split) {
    // Wraps the inner callback so that errors pick up a stack entry at this layer, as they do in
    // Do.
    split->finish =
        [inner = std::move(split->finish)](Result<transport::Response> answer) -> Result<std::shared_ptr<Response>> {
      auto resp = CS_TRY(inner(std::move(answer)), WithStack);
      return resp;
    };
  }
  return split;
}

Result<std::unique_ptr<Request>> authenticatedConnection::NewRequest(std::string_view method, std::string_view path) {
  auto req = CS_TRY(conn_->NewRequest(method, path), WithStack);
  return req;
}

// Passes the request to the inner connection and returns its result, so over an httpConnection the
// new authentication replaces this wrapper instead of being stacked on it.
Result<std::shared_ptr<Connection>> authenticatedConnection::SetAuthentication(
    std::shared_ptr<const Authentication> auth) {
  auto next = CS_TRY(conn_->SetAuthentication(std::move(auth)), WithStack);
  return next;
}

Status authenticatedConnection::UnmarshalInto(const RawObject& data, const Target& target) {
  CS_CHECK(conn_->UnmarshalInto(data, target), WithStack);
  return Ok();
}

Status authenticatedConnection::UpdateEndpoints(std::span<const std::string> endpoints) {
  CS_CHECK(conn_->UpdateEndpoints(endpoints), WithStack);
  return Ok();
}

const Error& ErrAuthenticationNotChanged() {
  static const Error e = errors::New("authentication not changed");
  return e;
}

std::shared_ptr<RepeatConnection> NewRepeatConnection(std::shared_ptr<Connection> conn,
                                                      std::shared_ptr<RequestRepeater> repeat) {
  return std::make_shared<RepeatConnection>(std::move(conn), std::move(repeat));
}

// Returns an owning copy, so a send in progress keeps its connection alive while SetAuthentication
// swaps in another.
std::shared_ptr<Connection> RepeatConnection::current() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

Result<std::shared_ptr<Response>> RepeatConnection::Do(const Context& ctx, Request& req) {
  for (;;) {
    // Taken anew on each pass, so authentication installed during Repeat applies to the very next
    // attempt.
    auto conn = current();
    // Sending changes the request, for instance by setting its Authorization header; a clone lets
    // each attempt start from the caller's original.
    auto sent = req.Clone();
    auto result = conn->Do(ctx, *sent);
    const std::shared_ptr<Response> resp = result ? *result : nullptr;
    const Error err = result ? Error() : result.error();
    // The repeater sees either a response or an error, with the other one empty. It alone ends the
    // loop, so it must answer false at some point.
    if (!repeat_->Repeat(*this, resp, err)) return result;
  }
}

Result<std::shared_ptr<Connection>> RepeatConnection::SetAuthentication(std::shared_ptr<const Authentication> auth) {
  std::lock_guard lock(mutex_);
  // auth_ starts out null, so passing null before anything was installed also counts as unchanged.
  if (IsAuthenticationTheSame(auth_.get(), auth.get())) return Fail(WithStack(ErrAuthenticationNotChanged()));
  // On failure this returns before either member is assigned, so conn_ and auth_ keep matching
  // each other.
  conn_ = CS_TRY(conn_->SetAuthentication(auth), WithStack);
  auth_ = std::move(auth);
  return shared_from_this();
}

// Two nulls are equal, and one null differs from any object. Different types differ even with
// equal credentials, so moving from basic to JWT with the same user and password counts as a
// change.
bool IsAuthenticationTheSame(const Authentication* a, const Authentication* b) {
  if (!a && !b) return true;
  if (!a || !b || a->Type() != b->Type()) return false;
  if (a->Type() == AuthenticationTypeRaw) return a->Get("value") == b->Get("value");
  return a->Get("username") == b->Get("username") && a->Get("password") == b->Get("password");
}

}  // namespace corvanesync::driver::http
