/*
 * Runs the transport and the HTTP server against each other over real loopback sockets, with small
 * proxies and TLS servers built here where a peer must misbehave or be limited. Handlers and tests
 * meet through events: a handler signals that a request has arrived, the test then cancels, closes
 * or releases it, and the result is checked after the threads involved are joined or have
 * signalled. Observers count connections, which shows reuse and closing that answers alone would
 * not. Objects that callbacks point to are declared before the server or transport using them, so
 * that they are destroyed later.
 */
#include "http/client/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/metrics/connection_observer.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "http/server/router.h"
#include "http/server/testing.h"

namespace corvanesync::http {
namespace {

using httpserver::Params;
using httpserver::ResponseWriter;
using httpserver::Router;
using httpserver::ServerOptions;
using httpserver::testing::Pki;
using httpserver::testing::ServerThread;
using namespace std::chrono_literals;

// Transports report here from whichever threads run their requests. Tests read the plain counts
// without the mutex, so they do it only after those requests have ended.
class CountingObserver final : public metrics::ConnectionObserver {
 public:
  void Opened(std::string_view addr) override {
    std::lock_guard l(mu);
    ++opened;
    // Copies the text, as the view need not stay valid after the call.
    last_addr = addr;
  }
  void Closed(std::string_view, bool) override {
    std::lock_guard l(mu);
    ++closed;
  }
  void BytesIn(std::string_view, uint64_t n) override { in += n; }
  void BytesOut(std::string_view, uint64_t n) override { out += n; }

  // Guards opened, closed and last_addr; the byte counts are atomic and do not need it.
  std::mutex mu;
  int opened = 0;
  int closed = 0;
  std::string last_addr;
  std::atomic<uint64_t> in{0}, out{0};
};

// For options that must be accepted. A test that expects a refusal calls NewTransport itself.
std::shared_ptr<Transport> MakeTransport(TransportOptions o = {}) {
  auto t = NewTransport(std::move(o));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// A router with the routes the tests below use. `gate` holds /block until
// signalled.
struct Routes {
  // Signalled by /block once its handler runs, so a test that waits for it knows the request is on
  // the server and not still connecting.
  Event entered;
  Event gate;
  Router router;

  // The /block handler keeps a pointer to this object. Declare Routes before the server that
  // serves it, so that the server is destroyed first.
  Routes() {
    // Sends back what the server received, partly as X- headers, so a test can check what crossed
    // the wire and not just what it asked for.
    auto echo = [](const Context&, const httpserver::Request& r, ResponseWriter& w, const Params&) {
      w.header().Set("X-Method", r.method);
      w.header().Set("X-Auth", r.header.Get("Authorization"));
      w.header().Set("X-Content-Type", r.header.Get("Content-Type"));
      w.header().Set("X-Peer-Certs", std::to_string(r.peer_certificates.size()));
      // A failed write shows as the client's error.
      (void)w.Write(r.body);
    };
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) EXPECT_TRUE(router.Handle(m, "/echo", echo));
    EXPECT_TRUE(router.Handle("GET", "/block",
                              [this](const Context& ctx, const httpserver::Request&, ResponseWriter& w, const Params&) {
                                entered.Signal();
                                // The request's context ends the wait too, so the handler is let
                                // go when that context ends even if nobody signals the gate.
                                WaitAny({gate, ctx.Done()});
                                // A failed write shows as the client's error.
                                (void)w.Write("released");
                              }));
    EXPECT_TRUE(router.Handle("GET", "/redirect",
                              [](const Context&, const httpserver::Request& r, ResponseWriter& w, const Params&) {
                                auto to = r.Query("to");
                                // The default target is relative and stays on the same host; an
                                // absolute URL in ?to can lead to another one.
                                w.header().Set("Location", to ? *to : "/echo");
                                w.WriteHeader(302);
                              }));
    EXPECT_TRUE(
        router.Handle("GET", "/loop", [](const Context&, const httpserver::Request&, ResponseWriter& w, const Params&) {
          w.header().Set("Location", "/loop");
          w.WriteHeader(307);
        }));
    EXPECT_TRUE(router.Handle("GET", "/cut",
                              [](const Context& ctx, const httpserver::Request& r, ResponseWriter& w, const Params&) {
                                // Promises 100 bytes (or ?length), sends 3, then drops the connection;
                                // the writes only shape what the client sees, so their results do not
                                // matter.
                                w.header().Set("Content-Length", r.Query("length").value_or("100"));
                                (void)w.Write("abc");
                                (void)w.Flush();
                                // Taking the connection over lets the handler close it itself,
                                // with 97 of the default 100 bytes still owed.
                                if (auto conn = w.Hijack()) (*conn)->Close();
                                (void)ctx;
                              }));
    EXPECT_TRUE(router.Handle("GET", "/stream",
                              [](const Context&, const httpserver::Request&, ResponseWriter& w, const Params&) {
                                std::string block(64 * 1024, 'x');
                                // 64 blocks of 64 KiB make 4 MiB. The first byte of each runs from
                                // 'a' to 'z' and starts again at block 26, so a lost or swapped
                                // neighbour changes the body even though the rest is all 'x'.
                                for (int i = 0; i < 64; ++i) {
                                  block[0] = static_cast<char>('a' + i % 26);
                                  // Stops when the client has gone away, which the test that
                                  // abandons its stream causes.
                                  if (!w.Write(block) || !w.Flush()) return;
                                }
                              }));
    EXPECT_TRUE(router.Handle("POST", "/upgrade",
                              [](const Context& ctx, const httpserver::Request&, ResponseWriter& w, const Params&) {
                                w.header().Set("Connection", "Upgrade");
                                w.header().Set("Upgrade", "echo");
                                // The head has to go out before the takeover: from then on the
                                // handler writes raw bytes.
                                w.WriteHeader(101);
                                auto conn = w.Hijack();
                                if (!conn) return;
                                char buf[4096];
                                for (;;) {
                                  auto n = (*conn)->Read(ctx, buf);
                                  // Writes back just the *n bytes that were read, as the rest of
                                  // buf may hold older data. A failed read or write ends the echo.
                                  if (!n || !(*conn)->Write(ctx, std::span<const char>(buf, *n))) return;
                                }
                              }));
  }
  httpserver::ServeFunc Serve() { return router.AsServeFunc(); }
};

// With client_ca the server also gets a CA to check client certificates against. That does not
// make a certificate compulsory, as the client test below shows.
ServerOptions TlsOptions(bool client_ca = false) {
  const auto& pki = Pki();
  return ServerOptions{.tls = certificates::TLSServerConfig{.certificate_pem = pki.server_cert,
                                                            .key_pem = pki.server_key,
                                                            .client_cas_pem = client_ca ? pki.ca_cert : std::string()}};
}

TEST(Transport, KeepAliveReusesFewConnectionsForManyRequests) {
  Routes routes;
  ServerThread server(routes.Serve());
  CountingObserver observer;
  {
    // The inner scope destroys the transport before the final count is compared, and while the
    // observer it points to still exists.
    auto transport = MakeTransport({.observer = &observer});
    for (int i = 0; i < 50; ++i) {
      auto r = transport->Do(Background(), {.method = "POST", .url = server.Url("127.0.0.1", "/echo"), .body = "ping"});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ping");
    }
    // The requests ran one after the other, so each could take the connection the one before had
    // given back.
    EXPECT_EQ(observer.opened, 1);
    EXPECT_EQ(observer.last_addr, server.server().Address());

    std::vector<std::jthread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto r = transport->Do(Background(), {.method = "GET", .url = server.Url("127.0.0.1", "/echo")});
          EXPECT_TRUE(r.has_value());
        }
      });
    }
    for (auto& t : clients) t.join();
    // Four threads need at most four connections at once, and the one left from the first loop is
    // among them: 1 kept and up to 3 new, not 5.
    EXPECT_LE(observer.opened, 4);
    // 50 requests and then 4 times 25 make 150 answers, counted here at more than 50 bytes each.
    // Sent bytes must exceed the 50 bodies of 4 bytes. Both are loose lower bounds, so a changed
    // header does not break them.
    EXPECT_GT(observer.in.load(), 150u * 50);
    EXPECT_GT(observer.out.load(), 50u * 4);
  }
  // Destroying the transport closes its pool.
  EXPECT_EQ(observer.closed, observer.opened);
}

