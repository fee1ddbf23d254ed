// Several requests driven together on the caller's thread, across real
// loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/os/test_util.h"
#include "http/client/testing.h"
#include "http/client/transport.h"
#include "http/server/router.h"
#include "http/server/testing.h"

namespace corvanesync::http {
namespace {

using httpserver::Params;
using httpserver::ResponseWriter;
using httpserver::testing::ServerThread;
using namespace std::chrono_literals;

// /echo answers once `after` is signalled (at once unless a test replaces
// it; bounded) and signals `twoEchoes` once a second /echo has arrived;
// /block answers once `gate` is signalled (or its request's context ends),
// after signalling `entered`.
struct Server {
  Event after;
  Event entered;
  Event gate;
  Event twoEchoes;
  std::atomic<int> echoes{0};
  httpserver::Router router;
  std::unique_ptr<ServerThread> thread;

  Server() {
    after.Signal();
    EXPECT_TRUE(router.Handle("GET", "/echo",
                              [this](const Context&, const httpserver::Request& r, ResponseWriter& w, const Params&) {
                                if (++echoes == 2) twoEchoes.Signal();
                                EXPECT_EQ(WaitAny({after}, std::chrono::steady_clock::now() + 10s), 0);
                                (void)w.Write("echo " + r.path);
                              }));
    EXPECT_TRUE(router.Handle("GET", "/block",
                              [this](const Context& ctx, const httpserver::Request&, ResponseWriter& w, const Params&) {
                                entered.Signal();
                                WaitAny({gate, ctx.Done()});
                                (void)w.Write("released");
                              }));
    thread = std::make_unique<ServerThread>(router.AsServeFunc());
  }
  ~Server() { gate.Signal(); }
  std::string Url(std::string_view path) const { return thread->Url("127.0.0.1", path); }
};

struct Ended {
  size_t index;
  Result<Response> answer;
  std::thread::id thread;
};

std::vector<const Request*> Pointers(const std::vector<Request>& reqs) {
  std::vector<const Request*> out;
  for (const Request& r : reqs) out.push_back(&r);
  return out;
}

TEST(TransportDoAll, RequestsRunTogetherOnTheCallersThreadAndEachEndsOnce) {
  Server a, b;
  auto transport = *NewTransport({});
  const os::testing::RefusingLoopbackPort refusing;
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", refusing.port());
  const std::vector<Request> reqs{{.url = a.Url("/block")}, {.url = refused}, {.url = b.Url("/echo")}};
  std::vector<Ended> ended;
  // Bounded: run one after the other, the held request would never end.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  transport->DoAll(ctx, Pointers(reqs), std::nullopt, [&](size_t i, Result<Response> answer) {
    ended.push_back({i, std::move(answer), std::this_thread::get_id()});
    // The held request is released only once the other two have ended: it
    // can finish only if they ran beside it.
    if (ended.size() == 2) a.gate.Signal();
    return std::optional<MonoTime>();
  });
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[2].index, 0u);
  for (const Ended& e : ended) {
    EXPECT_EQ(e.thread, std::this_thread::get_id());
    if (e.index == 1) {
      ASSERT_FALSE(e.answer);
      EXPECT_TRUE(errors::IsConnectionRefused(e.answer.error())) << e.answer.error().Message();
    } else {
      ASSERT_TRUE(e.answer) << e.answer.error().Message();
      EXPECT_EQ(e.answer->body, e.index == 0 ? "released" : "echo /echo");
    }
  }
}

TEST(TransportDoAll, ConnectionsToEachServerAreKeptForTheNextDrive) {
  Server a, b;
  testing::OpenCounter observer;
  auto transport = *NewTransport({.observer = &observer});
  const std::vector<Request> reqs{{.url = a.Url("/echo")}, {.url = b.Url("/echo")}, {.url = a.Url("/echo")}};
  // In the first drive a holds its first request until the second has
  // arrived: both run at once, however the threads are scheduled, so a
  // needs two connections.
  const Event released = a.after;
  a.after = a.twoEchoes;
  for (int round = 0; round < 20; ++round) {
    int ok = 0;
    transport->DoAll(Background(), Pointers(reqs), std::nullopt, [&](size_t, Result<Response> answer) {
      ok += answer ? 1 : 0;
      return std::optional<MonoTime>();
    });
    ASSERT_EQ(ok, 3);
    a.after = released;
  }
  // Two connections to a (its two requests run at once), one to b.
  EXPECT_EQ(observer.opened.load(), 3);
}

