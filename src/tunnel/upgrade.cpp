/*
 * Opens a tunnel's client side by sending an HTTP/1.1 request that asks to upgrade to SPDY/3.1.
 * Stream dials, writes the request head and reads the response head under one deadline. On status
 * 101 it parks the raw connection in conn_, guarded by mu_, and NewConnection must then be called
 * on the same object to turn it into a tunnel. After any other status the answer's body owns the
 * connection, and NewConnection reads that body for its error message.
 */
#include "tunnel/upgrade.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

#include "base/utils/strings.h"
#include "tunnel/connection.h"
#include "tunnel/debugging.h"
#include "tunnel/netutil.h"
#include "tunnel/read_ahead_conn.h"
#include "tunnel/response_head.h"

namespace corvanesync::tunnel {

namespace {

// A refusal's body is only read for its message.
constexpr size_t kMaxRefusalBody = 64 * 1024;

// The body of a refusal, read off the raw connection until its length or
// the connection's end, under the answer's deadline. Closes the connection
// when destroyed.
class RefusalBody final : public http::BodyReader {
 public:
  // A length of 200 gives left_ = 200 and bounded_ = true. No length gives left_ = 65536 and
  // bounded_ = false, so the peer's close is then a normal end.
  RefusalBody(std::unique_ptr<http::Conn> conn, std::optional<size_t> length, std::pair<Context, CancelFunc> deadline)
      : conn_(std::move(conn)),
        left_(std::min(length.value_or(kMaxRefusalBody), kMaxRefusalBody)),
        bounded_(length.has_value()),
        deadline_(std::move(deadline)) {}
  ~RefusalBody() override { deadline_.second(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    auto n = conn_->Read(deadline_.first, buf.first(std::min(buf.size(), left_)));
    if (!n) {
      // Without a declared length, the end of the connection ends the body. With one, left_ is
      // still above zero here, so the body was cut short and the reader gets an error instead of a
      // truncated message.
      if (errors::IsEOF(n.error()) && !bounded_) return size_t{0};
      return Fail(errors::IsEOF(n.error()) ? errors::UnexpectedEndOfStream() : n.error());
    }
    left_ -= *n;
    return *n;
  }

 private:
  const std::unique_ptr<http::Conn> conn_;
  size_t left_;
  const bool bounded_;
  const std::pair<Context, CancelFunc> deadline_;
};

// The body of a 101 answer: it ends at once and never touches the connection, whose next bytes
// belong to the tunnel.
class EmptyBody final : public http::BodyReader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The request as it goes on the wire. A method, name or value that would
// change the framing (a value may carry text that came from elsewhere, such
// as a token) is refused.
Result<std::string> RequestHead(const http::Request& req, std::string_view target, std::string_view host) {
  if (!IsToken(req.method)) return Fail(errors::Newf("invalid method {:?}", req.method));
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, host);
  for (const auto& [name, value] : req.header.Fields()) {
    if (!IsToken(name)) return Fail(errors::Newf("invalid header field name {:?}", name));
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(errors::Newf("invalid header field value for {:?}", name));
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += "\r\n";
  return out;
}

// How many body bytes follow the head, or nullopt when only the connection's end can tell. A HEAD
// request and statuses 1xx, 204 and 304 have no body, whatever Content-Length says.
std::optional<size_t> BodyLength(const http::Request& req, const ResponseHead& head) {
  if (req.method == "HEAD" || head.status / 100 == 1 || head.status == 204 || head.status == 304) return 0;
  const std::string length = head.header.Get("Content-Length");
  if (length.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : length) {
    // Checked before each multiplication, so n cannot overflow: "100000" passes and returns
    // 100000, while "1000000" stops at its seventh digit with n = 100000 and counts as unknown.
    // RefusalBody caps both at 65536.
    if (c < '0' || c > '9' || n > kMaxRefusalBody) return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

std::string Lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The tunnel's connections take TLS 1.2 or later, whatever the system's
// defaults allow.
Result<std::shared_ptr<http::Transport>> TunnelDialer(std::shared_ptr<http::Transport> given) {
  const http::TransportOptions* options = given ? given->StandardOptions() : nullptr;
  // A null transport, or one that exposes no standard options, is handed back unchanged. Otherwise
  // a lower minimum is raised on a copy, leaving the caller's transport as it was.
  if (!options || options->tls.min_version >= certificates::TLSVersion::kTLS12) return given;
  http::TransportOptions tunnel = *options;
  tunnel.tls.min_version = certificates::TLSVersion::kTLS12;
  return http::NewTransport(std::move(tunnel));
}

}  // namespace

SpdyRoundTripper::SpdyRoundTripper(RoundTripperConfig config)
    : config_(std::move(config)), dialer_(TunnelDialer(config_.dialer)) {}

// Null when building the dialer failed, or when there is no transport or it has no standard
// options. The pointer is into the dialer's own options, so it must not outlive this object.
const certificates::TLSClientConfig* SpdyRoundTripper::TLSClientConfig() const {
  if (!dialer_ || !*dialer_ || !(*dialer_)->StandardOptions()) return nullptr;
  return &(*dialer_)->StandardOptions()->tls;
}

Result<http::StreamResponse> SpdyRoundTripper::Stream(const Context& ctx, const http::Request& original) {
  http::Request req = original;
  req.header.Add("Connection", "Upgrade");
  req.header.Add("Upgrade", "SPDY/3.1");

  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return Fail(errors::Newf("parse {:?}: {}", req.url, parsed.error().message()));
  const std::string scheme(parsed->scheme());
  const std::string host(parsed->encoded_host_and_port());
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  // Built before dialing, so a request that is refused here never opens a connection.
  const std::string head = CS_TRY(RequestHead(req, target, host));
  const std::string addr = CanonicalAddr(scheme, host);
  if (addr.ends_with(':')) return Fail(errors::Newf("dial tcp {}: missing port in address", addr));

  // One deadline for reaching the endpoint and for its answer: a forwarder
  // that accepts and then says nothing must not hold the tunnel for ever.
  auto deadline = WithTimeoutOn(ctx, config_.answerTimeout, *config_.clock);
  // From here on, each return either calls this or hands the deadline to the RefusalBody. It
  // captures by reference, so it must not be called once the deadline has been moved.
  auto cancelDeadline = [&] { deadline.second(); };
  const std::string dialURL = (scheme == "http" ? "http://" : "https://") + addr + "/";
  if (!dialer_) {
    cancelDeadline();
    return Fail(dialer_.error());
  }
  auto dialed = (*dialer_)->DialRaw(deadline.first, dialURL);
  if (!dialed) {
    cancelDeadline();
    return Fail(dialed.error());
  }
  std::unique_ptr<http::Conn> conn = std::move(*dialed);
  if (auto st = conn->Write(deadline.first, head); !st) {
    cancelDeadline();
    return Fail(st.error());
  }
  auto answer = ReadResponseHead(deadline.first, *conn);
  if (!answer) {
    cancelDeadline();
    return Fail(answer.error());
  }
  // Must come before the next line, which moves the headers out of the answer.
  const std::optional<size_t> length = BodyLength(req, *answer);
  http::StreamResponse out{.status = answer->status, .header = std::move(answer->header), .url = req.url};
  if (answer->status == 101) {
    // The deadline covers only the answer; the tunnel itself may live far longer.
    cancelDeadline();
    std::lock_guard lock(mu_);
    conn_ = std::make_unique<ReadAheadConn>(std::move(conn), std::move(answer->rest));
    out.body = std::make_unique<EmptyBody>();
    return out;
  }
  // The deadline moves along with the connection, so reading the refusal counts against the same
  // time limit as the dial.
  out.body = std::make_unique<RefusalBody>(std::make_unique<ReadAheadConn>(std::move(conn), std::move(answer->rest)),
                                           length, std::move(deadline));
  std::lock_guard lock(mu_);
  // Drops a connection left by an earlier 101, so that NewConnection cannot pair it with this
  // refusal.
  conn_.reset();
  return out;
}

Result<http::Response> SpdyRoundTripper::Do(const Context& ctx, const http::Request& req) {
  http::StreamResponse answer = CS_TRY(Stream(ctx, req));
  std::string body = CS_TRY(http::ReadAll(*answer.body));
  return http::Response{
      .status = answer.status, .header = std::move(answer.header), .body = std::move(body), .url = answer.url};
}

Result<std::unique_ptr<Connection>> SpdyRoundTripper::NewConnection(http::StreamResponse& answer) {
  std::unique_ptr<http::Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so one accepted connection makes at most one tunnel; a second call
    // finds null.
    conn = std::move(conn_);
  }
  const std::string connection = Lower(answer.header.Get("Connection"));
  const std::string upgrade = Lower(answer.header.Get("Upgrade"));
  // Substring matches on lowered text, since the header may be a list: "keep-alive, Upgrade" is
  // accepted.
  if (answer.status == 101 && conn && connection.find("upgrade") != std::string::npos &&
      upgrade.find("spdy/3.1") != std::string::npos) {
    return NewClientConnectionWithPings(std::move(conn), config_.newStreamHandler, config_.pingPeriod, *config_.clock);
  }
  conn.reset();  // a refused upgrade leaves no descriptor behind
  std::string reason = "unable to read error from server response";
  if (answer.body) {
    // If the body cannot be read, the default reason stays. Resetting the body then closes its
    // connection and cancels its deadline.
    if (auto body = http::ReadAll(*answer.body)) reason = std::string(utils::TrimSpace(*body));
    answer.body.reset();
  }
  return Fail(errors::Newf("unable to upgrade connection: {}", reason));
}

// Transport and upgrader share one SpdyRoundTripper, because the connection accepted through the
// first waits there for the second. With a logger, only the transport is wrapped. The clock is
// kept by pointer and must outlive the result.
RoundTrippers RoundTripperFor(std::shared_ptr<http::Transport> dialer, const logging::Logger* debugLogger,
                              NewStreamHandler newStreamHandler, Clock& clock) {
  auto spdy = std::make_shared<SpdyRoundTripper>(RoundTripperConfig{.dialer = std::move(dialer),
                                                                    .pingPeriod = std::chrono::seconds(5),
                                                                    .newStreamHandler = std::move(newStreamHandler),
                                                                    .clock = &clock});
  if (!debugLogger) return {.transport = spdy, .upgrader = spdy};
  auto debugging = NewDebuggingRoundTripper(
      *debugLogger, spdy,
      {DebugLevel::kJustURL, DebugLevel::kRequestHeaders, DebugLevel::kResponseStatus, DebugLevel::kResponseHeaders},
      clock);
  return {.transport = std::move(debugging), .upgrader = spdy};
}

}  // namespace corvanesync::tunnel