TEST(Transport, RequestsCarryMethodHeadersAndBodyAsGiven) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  struct Case {
    std::string method, body, content_type;
  };
  // The bodies on GET and DELETE matter most, since HTTP libraries often drop them.
  for (const Case& c : {Case{"GET", "", ""}, Case{"GET", "{\"a\":1}", ""}, Case{"DELETE", "x", "application/json"},
                        Case{"PUT", "", ""}, Case{"POST", "", "text/plain"}}) {
    Request req{.method = c.method, .url = server.Url("127.0.0.1", "/echo"), .body = c.body};
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    auto r = transport->Do(Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->header.Get("X-Method"), c.method);
    EXPECT_EQ(r->body, c.body);
    // Where the case sets no type the server must have seen none, which fails if a default were
    // added for a request with a body.
    EXPECT_EQ(r->header.Get("X-Content-Type"), c.content_type);
  }
}

// A JSON answer read whole is marked as its pieces arrive, with the marks
// of the whole body; one that did not ask has none.
TEST(Transport, AnAnswerAskedToBeMarkedHasTheMarksOfItsWholeBody) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  // The length is odd, so the body ends inside a block of any even size, and the step of 997 is
  // prime, so the quotes fall at shifting places within such blocks. Marks that went wrong where
  // two pieces meet would differ from the reference.
  std::string body(300'001, 'a');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = '"';
  json::SpecialBlocks whole;
  // The reference is made in one call over the complete text, while the transport has to reach the
  // same marks piece by piece.
  whole.Mark(body, true);
  Request req{.method = "POST", .url = server.Url("127.0.0.1", "/echo"), .body = body, .mark_json = true};
  auto marked = transport->Do(Background(), req);
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  ASSERT_EQ(marked->body, body);
  ASSERT_TRUE(marked->marks.has_value());
  EXPECT_TRUE(*marked->marks == whole);
  // Only the flag changes between the two requests, so the missing marks can come from nothing
  // else.
  req.mark_json = false;
  auto plain = transport->Do(Background(), req);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->marks.has_value());
}

TEST(Transport, TlsVerifiesAgainstTheGivenRoots) {
  Routes routes;
  ServerThread server(routes.Serve(), TlsOptions());
  std::string url = server.Url("localhost", "/echo", true);

  auto trusted = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert}});
  auto r = trusted->Do(Background(), {.url = url});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  auto other_roots = MakeTransport({.tls = {.root_cas_pem = Pki().other_ca_cert}});
  r = other_roots->Do(Background(), {.url = url});
  ASSERT_FALSE(r.has_value());
  // The handshake fails before any of the request is sent, so a caller may still turn to another
  // server.
  EXPECT_FALSE(RequestWritten(r.error()));
  EXPECT_NE(r.error().Message().find("tls:"), std::string::npos) << r.error().Message();

  // No roots are given here, so this succeeds only because verification is off.
  auto insecure = MakeTransport({.tls = {.insecure_skip_verify = true}});
  EXPECT_TRUE(insecure->Do(Background(), {.url = url}).has_value());
}