// The ways the requests still running end early: their context ends (here
// cancelled from the callback), a limit the callback returned passes, or
// the deadline given to DoAll passes.
TEST(TransportDoAll, TheRestEndWithTheContextAtTheCallbacksLimitOrAtTheDeadline) {
  enum class By { kContext, kLimit, kDeadline };
  for (By by : {By::kContext, By::kLimit, By::kDeadline}) {
    SCOPED_TRACE(static_cast<int>(by));
    Server a, b;
    auto transport = *NewTransport({});
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    // The held request is on the server before the echo ends it.
    b.after = a.entered;
    const std::vector<Request> reqs{{.url = a.Url("/block")}, {.url = b.Url("/echo")}};
    // Long enough for the echo to end first however slow the machine; the
    // context would end the held request only after 10 s.
    std::optional<MonoTime> deadline;
    if (by == By::kDeadline) deadline = std::chrono::steady_clock::now() + 2s;
    std::vector<Ended> ended;
    transport->DoAll(ctx, Pointers(reqs), deadline, [&](size_t i, Result<Response> answer) -> std::optional<MonoTime> {
      ended.push_back({i, std::move(answer), std::this_thread::get_id()});
      if (i != 1 || by == By::kDeadline) return std::nullopt;
      if (by == By::kLimit) return std::chrono::steady_clock::now() + 5ms;
      cancel();
      return std::nullopt;
    });
    // The server still holds the request: it ended on the client's side.
    EXPECT_FALSE(a.gate.Signaled());
    ASSERT_EQ(ended.size(), 2u);
    ASSERT_EQ(ended[1].index, 0u);
    ASSERT_FALSE(ended[1].answer);
    const Error& err = ended[1].answer.error();
    if (by == By::kDeadline) {
      EXPECT_TRUE(errors::IsContextDeadlineExpired(err)) << err.Message();
    } else {
      EXPECT_TRUE(errors::IsContextCanceled(err)) << err.Message();
    }
    EXPECT_TRUE(RequestWritten(err));
    EXPECT_EQ(static_cast<bool>(ctx.Err()), by == By::kContext);

    // The transport stays usable.
    auto again = transport->Do(Background(), {.url = a.Url("/echo")});
    EXPECT_TRUE(again) << again.error().Message();
  }
}

// A request given up at the callback's limit after it was sent is not cut
// off: its connection stays open while the request runs on, parked, until
// the worker that drove it is next used; if it has not ended by then (bounded),
// it is cut off then.
TEST(TransportDoAll, ARequestGivenUpAtTheLimitRunsOnUntilTheNextUse) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    Server a, b;
    testing::OpenCounter observer;
    auto transport = *NewTransport({.observer = &observer});
    // The held request is on the server before the echo, which drives
    // both (it starts first), ends it.
    b.after = a.entered;
    const std::vector<Request> reqs{{.url = b.Url("/echo")}, {.url = a.Url("/block")}};
    std::vector<Ended> ended;
    transport->DoAll(Background(), Pointers(reqs), std::nullopt,
                     [&](size_t i, Result<Response> answer) -> std::optional<MonoTime> {
                       ended.push_back({i, std::move(answer), std::this_thread::get_id()});
                       if (i == 0) return std::chrono::steady_clock::now();
                       return std::nullopt;
                     });
    ASSERT_EQ(ended.size(), 2u);
    ASSERT_EQ(ended[1].index, 1u);
    ASSERT_FALSE(ended[1].answer);
    EXPECT_TRUE(errors::IsContextCanceled(ended[1].answer.error())) << ended[1].answer.error().Message();
    EXPECT_TRUE(RequestWritten(ended[1].answer.error()));
    EXPECT_EQ(observer.opened.load(), 2);
    EXPECT_EQ(observer.closed.load(), 0);

    if (answered) a.gate.Signal();
    // The next request to b gets the worker that drove both.
    auto again = transport->Do(Background(), {.url = b.Url("/echo")});
    ASSERT_TRUE(again) << again.error().Message();
    // An answer may come later than the bound on a busy machine: only the
    // request still held is sure to have been cut off.
    if (!answered) {
      EXPECT_EQ(observer.closed.load(), 1);
    }
  }
}

TEST(TransportDoAll, OneAfterTheOtherTheDeadlineEndsTheRequestRunningAndTheRest) {
  // A limit of connections per host: the requests are sent one at a time.
  Server a;
  auto transport = *NewTransport({.max_connections_per_host = 1});
  ScopedContext ctx(WithTimeout(Background(), 10s));
  const std::vector<Request> reqs{{.url = a.Url("/block")}, {.url = a.Url("/echo")}};
  std::vector<Ended> ended;
  transport->DoAll(ctx.ctx(), Pointers(reqs), std::chrono::steady_clock::now() + 200ms,
                   [&](size_t i, Result<Response> answer) {
                     ended.push_back({i, std::move(answer), std::this_thread::get_id()});
                     return std::optional<MonoTime>();
                   });
  ASSERT_EQ(ended.size(), 2u);
  for (const Ended& e : ended) {
    ASSERT_FALSE(e.answer);
    EXPECT_TRUE(errors::IsContextDeadlineExpired(e.answer.error())) << e.answer.error().Message();
  }
  EXPECT_TRUE(RequestWritten(ended[0].answer.error()));
  EXPECT_FALSE(ctx.ctx().Err());
}

TEST(TransportDoAll, AnEndedContextSendsNothing) {
  Server a;
  auto transport = *NewTransport({});
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const std::vector<Request> reqs{{.url = a.Url("/echo")}, {.url = a.Url("/block")}};
  int ended = 0;
  transport->DoAll(ctx, Pointers(reqs), std::nullopt, [&](size_t, Result<Response> answer) {
    ++ended;
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_FALSE(RequestWritten(answer.error()));
    }
    return std::optional<MonoTime>();
  });
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(a.entered.Signaled());
}

}  // namespace
}  // namespace corvanesync::http
