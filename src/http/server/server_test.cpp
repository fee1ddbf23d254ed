#include "http/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"
#include "base/trigger/trigger.h"
#include "http/client/transport.h"
#include "http/server/testing.h"

namespace corvanesync::httpserver {
namespace {

using namespace std::chrono_literals;

std::string PeerText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return {};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// The server's descriptor of the connection from `remote`.
int FindServerSocket(int port, const std::string& remote) {
  for (int fd = 3; fd < 4096; ++fd) {
    if (LocalPort(fd) == port && PeerText(fd) == remote) return fd;
  }
  return -1;
}

// A handler that takes a connection over and closes it has given the
// descriptor number back to the process; stopping the server must not shut
// down whatever socket holds that number by then.
TEST(Server, StopLeavesAloneTheDescriptorOfAConnectionTakenOverAndClosed) {
  std::atomic<int> port{0};
  std::atomic<int> send_errno{-1};
  Event reused;
  auto handler = [&](const Context& ctx, const Request& req, ResponseWriter& w) {
    const int fd = FindServerSocket(port, req.remote_addr);
    if (fd < 0) return;
    {
      auto conn = w.Hijack();
      if (!conn) return;
    }  // closes the connection: `fd` is free
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // Another socket of the process now has the number, as happens when a
    // client or a new connection opens one.
    ::dup2(pair[0], fd);
    reused.Signal();
    WaitAny({ctx.Done()}, std::chrono::steady_clock::now() + 10s);
    send_errno = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1 ? 0 : errno;
    ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
  };
  auto server = Server::Listen({}, handler);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  port = (*server)->Port();
  ScopedContext serve(WithCancel(Background()));
  std::jthread serving([&] { EXPECT_TRUE((*server)->Serve(serve.ctx())); });

  const os::UniqueFd conn = os::testing::ConnectLoopback(port);
  ASSERT_TRUE(conn.valid());
  const int client = conn.get();
  const std::string request = "GET /take HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_GE(WaitAny({reused}, std::chrono::steady_clock::now() + 10s), 0);

  serve.cancel()();
  serving.join();
  EXPECT_EQ(send_errno.load(), 0) << "the reused descriptor was shut down: " << std::strerror(send_errno.load());
}

// Everything the peer sends until it closes (at most 10 s).
std::string ReadToClose(int fd) {
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A body over the limit is answered 413 whether its length is declared in
// the header (refused before the body is read) or found while reading it.
TEST(Server, ABodyOverTheLimitIsAnswered413) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "14\r\n01234567890123456789\r\n0\r\n\r\n"},
  };
  std::atomic<int> handled{0};
  testing::ServerThread server([&](const Context&, const Request&, ResponseWriter&) { ++handled; },
                               {.max_body_bytes = 10});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
    ASSERT_TRUE(conn.valid());
    const int client = conn.get();
    ASSERT_EQ(::send(client, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    EXPECT_TRUE(ReadToClose(client).starts_with("HTTP/1.1 413 "));
  }
  EXPECT_EQ(handled.load(), 0);
}

// Records what a body watcher was shown.
class RecordingWatcher : public BodyWatcher {
 public:
  void Arrived(std::string_view body) override {
    std::lock_guard lock(mu_);
    seen_.push_back(body);
  }
  std::vector<std::string_view> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string_view> seen_;
};

// A watched body is shown as it arrives, each stretch the whole body so
// far and in the place where the handler finds it; bodies without a
// Content-Length, or short enough to live inside a string, are not
// watched.
TEST(Server, AWatcherSeesTheBodyArriveInPlace) {
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingWatcher>> made;
  std::vector<std::string> checked;  // one line per request the handler saw
  ServerOptions options{.watch_body = [&](const Request& head) -> std::shared_ptr<BodyWatcher> {
    std::lock_guard lock(mu);
    EXPECT_TRUE(head.body.empty());
    return made.emplace_back(std::make_shared<RecordingWatcher>());
  }};
  testing::ServerThread server(
      [&](const Context&, const Request& r, ResponseWriter&) {
        auto* watcher = static_cast<RecordingWatcher*>(r.body_watcher.get());
        std::string line = r.path + (watcher ? " watched:" : " unwatched");
        // A stretch may reach the server in more reads than it was sent
        // in: only the ends of the stretches sent are listed.
        size_t last = 0;
        for (std::string_view v : watcher ? watcher->Seen() : std::vector<std::string_view>{}) {
          if (v.data() != r.body.data() || !r.body.starts_with(v) || v.size() <= last) line += " (moved or shrunk)";
          last = v.size();
          if (last == 1000 || last == 2500 || last == r.body.size()) line += fmt::format(" {}", last);
        }
        std::lock_guard lock(mu);
        checked.push_back(line);
      },
      options);
  const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
  ASSERT_TRUE(conn.valid());
  auto send = [&](std::string_view bytes) {
    ASSERT_EQ(::send(conn.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  // Each stretch is sent once the watcher has seen the one before.
  const std::string body(3000, 'b');
  send("POST /split HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 1000));
  for (size_t sent : {1000, 2500}) {
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return !made.empty() && !made.back()->Seen().empty() && made.back()->Seen().back().size() == sent;
    }));
    send(std::string_view(body).substr(sent, sent == 1000 ? 1500 : 500));
  }
  send("POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nshort");
  send(
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "14\r\n01234567890123456789\r\n0\r\n\r\n");
  send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\nConnection: close\r\n\r\n01234567890123456789");
  EXPECT_TRUE(ReadToClose(conn.get()).starts_with("HTTP/1.1 200 "));
  std::lock_guard lock(mu);
  EXPECT_EQ(checked, (std::vector<std::string>{"/split watched: 1000 2500 3000", "/short unwatched",
                                               "/chunked unwatched", "/whole watched: 20"}));
}

// The bytes on the wire follow from what the handler wrote, however it
// split and flushed it: small answers whole with their length, large ones
// chunked at the buffer's edge or at each flush, a declared length
// respected, a HEAD answer without body.
TEST(Server, TheAnswerOnTheWireFollowsTheWritesAndFlushes) {
  const std::string large(70'000, 'b');
  const std::string close = "Connection: close\r\n\r\n";
  auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  struct Case {
    const char* name;
    std::string method;
    std::function<void(ResponseWriter&)> handler;
    std::string want;
  } cases[] = {
      {"small, whole", "GET",
       [](ResponseWriter& w) {
         (void)w.Write("hel");
         (void)w.Write("lo");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + close + "hello"},
      {"past the buffer, one chunk", "GET",
       [&](ResponseWriter& w) {
         (void)w.Write("0123456789");
         (void)w.Write(large);
         (void)w.Write("!");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close + chunk("0123456789" + large) + chunk("!") +
           "0\r\n\r\n"},
      {"declared length", "GET",
       [&](ResponseWriter& w) {
         w.header().Set("Content-Length", std::to_string(10 + large.size()));
         (void)w.Write("0123456789");
         (void)w.Write(large);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 70010\r\n" + close + "0123456789" + large},
      {"flushed", "GET",
       [](ResponseWriter& w) {
         (void)w.Write("abc");
         (void)w.Flush();
         (void)w.Write("defg");
         (void)w.Flush();
         (void)w.Flush();
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close + chunk("abc") + chunk("defg") + "0\r\n\r\n"},
      {"status, no body", "GET",
       [](ResponseWriter& w) {
         w.WriteHeader(204);
         (void)w.Write("ignored");
       },
       "HTTP/1.1 204 No Content\r\n" + close},
      {"HEAD", "HEAD", [](ResponseWriter& w) { (void)w.Write("hello"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + close},
      {"HEAD past the buffer", "HEAD", [&](ResponseWriter& w) { (void)w.Write(large); },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerThread server([&](const Context&, const Request&, ResponseWriter& w) { c.handler(w); });
    const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
    ASSERT_TRUE(conn.valid());
    const std::string request = c.method + " /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(ReadToClose(conn.get()), c.want);
  }
}

// Whether the peer closes the connection within 10 s; what it sends
// meanwhile is appended to `got`.
bool ClosedByPeer(int fd, std::string& got) {
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || errno == ECONNRESET;
  }
}

// A connection is cut when the client stalls: idle after its requests, in
// the middle of a header (by the header's own, shorter, deadline) or of a
// body. A handler that runs longer than the read timeout is not cut: its
// answer has the write timeout (that client asked for the close itself).
TEST(Server, DeadlinesCutStalledClientsButNotSlowHandlers) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    ServerOptions options;
    std::string sent;
    size_t answers;  // answered before the close
  } cases[] = {
      {"idle after two requests", {.read_timeout = 200ms}, get + get, 2},
      {"header stalls", {.read_header_timeout = 200ms, .read_timeout = 60s}, "GET /x HTTP/1.1\r\nHost:", 0},
      {"body stalls", {.read_timeout = 200ms}, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"slow handler", {.read_timeout = 100ms}, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerThread server(
        [&](const Context& ctx, const Request& req, ResponseWriter& w) {
          // Four times the read timeout.
          if (req.path == "/slow") (void)trigger::WaitWithContext(ctx, 400ms);
          (void)w.Write("ok");
        },
        c.options);
    const os::UniqueFd conn = os::testing::ConnectLoopback(server.server().Port());
    ASSERT_TRUE(conn.valid());
    ASSERT_EQ(::send(conn.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    std::string got;
    EXPECT_TRUE(ClosedByPeer(conn.get(), got)) << "not cut";
    size_t answers = 0;
    for (size_t at = 0; (at = got.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, c.answers) << got;
    if (c.answers > 0) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
    }
  }
}

// Once a handler has taken the connection over, the answer's writer no
// longer owns a socket: writing through it is an error, not a crash.
TEST(Server, WritingAfterTheConnectionWasTakenOverFails) {
  std::atomic<bool> write_failed{false}, flush_failed{false};
  Event done;
  auto handler = [&](const Context&, const Request&, ResponseWriter& w) {
    auto conn = w.Hijack();
    if (!conn) return;
    write_failed = !w.Write("late").has_value();
    flush_failed = !w.Flush().has_value();
    done.Signal();
  };
  auto server = Server::Listen({}, handler);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ScopedContext serve(WithCancel(Background()));
  std::jthread serving([&] { EXPECT_TRUE((*server)->Serve(serve.ctx())); });

  const os::UniqueFd conn = os::testing::ConnectLoopback((*server)->Port());
  ASSERT_TRUE(conn.valid());
  const int client = conn.get();
  const std::string request = "GET /take HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_GE(WaitAny({done}, std::chrono::steady_clock::now() + 10s), 0);
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(flush_failed);

  serve.cancel()();
  serving.join();
}

// Stopping closes the listener while the accept threads are accepting;
// the listener must see one operation at a time (shown under the thread
// sanitizer, which reports the concurrent close and accept).
TEST(Server, StopsWhileConnectionsArriveOnSeveralAcceptThreads) {
  for (int round = 0; round < 30; ++round) {
    auto server = Server::Listen({.accept_threads = 4}, [](const Context&, const Request&, ResponseWriter& w) {
      // A failed write shows as the client's error.
      (void)w.Write("ok");
    });
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    const int port = (*server)->Port();
    ScopedContext serve(WithCancel(Background()));
    std::jthread serving([&] { EXPECT_TRUE((*server)->Serve(serve.ctx())); });
    std::atomic<bool> stop{false};
    std::vector<std::jthread> clients;
    for (int k = 0; k < 3; ++k) {
      clients.emplace_back([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
          os::testing::ConnectLoopback(port);  // opened and closed at once
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    serve.cancel()();
    serving.join();
    stop = true;
    for (auto& c : clients) c.join();
  }
}

// A long poll for a client that is gone ends: the request's context is
// cancelled once the peer closes its side while the handler waits.
TEST(Server, AClientHangingUpCancelsTheContextOfItsRequest) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Event entered, ended;
    std::atomic<bool> cancelled{false};
    auto handler = [&](const Context& ctx, const Request&, ResponseWriter&) {
      entered.Signal();
      WaitAny({ctx.Done()}, std::chrono::steady_clock::now() + 30s);
      cancelled = errors::IsContextCanceled(ctx.Err());
      ended.Signal();
    };
    ServerOptions options;
    if (tls) {
      options.tls = certificates::TLSServerConfig{.certificate_pem = testing::Pki().server_cert,
                                                  .key_pem = testing::Pki().server_key};
    }
    testing::ServerThread server(handler, options);
    auto transport = http::NewTransport({.tls = {.root_cas_pem = testing::Pki().ca_cert}});
    ASSERT_TRUE(transport.has_value());
    auto conn = (*transport)->DialRaw(Background(), server.Url("127.0.0.1", "/", tls));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(Background(), std::string_view("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_GE(WaitAny({entered}, std::chrono::steady_clock::now() + 10s), 0);
    conn->reset();
    EXPECT_GE(WaitAny({ended}, std::chrono::steady_clock::now() + 10s), 0) << "the handler still waits";
    EXPECT_TRUE(cancelled);
  }
}

// Shutdown drains: a request in flight is answered before it returns; when
// the context given to Shutdown ends first, the rest is cut.
TEST(Server, ShutdownLetsRequestsInFlightFinishUntilItsContextEnds) {
  for (bool patient : {true, false}) {
    SCOPED_TRACE(patient ? "patient" : "impatient");
    Event entered, gate;
    std::atomic<bool> cancelled{false};
    auto handler = [&](const Context& ctx, const Request&, ResponseWriter& w) {
      entered.Signal();
      if (WaitAny({gate, ctx.Done()}) == 1) cancelled = true;
      // A failed write shows as the client's error.
      (void)w.Write("done");
    };
    auto server = Server::Listen({}, handler);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    std::jthread serving([&] { EXPECT_TRUE((*server)->Serve(Background())); });
    auto transport = http::NewTransport({});
    ASSERT_TRUE(transport.has_value());
    const std::string url = fmt::format("http://127.0.0.1:{}/slow", (*server)->Port());
    auto answer = std::async(std::launch::async, [&] { return (*transport)->Do(Background(), {.url = url}); });
    ASSERT_GE(WaitAny({entered}, std::chrono::steady_clock::now() + 10s), 0);

    auto [ctx, cancel] = WithCancel(Background());
    auto shutdown = std::async(std::launch::async, [&, ctx] { (*server)->Shutdown(ctx); });
    EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "returned with a request in flight";
    if (patient) {
      gate.Signal();
    } else {
      cancel();
    }
    ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
    serving.join();
    auto r = answer.get();
    EXPECT_EQ(r.has_value(), patient);
    if (r) {
      EXPECT_EQ(r->body, "done");
    }
    EXPECT_EQ(cancelled.load(), !patient);
  }
}

TEST(Request, QueryDecodesFormEncodingAndSkipsPairsWithMalformedEscapes) {
  Request req;
  req.raw_query = "a=1&b=x+y%2Fz&a=2&c&bad%zz=1&d=%zz&d=ok&e=";
  const struct {
    std::string_view key;
    std::optional<std::string> want;
  } cases[] = {
      {"a", "1"}, {"b", "x y/z"}, {"c", ""}, {"d", "ok"}, {"e", ""}, {"bad%zz", std::nullopt}, {"f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(req.Query(c.key), c.want) << c.key;
}

// Routes match decoded paths; a path that cannot be decoded is refused
// before any handler sees it.
TEST(Server, APathWithAMalformedEscapeIsAnswered400) {
  std::vector<std::string> paths;
  std::mutex mu;
  testing::ServerThread server([&](const Context&, const Request& r, ResponseWriter& w) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    // A failed write shows as the client's error.
    (void)w.Write("ok");
  });
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport.has_value());
  for (const auto& [target, status] : {std::pair{"/a%2Fb%20c", "200"}, std::pair{"/a%zz", "400"}}) {
    auto conn = (*transport)->DialRaw(Background(), server.Url("127.0.0.1", "/"));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(Background(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target)));
    ScopedContext bound(WithTimeout(Background(), 10s));
    std::string answer;
    char buf[256];
    while (answer.find("\r\n") == std::string::npos) {
      auto n = (*conn)->Read(bound.ctx(), buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", status))) << target << ": " << answer;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, std::vector<std::string>{"/a/b c"});
}

// Out of threads, the server answers with errors instead of exceptions:
// Serve fails, and a connection arriving while no thread can start is
// closed while the server goes on serving.
TEST(Server, ThreadsThatCannotStartAreErrorsNotExceptions) {
  {
    auto server = Server::Listen({}, [](const Context&, const Request&, ResponseWriter&) {});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    testutil::ThreadStartsFail refuse;
    Status st = (*server)->Serve(Background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("cannot start a thread"), std::string::npos) << st.error().Message();
    // Its listener is closed: a client is refused, not queued for ever.
    EXPECT_FALSE(os::testing::ConnectLoopback((*server)->Port()).valid());
  }
  // One accept thread: once it has served, Serve starts no more threads,
  // so none of them is refused below.
  testing::ServerThread server(
      [](const Context&, const Request&, ResponseWriter& w) {
        // A failed write shows as the client's error.
        (void)w.Write("ok");
      },
      ServerOptions{.accept_threads = 1});
  const int port = server.server().Port();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto ask = [&] {
    const os::UniqueFd conn = os::testing::ConnectLoopback(port);
    if (!conn.valid()) return std::string("no connection");
    const int fd = conn.get();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    return answer;
  };
  // Served once first: the server's own threads are running by then.
  ASSERT_NE(ask().find("200 OK"), std::string::npos);
  {
    testutil::ThreadStartsFail refuse;
    EXPECT_EQ(ask(), "");
  }
  EXPECT_NE(ask().find("200 OK"), std::string::npos);
}

// A head step answers before the body is read: a refused request without
// a body leaves its connection open for the next one; one whose body is
// still to come ends it; an admitted one reaches the handler with the
// step's context, its body held to the step's bound.
TEST(Server, AHeadStepAnswersOrBoundsTheBodyBeforeItIsRead) {
  const ContextKey<std::string> admittedBy{"admitted-by"};
  ServerOptions options;
  options.head = [&](const Context& ctx, const Request& head, ResponseWriter& w) -> HeadVerdict {
    if (head.path == "/refused") {
      w.WriteHeader(403);
      return {};
    }
    return {.admitted = WithValue(ctx, admittedBy, std::string("head")), .max_body_bytes = 10};
  };
  testing::ServerThread server(
      [&](const Context& ctx, const Request& r, ResponseWriter& w) {
        const std::string* by = ctx.Value(admittedBy);
        (void)w.Write(fmt::format("{} {}", by ? *by : "none", r.body));  // a failed write shows as the client's
      },
      options);
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport.has_value());
  // Everything the server sends on one connection until it closes it.
  auto exchange = [&](std::string_view requests) {
    auto conn = (*transport)->DialRaw(Background(), server.Url("127.0.0.1", "/"));
    if (!conn) return conn.error().Message();
    ScopedContext bound(WithTimeout(Background(), 20s));
    if (auto st = (*conn)->Write(bound.ctx(), requests); !st) return st.error().Message();
    std::string answer;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(bound.ctx(), buf);
      if (!n || *n == 0) return answer;
      answer.append(buf, *n);
    }
  };
  std::string answer = exchange(
      "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhead body")) << answer;

  answer = exchange("PUT /refused HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  answer = exchange("PUT /ok HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
}

// A connection the process hands over is served in plain HTTP beside the
// TLS listener, its requests marked as coming from inside the process
// under the name it was given; accepted ones never are; once the server
// has stopped, nothing more is taken over.
TEST(Server, ServesAConnectionHandedOverInsideTheProcessInPlainHttp) {
  const auto& pki = testing::Pki();
  auto server = Server::Listen(
      {.tls = certificates::TLSServerConfig{.certificate_pem = pki.server_cert, .key_pem = pki.server_key}},
      [](const Context&, const Request& req, ResponseWriter& w) {
        (void)w.Write(fmt::format("{} {}", req.in_process, req.in_process ? req.remote_addr : "accepted"));
      });
  ASSERT_TRUE(server) << server.error().Message();
  ScopedContext serving(WithCancel(Background()));
  std::jthread serve([&] { (void)(*server)->Serve(serving.ctx()); });

  auto transport = http::NewTransport({.tls = {.root_cas_pem = pki.ca_cert}});
  ASSERT_TRUE(transport);
  auto accepted = (*transport)->Do(Background(), {.url = fmt::format("https://127.0.0.1:{}/", (*server)->Port())});
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->body, "false accepted");

  auto pair = os::SocketPair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE((*server)->ServeConnection(std::move(pair->second), "tunnel stream 3"));
  ASSERT_TRUE(os::SendAll(pair->first.get(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = ReadToClose(pair->first.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntrue tunnel stream 3")) << answer;

  serving.cancel()();
  serve.join();
  auto late = os::SocketPair();
  ASSERT_TRUE(late);
  EXPECT_FALSE((*server)->ServeConnection(std::move(late->second), "late"));
  EXPECT_EQ(ReadToClose(late->first.get()), "");
}

}  // namespace
}  // namespace corvanesync::httpserver