TEST(Transport, ClientCertificatesAreVerifiedByTheServer) {
  Routes routes;
  ServerThread server(routes.Serve(), TlsOptions(true));
  std::string url = server.Url("127.0.0.1", "/echo", true);
  const auto& pki = Pki();

  auto with_cert = MakeTransport(
      {.tls = {
           .root_cas_pem = pki.ca_cert, .client_certificate_pem = pki.client_cert, .client_key_pem = pki.client_key}});
  auto r = with_cert->Do(Background(), {.url = url});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->header.Get("X-Peer-Certs"), "2");  // the client and its CA

  // A client without a certificate is still served. It is up to the handler to look at
  // peer_certificates, which is empty here.
  auto without = MakeTransport({.tls = {.root_cas_pem = pki.ca_cert}});
  r = without->Do(Background(), {.url = url});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->header.Get("X-Peer-Certs"), "0");

  auto stranger = MakeTransport({.tls = {.root_cas_pem = pki.ca_cert,
                                         .client_certificate_pem = pki.other_client_cert,
                                         .client_key_pem = pki.other_client_key}});
  r = stranger->Do(Background(), {.url = url});
  // Nothing is said about RequestWritten: in TLS 1.3 the client finishes its side of the handshake
  // before the server has judged its certificate, so the request may already be on its way when
  // the refusal comes.
  ASSERT_FALSE(r.has_value());

  // A certificate without its key is turned down when the transport is made, not at the first
  // request.
  EXPECT_FALSE(NewTransport({.tls = {.client_certificate_pem = pki.client_cert}}).has_value());
}

TEST(Transport, CancellingTheContextEndsARequestInFlight) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  auto [ctx, cancel] = WithCancel(Background());
  // Waiting for entered puts the cancellation after the request has reached the handler, which is
  // what makes RequestWritten true below.
  std::jthread canceller([&, cancel = cancel] {
    WaitAny({routes.entered});
    cancel();
  });
  auto r = transport->Do(ctx, {.url = server.Url("127.0.0.1", "/block")});
  // The handler is still held: the request ended on the cancellation alone.
  EXPECT_FALSE(routes.gate.Signaled());
  // Only now, after the check above, is the handler let go; signalling earlier would leave that
  // check with nothing to show.
  routes.gate.Signal();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsContextCanceled(r.error())) << r.error().Message();
  EXPECT_TRUE(RequestWritten(r.error()));
  // The error starts with the method in the form "Get", not "GET", followed by the quoted URL and
  // the cause.
  EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": context canceled", server.Url("127.0.0.1", "/block")));

  // A cancelled request must not leave the transport unable to serve the next one.
  auto again = transport->Do(Background(), {.url = server.Url("127.0.0.1", "/echo")});
  EXPECT_TRUE(again.has_value());
}

TEST(Transport, ADeadlineEndsTheRequestWithTheDeadlineError) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto r = transport->Do(ctx, {.url = server.Url("127.0.0.1", "/block")});
  routes.gate.Signal();
  ASSERT_FALSE(r.has_value());
  // An expired deadline counts as a timeout and not as a cancellation, so callers can tell a slow
  // server from their own decision to stop.
  EXPECT_TRUE(errors::IsContextDeadlineExpired(r.error()));
  EXPECT_TRUE(errors::IsTimeout(r.error()));
  EXPECT_FALSE(errors::IsContextCanceled(r.error()));

  // A context that has ended already sends nothing.
  r = transport->Do(ctx, {.url = server.Url("127.0.0.1", "/echo")});
  ASSERT_FALSE(r.has_value());
  // The same context is used again after it expired. Do must notice that before it sends, or a
  // caller would wrongly believe the request may have been acted on.
  EXPECT_FALSE(RequestWritten(r.error()));
}

