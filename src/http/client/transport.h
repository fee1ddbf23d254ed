// The HTTP client transport: one small interface that every outgoing HTTP
// request of the system goes through (drivers, REST client, the tunnel's
// dial), and its libcurl implementation.
//
// The libcurl transport keeps a pool of reused connections (keep-alive) for
// one TLS setting, takes proxies from the environment the way libcurl does
// (https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY, NO_PROXY/no_proxy), follows
// redirects under each request's policy, and ends a request within
// milliseconds of its context ending. A failed request tells whether any of
// it reached the wire (`RequestWritten`): callers that fail over to another
// server must not do so after that.
//
// Errors have the shape callers classify: `<Op> "<url>": <cause>` (a URL
// error, e.g. `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect:
// connection refused`), so `errors::IsConnectionRefused`,
// `IsConnectionReset`, `IsTimeout`, `IsTemporary`, `IsContextCanceled` and
// `IsContextDeadlineExpired` see through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/certificates/tls_config.h"
#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "http/client/conn.h"
#include "http/client/header.h"
#include "json/special_blocks.h"

namespace corvanesync::metrics {
class ConnectionObserver;
}

namespace corvanesync::http {

enum class RedirectPolicy {
  kFollow,      // follow up to 10 redirects in a row; Authorization is dropped when the host changes
  kDontFollow,  // return the redirect answer itself
  kFail,        // fail with an error carrying `RedirectRefused`
};

struct Request {
  std::string method = "GET";
  // Absolute URL: scheme, host, port, path and query, already escaped.
  std::string url = {};
  Header header = {};
  // Sent with every method, GET and DELETE included, when non-empty. No
  // Content-Type is added: set one in `header` when the peer needs it.
  std::string body = {};
  RedirectPolicy redirect = RedirectPolicy::kFollow;
  // For a JSON answer read whole (Do, DoAll): its body's blocks are marked
  // as they arrive, while in the cache, for the decoder (Response::marks).
  bool mark_json = false;
};

struct Response {
  int status = 0;
  Header header = {};
  std::string body = {};
  // The URL that answered (after redirects).
  std::string url = {};
  // The body's marks, when the request asked for them.
  std::optional<json::SpecialBlocks> marks = std::nullopt;
};

// The body of a streamed answer. Reads honour the context the request was
// made with; destroying the reader before the end abandons the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 at the end of the body.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// The rest of `body`, to its end.
Result<std::string> ReadAll(BodyReader& body);
// A body of `text`.
std::unique_ptr<BodyReader> NewStringBodyReader(std::string text);

struct StreamResponse {
  int status = 0;
  Header header = {};
  std::string url = {};
  std::unique_ptr<BodyReader> body = nullptr;
};

struct TransportOptions;

// Told by DoAll of each request that ended: its index and what Do would
// have returned for it. It may return the latest time the requests still
// running are given (nullopt: no limit of its own).
using EndedFn = std::function<std::optional<MonoTime>(size_t index, Result<Response> answer)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The options of a standard transport (one made by NewTransport), which
  // never change after it is made: a user copies them to make one like it
  // with some settings changed. Null for every other kind of transport.
  virtual const TransportOptions* StandardOptions() const { return nullptr; }

  // Sends the request and reads the whole answer. Any status is a Response;
  // an error means no answer (transport failure, context ended, redirect
  // refused).
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;

  // Sends the requests together and returns once every one has ended.
  // `ended` is called once per request, on the caller's thread, as each one
  // ends (in that order). A request still running when ctx ends, at
  // `deadline`, or at a limit that `ended` returned (both on the steady
  // clock; the earliest counts), ends with ctx's error, "context deadline
  // exceeded" or "context canceled". A deadline given here arms no timer,
  // as a context's would. The standard transport runs them all at once on
  // the caller's thread (no thread, no hand-off) unless it limits the
  // connections per host; the default, and a standard transport with that
  // limit, send them one after the other with Do. The standard transport
  // does not cut off a request ended at `ended`'s limit once it was sent:
  // its answer is read and dropped when the worker that drove it is next
  // used, which waits for it as long again as it had run (at most 10 ms)
  // and only then closes its connection.
  virtual void DoAll(const Context& ctx, std::span<const Request* const> reqs, std::optional<MonoTime> deadline,
                     const EndedFn& ended);

  // Sends the request and returns once the answer's header has arrived; the
  // body is read through the returned reader (long polls, large answers).
  // The default reads the whole answer with Do.
  virtual Result<StreamResponse> Stream(const Context& ctx, const Request& req);

  // Connects to the URL's host and port with this transport's proxy and TLS
  // settings ("https" does the TLS handshake) and hands over the connection
  // without sending anything. A proxy that refuses the CONNECT fails it with
  // "CONNECT request to <proxy, password hidden> returned response: <status>".
  // Fails by default.
  virtual Result<std::unique_ptr<Conn>> DialRaw(const Context& ctx, std::string_view url);
};

struct TransportOptions {
  // How the servers are verified; an https proxy takes only the minimum
  // version from it.
  certificates::TLSClientConfig tls{};
  // The roots an https proxy is verified against; empty means the system's
  // trusted roots. A proxy belongs to the network the process runs in, not
  // to the servers, so the servers' roots do not vouch for it.
  std::string proxy_root_cas_pem = {};
  // Connection set-up, including proxy negotiation and the TLS handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // TCP keep-alive probe period of every connection.
  std::chrono::seconds tcp_keep_alive = std::chrono::seconds(30);
  // A pooled connection idle for longer is not reused.
  std::chrono::seconds idle_timeout = std::chrono::seconds(90);
  // Idle connections kept for reuse. Requests run on their callers'
  // threads, each on a pooled worker that keeps its own connections: a
  // worker keeps at most this many, and at most this many workers are kept.
  int max_idle_connections = 100;
  // Requests in flight at once to one origin (scheme, host and port), and
  // so connections in use to it; 0 means no limit.
  int max_connections_per_host = 0;
  // Offer HTTP/2 over TLS; HTTP/1.1 otherwise.
  bool http2 = false;
  // Receives connection opened/closed and bytes in/out; may be null. Must
  // outlive the transport.
  metrics::ConnectionObserver* observer = nullptr;
};

// A libcurl transport. Fails only when the TLS settings cannot be used.
Result<std::shared_ptr<Transport>> NewTransport(TransportOptions options);

// True when a failed request had sent at least part of itself to a server,
// so it may have been acted on. A request that never connected (refused,
// unresolvable host, TLS failure, context ended before sending) is false.
bool RequestWritten(const Error& err);

// Payload of the error of a request whose policy is kFail and that was
// answered with a redirect.
struct RedirectRefused final : ErrorPayload {
  RedirectRefused(int s, std::string l) : status(s), location(std::move(l)) {}
  int status;
  std::string location;
};

}  // namespace corvanesync::http