TEST(Transport, ARefusedConnectionSendsNothing) {
  auto transport = MakeTransport();
  const os::testing::RefusingLoopbackPort refusing;
  std::string url = fmt::format("http://127.0.0.1:{}/x", refusing.port());
  auto r = transport->Do(Background(), {.method = "POST", .url = url, .body = "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsConnectionRefused(r.error())) << r.error().Message();
  // With a POST this matters most: false tells the caller that sending it again elsewhere cannot
  // repeat its effect.
  EXPECT_FALSE(RequestWritten(r.error()));
  EXPECT_FALSE(errors::IsTimeout(r.error()));
  EXPECT_NE(r.error().Message().find("Post \"" + url + "\": dial tcp"), std::string::npos) << r.error().Message();
}

// Text that would start a new header line or end the head early never
// reaches the wire: the request fails before a connection is made.
TEST(Transport, RequestsThatWouldChangeTheirOwnFramingAreRefused) {
  struct Case {
    const char* what;
    std::string method;
    std::string name;
    std::string value;
  };
  // The value with a NUL gives its length of 3, because a plain literal would stop at the zero
  // byte and leave an ordinary "1".
  const Case cases[] = {
      {"CR LF in a value", "GET", "If-Match", "1\r\nX-Injected: yes"},
      {"bare LF in a value", "GET", "X-Trx-Id", "1\nX-Injected: yes"},
      {"NUL in a value", "GET", "X-Trx-Id", std::string("1\0x", 3)},
      {"space in a name", "GET", "Bad Name", "v"},
      {"colon in a name", "GET", "Bad:Name", "v"},
      {"request line in a method", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", "X-Ok", "v"},
  };
  auto transport = MakeTransport();
  // Nothing listens here: a request that got as far as dialling would fail
  // with a refused connection instead.
  const os::testing::RefusingLoopbackPort refusing;
  std::string url = fmt::format("http://127.0.0.1:{}/x", refusing.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req{.method = c.method, .url = url};
    req.header.Set(c.name, c.value);
    auto r = transport->Do(Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(errors::IsConnectionRefused(r.error())) << r.error().Message();
    EXPECT_FALSE(RequestWritten(r.error()));
    // The message must name the bad input, which also tells this failure apart from an unrelated
    // one that happens not to be a refused connection.
    EXPECT_NE(r.error().Message().find("invalid "), std::string::npos) << r.error().Message();
  }
}

// A declared length is only a promise: one far beyond what the client
// would hold (a terabyte) fails the same way as a short one, once the
// connection drops.
TEST(Transport, AServerThatClosesMidAnswerFailsAfterTheRequestWasSent) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  // The second length is 2 to the power of 40. A client that reserved the declared size up front
  // would fail on memory and not with the end-of-stream error expected here.
  for (const char* path : {"/cut", "/cut?length=1099511627776"}) {
    SCOPED_TRACE(path);
    auto r = transport->Do(Background(), {.url = server.Url("127.0.0.1", path)});
    ASSERT_FALSE(r.has_value());
    // The handler had already run when the connection dropped, so the caller must not send the
    // request to another server.
    EXPECT_TRUE(RequestWritten(r.error()));
    EXPECT_TRUE(errors::IsSentinel(r.error(), errors::UnexpectedEndOfStream())) << r.error().Message();
  }
}

TEST(Transport, RedirectsFollowTheRequestsPolicy) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  std::string url = server.Url("127.0.0.1", "/redirect");

  Request req{.url = url};
  req.header.Set("Authorization", "bearer secret");
  auto r = transport->Do(Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("X-Auth"), "bearer secret");  // same host keeps it
  // The URL in the answer is the one after the redirect, already made absolute from the relative
  // "/echo".
  EXPECT_EQ(r->url, server.Url("127.0.0.1", "/echo"));

  req.redirect = RedirectPolicy::kDontFollow;
  r = transport->Do(Background(), req);
  ASSERT_TRUE(r.has_value());
  // Under this policy the redirect is an ordinary answer and not an error, so its status and
  // Location are read from the Response.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/echo");

  req.redirect = RedirectPolicy::kFail;
  r = transport->Do(Background(), req);
  ASSERT_FALSE(r.has_value());
  // The refused redirect is carried as a payload of the error, so a caller can learn where it
  // pointed without parsing the message.
  const auto* refused = errors::As<RedirectRefused>(r.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->location, "/echo");

  // Another host: the Authorization header stays behind.
  req.redirect = RedirectPolicy::kFollow;
  req.url = url + "?to=" + server.Url("localhost", "/echo");
  r = transport->Do(Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("X-Auth"), "");

  // A loop ends after ten redirects.
  req.url = server.Url("127.0.0.1", "/loop");
  // Running out of redirects is an error; the last 307 is not handed back as an answer.
  EXPECT_FALSE(transport->Do(Background(), req).has_value());
}

TEST(Transport, StreamedBodiesArriveWhileTheAnswerIsWritten) {
  Routes routes;
  ServerThread server(routes.Serve());
  auto transport = MakeTransport();
  auto s = transport->Stream(Background(), {.url = server.Url("127.0.0.1", "/stream")});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->status, 200);
  // The handler sets no Content-Length, so the server has to frame the body in chunks.
  EXPECT_EQ(s->header.Get("Transfer-Encoding"), "chunked");
  std::string body;
  // 10,000 does not divide the 65,536 bytes of a block (six buffers leave 5,536), so reads keep
  // crossing block edges at different places.
  char buf[10000];
  for (;;) {
    auto n = s->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    body.append(buf, *n);
    // Reading slowly lets the transfer fill its buffer and pause.
    if (body.size() < 2 * 65536) std::this_thread::yield();
  }
  // Every byte in its place, however the reads and the transfer's
  // deliveries fell.
  std::string sent;
  // Builds the same 64 blocks as the /stream handler; change the two together.
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    sent += block;
  }
  ASSERT_EQ(body.size(), sent.size());
  // Compared as a boolean so that a mismatch does not print two bodies of 4 MiB.
  EXPECT_TRUE(body == sent);
}

TEST(Transport, AStreamReadEndsWithItsContextAndTheTransportStaysUsable) {
  Routes routes;
  ServerThread server(routes.Serve());
  CountingObserver observer;
  auto transport = MakeTransport({.observer = &observer});
  auto [ctx, cancel] = WithCancel(Background());
  auto s = transport->Stream(ctx, {.url = server.Url("127.0.0.1", "/stream")});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  char buf[4096];
  // One successful read shows that the body had started, so the cancellation falls in the middle
  // of it.
  ASSERT_TRUE(s->body->Read(buf).has_value());
  cancel();
  // What had arrived is still handed out; then the read fails with the context.
  Result<size_t> n;
  size_t total = 0;
  while ((n = s->body->Read(buf)) && *n > 0) total += *n;
  ASSERT_FALSE(n.has_value());
  // The whole body is 4,194,304 bytes. Getting fewer shows that the transfer was cut and did not
  // simply finish before the context was looked at.
  EXPECT_LT(total, 64u * 64 * 1024);
  EXPECT_TRUE(errors::IsContextCanceled(n.error())) << n.error().Message();
  // Destroying the reader gives the connection up. It still has unread body bytes on it, so it
  // cannot carry another request.
  s->body.reset();

  // The abandoned connection is closed; the next request gets a new one.
  auto r = transport->Do(Background(), {.url = server.Url("127.0.0.1", "/echo")});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // One connection for the stream and one for the request after it; only the first is closed, as
  // the second goes back to the pool.
  EXPECT_EQ(observer.opened, 2);
  EXPECT_EQ(observer.closed, 1);
}

TEST(Transport, APerHostLimitHoldsFurtherRequestsUntilOneEnds) {
  Routes routes;
  ServerThread server(routes.Serve());
  CountingObserver observer;
  auto transport = MakeTransport({.max_connections_per_host = 1, .observer = &observer});
  // Written by the first thread and read only after it is joined.
  Result<Response> blocked;
  std::jthread first([&] { blocked = transport->Do(Background(), {.url = server.Url("127.0.0.1", "/block")}); });
  // Makes sure the slot is held before the second request asks for it. Otherwise the second one
  // could take the slot and succeed.
  WaitAny({routes.entered});

  // The one slot is taken: a request whose context ends while it waits
  // sends nothing.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto r = transport->Do(ctx, {.url = server.Url("127.0.0.1", "/echo")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsContextDeadlineExpired(r.error())) << r.error().Message();
  EXPECT_FALSE(RequestWritten(r.error()));

  routes.gate.Signal();
  first.join();
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Message();

  std::vector<std::jthread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(transport->Do(Background(), {.url = server.Url("127.0.0.1", "/echo")}));
    });
  }
  for (auto& t : clients) t.join();
  // The held request and the 40 that follow (4 threads with 10 each) share one connection, and the
  // request that timed out in the queue opened none.
  EXPECT_EQ(observer.opened, 1);
}

// A forward proxy that tunnels CONNECT requests and records their targets
// and heads; given a refusal, answers every CONNECT with it instead.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    // Started in the body and not in the initializer list, because Run and Tunnel use members
    // declared after thread_, such as mu_ and refusal_, which must exist first.
    thread_ = std::jthread([this] { Run(); });
  }
  // The order matters. Shutting the listener makes Accept return an invalid descriptor, which ends
  // Run; once Run is joined, nothing adds to tunnels_ any more and it can be walked without a
  // lock.
  ~ConnectProxy() {
    listen_.Shutdown();
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  std::string Url() const { return "http://" + listen_.Address(); }
  // Returns a copy made under the lock, since tunnel threads may still be adding targets.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void Run() {
    for (;;) {
      os::UniqueFd client = listen_.Accept();
      if (!client.valid()) return;
      // The lambda owns the connection and is mutable so that it can move it on into Tunnel.
      tunnels_.emplace_back([this, c = std::move(client)]() mutable { Tunnel(std::move(c)); });
    }
  }
  // Ends by closing both sides.
  void Tunnel(os::UniqueFd owned) {
    const int client = owned.get();
    std::string head;
    // The head is read one byte at a time so that nothing after the blank line is taken. Those
    // bytes would belong to the tunnelled connection and have to be passed on by the copying loop.
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    // The target starts after the 8 characters of "CONNECT ". In "CONNECT localhost:4433 HTTP/1.1"
    // the next space is at 22, so 14 characters are taken: "localhost:4433".
    std::string target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    {
      // Recorded before any reply goes out, so a test sees the entry as soon as its dial returns,
      // and refused requests are recorded too.
      std::lock_guard l(mu_);
      seen_.push_back(target);
      heads_.push_back(head);
    }
    if (!refusal_.empty()) {
      (void)!::write(client, refusal_.data(), refusal_.size());
      return;
    }
    // Takes the port after the last colon and ignores the host: the proxy connects to loopback
    // whatever name was asked for.
    int port = std::stoi(target.substr(target.rfind(':') + 1));
    const os::UniqueFd upstream = os::testing::ConnectLoopback(port);
    const int up = upstream.get();
    if (upstream.valid()) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(client, ok.data(), ok.size());
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open;) {
        // Five seconds without traffic from either side, or a poll error, ends the tunnel. This
        // also bounds how long the destructor can wait for it.
        if (::poll(fds, 2, 5000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
          // A hang-up can be reported without POLLIN; reading then returns 0 or an error and ends
          // the loop.
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // fds[1 - i] is the other side. A short write ends the tunnel as well, since the bytes
          // left over would be lost and the stream broken.
          if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
        }
      }
    }
  }

  os::testing::LoopbackListener listen_;
  std::jthread thread_;
  // Touched by the accepting thread alone until the destructor has joined it, so it needs no lock.
  std::vector<std::jthread> tunnels_;
  // Guards seen_ and heads_, which are filled by tunnel threads and read by the test.
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> heads_;
  const std::string refusal_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // The final 1 replaces a value that is already there.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value, so it suits names that were
  // unset before. The name is kept as a pointer and must outlive this object; the tests pass
  // literals.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(Transport, ProxiesComeFromTheEnvironment) {
  Routes routes;
  ServerThread server(routes.Serve(), TlsOptions());
  ConnectProxy proxy;
  std::string url = server.Url("localhost", "/echo", true);
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.Url());
  {
    auto transport = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert}});
    auto r = transport->Do(Background(), {.url = url});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The target is the host name as written in the URL, so the proxy is the one to resolve it.
    EXPECT_EQ(proxy.Seen(), std::vector<std::string>{fmt::format("localhost:{}", server.server().Port())});

    // The tunnel's raw dial goes the same way.
    auto conn = transport->DialRaw(Background(), url);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // The raw dial opens a tunnel of its own and does not take over the one the pooled request
    // used.
    EXPECT_EQ(proxy.Seen().size(), 2u);
  }
  {
    // HTTPS_PROXY is still set in this scope, so the unchanged count of 2 shows that the exception
    // wins over it.
    ScopedEnv no_proxy("NO_PROXY", "localhost");
    auto transport = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert}});
    auto r = transport->Do(Background(), {.url = url});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(proxy.Seen().size(), 2u);
  }
}

// libcurl alone would ignore the upper-case name for plain HTTP.
TEST(Transport, RawDialsTakeTheUpperCaseHttpProxy) {
  Routes routes;
  ServerThread server(routes.Serve());
  ConnectProxy proxy;
  // If the lower-case variable were set, the dial could succeed through that one and prove nothing
  // about the upper-case name.
  ASSERT_EQ(std::getenv("http_proxy"), nullptr);
  ScopedEnv http_proxy("HTTP_PROXY", proxy.Url());
  auto transport = MakeTransport({});
  auto conn = transport->DialRaw(Background(), server.Url("localhost", "/"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The URL is plain http, yet the dial asks for a CONNECT tunnel: it needs a raw connection, not
  // a forwarded request.
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{fmt::format("localhost:{}", server.server().Port())});
}

// The refusal names the proxy and its answer, never the proxy's password;
// the credentials went to the proxy as Basic authorization.
TEST(Transport, ARawDialThatTheProxyRefusesSaysSoWithoutThePassword) {
  ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  const std::string proxyUrl = "http://agent:s3cret@" + proxy.Url().substr(7);
  ScopedEnv https_proxy("HTTPS_PROXY", proxyUrl);
  auto transport = MakeTransport({});
  // Names under .invalid never resolve, so the dial can get as far as the proxy's refusal only if
  // it leaves the name to the proxy.
  auto conn = transport->DialRaw(Background(), "https://forwarder.invalid:443/");
  ASSERT_FALSE(conn.has_value());
  // The whole message is compared, because a search for parts of it could miss a password printed
  // elsewhere. The mask is five letters long while the password has six, so it does not follow its
  // length.
  EXPECT_EQ(conn.error().Message(),
            fmt::format("Dial \"https://forwarder.invalid:443/\": CONNECT request to http://agent:xxxxx@{} returned "
                        "response: 407 Proxy Authentication Required",
                        proxy.Url().substr(7)));
  // A refusal is final: the dial did not try the proxy again.
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_NE(proxy.Heads()[0].find("Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos)
      << proxy.Heads()[0];
}

// A TLS server that speaks no version after 1.2: every connection it
// accepts gets a handshake, and then is closed.
class Tls12OnlyServer {
 public:
  // Port 0 lets the system choose a free port, which is then read back from the socket. This
  // relies on listener_ being declared before port_.
  Tls12OnlyServer() : listener_(*os::ListenLoopback(0)), port_(*os::LocalPort(listener_.get())) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    auto pem = [](const std::string& text) {
      // The memory BIO reads from the string without copying it, so the text must live until
      // parsing is done.
      return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                       BIO_free);
    };
    auto cert = pem(Pki().server_cert);
    auto key = pem(Pki().server_key);
    X509* x = PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), x);
    SSL_CTX_use_PrivateKey(ctx_.get(), k);
    // The context took its own references to the certificate and the key, so these are released
    // here and both stay alive with it.
    X509_free(x);
    EVP_PKEY_free(k);
    // Started last, when the context it uses is complete.
    accepting_ = std::jthread([this] {
      while (auto fd = os::Accept(listener_.get())) {
        timeval bound{.tv_sec = 10, .tv_usec = 0};  // a stuck client fails the test, not hangs it
        ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // Declared after fd, so the session is freed before its socket is closed at the end of
        // each round.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd->get());
        if (SSL_accept(ssl.get()) == 1) ++handshakes_;
      }
    });
  }
  ~Tls12OnlyServer() {
    // Wakes the blocked accept and ends the loop. Assigning an empty thread then joins the old one
    // before the listener and the context go away.
    os::ShutdownSocket(listener_.get());
    accepting_ = {};
  }
  std::string Url() const { return fmt::format("https://127.0.0.1:{}/", port_); }
  // The handshakes that completed.
  int Handshakes() const { return handshakes_.load(); }

 private:
  os::UniqueFd listener_;
  int port_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::atomic<int> handshakes_{0};
  std::jthread accepting_;
};

TEST(Transport, AMinimumTlsVersionRefusesAServerThatSpeaksOnlyOlderOnes) {
  Tls12OnlyServer server;
  for (const auto& [min, ok] :
       {std::pair{certificates::TLSVersion::kTLS12, true}, std::pair{certificates::TLSVersion::kTLS13, false}}) {
    auto transport = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert, .min_version = min}});
    // The dial performs the handshake itself, so the version check shows in its result without any
    // request being sent.
    auto conn = transport->DialRaw(Background(), server.Url());
    EXPECT_EQ(conn.has_value(), ok) << static_cast<int>(min) << ": "
                                    << (conn ? std::string("connected") : conn.error().Message());
  }
}

// An https proxy is reached over TLS with the proxy's roots and the
// transport's minimum version: a proxy whose certificate only the proxy's
// roots vouch for is trusted, whatever roots the servers are checked
// against, and one that speaks no version the transport takes is not; the
// servers' roots alone do not vouch for a proxy. (The stand-in proxy ends
// every connection after the handshake, so no dial gets through; whether
// the handshake completed is what counts.)
TEST(Transport, AnHttpsProxyIsHeldToItsOwnRootsAndTheTransportsMinimumVersion) {
  const auto& pki = Pki();
  struct Case {
    std::string server_roots, proxy_roots;
    certificates::TLSVersion min;
    int handshakes;
  };
  // In the first row the proxy's roots vouch for it although the servers' roots do not. The second
  // changes just the minimum to 1.3, which this proxy cannot speak. In the third only the servers'
  // roots would vouch for it.
  for (const auto& c : {Case{pki.other_ca_cert, pki.ca_cert, certificates::TLSVersion::kTLS12, 1},
                        Case{pki.other_ca_cert, pki.ca_cert, certificates::TLSVersion::kTLS13, 0},
                        Case{pki.ca_cert, "", certificates::TLSVersion::kTLS12, 0}}) {
    // A new proxy for each row starts its handshake count at zero.
    Tls12OnlyServer proxy;
    ScopedEnv https_proxy("HTTPS_PROXY", proxy.Url());
    auto transport = MakeTransport(
        {.tls = {.root_cas_pem = c.server_roots, .min_version = c.min}, .proxy_root_cas_pem = c.proxy_roots});
    EXPECT_FALSE(transport->DialRaw(Background(), "https://forwarder.invalid/"));
    // In the first row the dial fails when the proxy drops the connection, which it does only
    // after raising the count, so the number is settled by now.
    EXPECT_EQ(proxy.Handshakes(), c.handshakes)
        << static_cast<int>(c.min) << (c.proxy_roots.empty() ? ", the system's roots" : "");
  }
}

TEST(Transport, RawConnectionsCarryBytesBothWaysOverTls) {
  Routes routes;
  ServerThread server(routes.Serve(), TlsOptions());
  CountingObserver observer;
  auto transport = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert}, .observer = &observer});
  auto dialled = transport->DialRaw(Background(), server.Url("127.0.0.1", "/", true));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
  std::unique_ptr<Conn> conn = std::move(*dialled);
  // Raw connections are reported to the observer like pooled ones.
  EXPECT_EQ(observer.opened, 1);
  EXPECT_EQ(conn->RemoteAddr(), server.server().Address());

  // The upgrade request and the first bytes after it leave together; the
  // server hands the early bytes over with the connection.
  std::string hello = "POST /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly";
  ASSERT_TRUE(conn->Write(Background(), hello));
  std::string got;
  char buf[4096];
  // The 101 head and the echoed "early" may come in one read or in several, so the loop looks at
  // the text gathered so far.
  while (got.find("early") == std::string::npos) {
    auto n = conn->Read(Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;

  // The echo handler works through a 4,096-byte buffer, so this takes at least 49 rounds and shows
  // that partial reads add up to the whole.
  std::string big(200000, 'z');
  ASSERT_TRUE(conn->Write(Background(), big));
  size_t echoed = 0;
  while (echoed < big.size()) {
    auto n = conn->Read(Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    echoed += *n;
  }
  EXPECT_EQ(echoed, big.size());

  // A read blocked on a silent peer ends with its context.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // Every byte sent has come back, so the server has nothing left to say and this read can end
  // only by its context.
  auto n = conn->Read(ctx, buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::IsContextDeadlineExpired(n.error())) << n.error().Message();
  conn.reset();
  // Destroying the connection closes it, and the observer hears of it although no call to Close
  // was made here.
  EXPECT_EQ(observer.closed, 1);
}

// Waits, with a bound, until the thread sleeps in the kernel (a blocked
// read); false when it never does.
bool WaitUntilAsleep(const std::atomic<pid_t>& tid) {
  return testutil::Eventually([&] {
    // Zero means the thread has not stored its id yet.
    if (tid == 0) return false;
    std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid.load()));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the thread's name in parentheses. The name may itself contain ") ",
    // so the last one counts: in "77 (x) S 1" it is at 5 and the letter at 7. 'S' is an
    // interruptible sleep.
    size_t paren = stat.rfind(") ");
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  });
}

// A tunnel over a connection the server handed to a handler waits for the
// peer on one thread while it sends on another: over TLS a read waiting
// for data must not hold up a write, and Close must end the waiting read.
TEST(Server, ATakenOverTlsConnectionReadsAndWritesAtOnce) {
  constexpr size_t kBig = size_t{1} << 20;
  // These results are filled by the server's threads and read by the test only after handled is
  // signalled. They are declared before the server, which therefore stops using them before they
  // are gone.
  std::atomic<pid_t> reader_tid{0};
  std::string read_back;
  Result<size_t> read_after_close = size_t{0};
  Status written;
  bool reader_asleep = false, reader_asleep_again = false;
  Event read_done, handled;
  auto handler = [&](const Context& ctx, const httpserver::Request&, ResponseWriter& w) {
    w.header().Set("Connection", "Upgrade");
    w.header().Set("Upgrade", "duplex");
    w.WriteHeader(101);
    auto hijacked = w.Hijack();
    // Signals before leaving, so the test does not sit out its wait when the takeover fails.
    if (!hijacked) return handled.Signal();
    std::unique_ptr<Conn> conn = std::move(*hijacked);
    std::jthread reader([&] {
      // The kernel's thread id is needed, as that is what names the entry under /proc/self/task.
      reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      char buf[64];
      // Nothing arrives before the client has had the whole megabyte.
      auto n = conn->Read(ctx, buf);
      if (n) read_back.assign(buf, *n);
      read_done.Signal();
      // Meant to block: the client sends nothing after its "ping", so only Close can end it.
      // read_done is signalled before it starts.
      read_after_close = conn->Read(ctx, buf);
    });
    // The write must begin while the read is already blocked; otherwise the two might just take
    // turns and the test would pass without showing anything.
    reader_asleep = WaitUntilAsleep(reader_tid);
    written = conn->Write(ctx, std::string(kBig, 'd'));
    WaitAny({read_done}, std::chrono::steady_clock::now() + 20s);
    // Makes sure the second read is waiting when Close comes, so Close has to wake it and not
    // merely be found done.
    reader_asleep_again = WaitUntilAsleep(reader_tid);
    conn->Close();
    // Joined before handled is signalled, so the test finds both of the reader's results in place.
    reader.join();
    handled.Signal();
  };
  ServerThread server(handler, TlsOptions());
  auto transport = MakeTransport({.tls = {.root_cas_pem = Pki().ca_cert}});
  auto dialled = transport->DialRaw(Background(), server.Url("127.0.0.1", "/", true));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
  std::unique_ptr<Conn> conn = std::move(*dialled);

  // Bounded: with a read that stalls writes, the megabyte never comes.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  ASSERT_TRUE(conn->Write(ctx, std::string_view("GET /duplex HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  std::vector<char> buf(64 * 1024);
  size_t body = std::string::npos;
  while (body == std::string::npos || got.size() - body < kBig) {
    auto n = conn->Read(ctx, buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got.size() << " bytes";
    got.append(buf.data(), *n);
    // The body starts 4 characters after the start of the blank line. Bytes of it may have come in
    // the same read as the head, which is why the loop counts from body and not from the next
    // read.
    if (body == std::string::npos && got.find("\r\n\r\n") != std::string::npos) body = got.find("\r\n\r\n") + 4;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got.substr(0, 100);
  EXPECT_EQ(got.size() - body, kBig);
  EXPECT_EQ(got.find_first_not_of('d', body), std::string::npos);

  // Sent only after the megabyte has arrived, so the server's write finished while its read had
  // still received nothing.
  ASSERT_TRUE(conn->Write(ctx, std::string_view("ping")));
  // A negative result means that the time ran out without the event.
  ASSERT_GE(WaitAny({handled}, std::chrono::steady_clock::now() + 10s), 0) << "Close left the read blocked";
  EXPECT_TRUE(reader_asleep);
  EXPECT_TRUE(reader_asleep_again);
  EXPECT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(read_back, "ping");
  ASSERT_FALSE(read_after_close.has_value());
  EXPECT_NE(read_after_close.error().Message().find("closed"), std::string::npos) << read_after_close.error().Message();
}

// A peer may ask for new keys at any time; the server's read answers with
// its own key update while a write of the tunnel waits for the peer to
// drain, and neither breaks the session.
TEST(Server, ATakenOverTlsConnectionTakesAKeyUpdateWhileAWriteWaits) {
  constexpr size_t kBig = size_t{8} << 20;  // more than the socket buffers hold
  std::atomic<pid_t> writer_tid{0};
  std::string read_back;
  Status written;
  Event read_done, handled;
  auto handler = [&](const Context& ctx, const httpserver::Request&, ResponseWriter& w) {
    w.WriteHeader(101);
    auto hijacked = w.Hijack();
    if (!hijacked) return handled.Signal();
    std::unique_ptr<Conn> conn = std::move(*hijacked);
    std::jthread reader([&] {
      char buf[64];
      auto n = conn->Read(ctx, buf);
      if (n) read_back.assign(buf, *n);
      read_done.Signal();
    });
    // The handler's own thread does the writing here, so it stores its id just before it starts.
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = conn->Write(ctx, std::string(kBig, 'k'));
    reader.join();
    handled.Signal();
  };
  ServerThread server(handler, TlsOptions());

  // The client uses a bare socket with OpenSSL because the test has to ask for a key update in the
  // middle of the session.
  const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
  ASSERT_TRUE(conn.valid());
  const int fd = conn.get();
  timeval bound{.tv_sec = 10, .tv_usec = 0};  // a stuck server fails the test, not hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Key updates of this kind exist only from TLS 1.3 on.
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_3_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string request = "GET /keys HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));

  std::string got;
  std::vector<char> buf(64 * 1024);
  // False when the server closed, on a TLS error or when the 10-second receive bound passed, so
  // the loops that assert it cannot go on for ever.
  auto read_some = [&] {
    int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
    return n > 0;
  };
  while (got.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(read_some());
  const size_t body = got.find("\r\n\r\n") + 4;
  // The server's write now waits for this client to read.
  ASSERT_TRUE(WaitUntilAsleep(writer_tid));
  // This only marks the update as due; it goes out with the next write, the "ping" below. The
  // REQUESTED form makes the server change its own sending keys as well.
  ASSERT_EQ(SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_EQ(SSL_write(ssl.get(), "ping", 4), 4);
  // The client has read nothing since the server's write got stuck, so this shows that the
  // server's read can finish while that write is still waiting.
  EXPECT_GE(WaitAny({read_done}, std::chrono::steady_clock::now() + 10s), 0);
  while (got.size() - body < kBig) ASSERT_TRUE(read_some()) << "after " << got.size() - body << " bytes";
  ASSERT_GE(WaitAny({handled}, std::chrono::steady_clock::now() + 10s), 0);
  EXPECT_EQ(read_back, "ping");
  EXPECT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(got.size() - body, kBig);
  // An intact body shows that the records sent before and after the server changed its keys were
  // all decrypted in order.
  EXPECT_EQ(got.find_first_not_of('k', body), std::string::npos);
  ssl.reset();
}

TEST(Server, EndingTheServeContextCutsRequestsInFlight) {
  Routes routes;
  auto listening = httpserver::Server::Listen({}, routes.Serve());
  ASSERT_TRUE(listening.has_value());
  auto& server = **listening;
  auto [ctx, cancel] = WithCancel(Background());
  Status served;
  // Serve blocks until its context ends, so it needs a thread of its own; `served` is read only
  // after that thread is joined.
  std::jthread serving([&, ctx = ctx] { served = server.Serve(ctx); });
  auto transport = MakeTransport();
  std::jthread stopper([&, cancel = cancel] {
    WaitAny({routes.entered});
    cancel();
  });
  auto r = transport->Do(Background(), {.url = fmt::format("http://127.0.0.1:{}/block", server.Port())});
  // A request that failed never entered the handler: the stopper goes on
  // rather than wait for it, and the failure is reported below.
  routes.entered.Signal();
  stopper.join();
  serving.join();
  // Ending the context is a normal way to stop serving, not a failure of Serve.
  EXPECT_TRUE(served.has_value());
  ASSERT_FALSE(r.has_value());
  // The request was in the handler when it was cut, so it may have had an effect.
  EXPECT_TRUE(RequestWritten(r.error()));
}

TEST(Server, GracefulShutdownLetsRequestsInFlightFinish) {
  Routes routes;
  auto listening = httpserver::Server::Listen({}, routes.Serve());
  ASSERT_TRUE(listening.has_value());
  auto& server = **listening;
  std::jthread serving([&] { EXPECT_TRUE(server.Serve(Background())); });
  auto transport = MakeTransport();
  std::jthread stopper([&] {
    WaitAny({routes.entered});
    // Shutdown waits for the held request, so the gate has to be opened from another thread or
    // neither would ever finish.
    std::jthread release([&] {
      // Once Shutdown has stopped accepting, let the request finish.
      auto probe = MakeTransport();
      EXPECT_TRUE(testutil::Eventually([&] {
        // Bounded: a probe that hangs would hold the request, and the test.
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
        auto r = probe->Do(ctx, {.url = fmt::format("http://127.0.0.1:{}/echo", server.Port())});
        // Only a refused connection proves that the listener is gone. Success or any other error
        // makes the probe try again.
        return !r && errors::IsConnectionRefused(r.error());
      }));
      routes.gate.Signal();
    });
    server.Shutdown(Background());
    release.join();
  });
  auto r = transport->Do(Background(), {.url = fmt::format("http://127.0.0.1:{}/block", server.Port())});
  // A request that failed never entered the handler: the stopper goes on
  // rather than wait for it, and the failure is reported below.
  routes.entered.Signal();
  stopper.join();
  serving.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The gate opened only after new connections were being refused, so this answer was written
  // during the shutdown.
  EXPECT_EQ(r->body, "released");
  // Nothing listens any more.
  EXPECT_FALSE(
      transport->Do(Background(), {.url = fmt::format("http://127.0.0.1:{}/echo", server.Port())}).has_value());
}

TEST(Server, AnIdleClientIsDisconnectedAfterTheReadTimeout) {
  Routes routes;
  ServerThread server(routes.Serve(), {.read_timeout = 100ms});
  const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
  ASSERT_TRUE(conn.valid());
  const int fd = conn.get();
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // bound, not a sleep: the server closes first
  // The end of the stream makes the socket readable, and reading 0 shows that the server closed
  // without sending anything first.
  EXPECT_EQ(::read(fd, &c, 1), 0);
}

}  // namespace
}  // namespace corvanesync::http
