#include "driver/v1/agency/connection.h"
#include "driver/v1/agency/connection_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/loopback_server_testing.h"
#include "http/client/testing.h"

namespace corvanesync::driver::agency {
namespace {

using namespace std::chrono_literals;
using driver::testing::Action;
using driver::testing::LoopbackServer;
using driver::testing::SeenRequest;

Action Redirect(const std::string& to) {
  return Action::Reply(307, "", "", "Location: " + to + "/_api/agency/read\r\n");
}
Action Leader() { return Action::Json(200, R"([{"k":1}])"); }

std::shared_ptr<Connection> Agency(std::vector<std::string> endpoints) {
  auto conn = NewAgencyConnection({.Endpoints = std::move(endpoints)});
  EXPECT_TRUE(conn) << conn.error().Message();
  return *conn;
}

Result<std::shared_ptr<Response>> Read(Connection& conn, const Context& ctx = Background()) {
  auto req = conn.NewRequest("POST", "_api/agency/read");
  if (!req) return Fail(req.error());
  if (auto st = (*req)->SetBody(Json::array({Json::array({"/k"})})); !st) return Fail(st.error());
  return conn.Do(ctx, **req);
}

TEST(AgencyBackoff, PausesGrowByHalfUpToTwoSeconds) {
  Duration d = minAgencyBackoff;
  d = increaseDelay(d);
  EXPECT_EQ(d, 1500us);
  d = increaseDelay(d);
  EXPECT_EQ(d, 2250us);
  d = increaseDelay(d);
  EXPECT_EQ(d, 3375us);
  int pauses = 3;
  while (d < maxAgencyBackoff) {
    d = increaseDelay(d);
    ++pauses;
  }
  EXPECT_EQ(pauses, 19);
  EXPECT_EQ(increaseDelay(d), maxAgencyBackoff);
  EXPECT_EQ(increaseDelay(0ns), minAgencyBackoff);
}

TEST(AgencyConnection, FollowersRedirectAndTheLeaderOnTheThirdAgentAnswers) {
  // The leader answers once both followers were asked (bounded), so that
  // its success cannot cancel their sends before they left.
  Event asked1, asked2;
  LoopbackServer leader([&](const SeenRequest&) {
    const auto bound = std::chrono::steady_clock::now() + 10s;
    if (WaitAny({asked1}, bound) != 0 || WaitAny({asked2}, bound) != 0) return Action::Json(500, "{}");
    return Leader();
  });
  auto follower = [&](Event asked) {
    return std::make_unique<LoopbackServer>([&, asked](const SeenRequest&) {
      asked.Signal();
      return Redirect(leader.Endpoint());
    });
  };
  auto f1 = follower(asked1);
  auto f2 = follower(asked2);
  auto conn = Agency({f1->Endpoint(), f2->Endpoint(), leader.Endpoint()});

  auto resp = Read(*conn);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  // One attempt: every agent asked once, the redirects not followed.
  EXPECT_EQ(f1->Requests().size(), 1u);
  EXPECT_EQ(f2->Requests().size(), 1u);
  EXPECT_EQ(leader.Requests().size(), 1u);
  EXPECT_EQ(leader.Requests()[0].body, R"([["/k"]])");
}

TEST(AgencyConnection, TheWinnerCancelsTheSendsStillRunning) {
  // A hung agent goes first (and so is sent to on the caller's own thread),
  // or the leader does: wherever a losing send runs, the winner ends it.
  for (bool leader_first : {false, true}) {
    SCOPED_TRACE(leader_first);
    // The leader answers only once both hung agents hold their request, so
    // that both sends are running when it wins.
    Event held1, held2;
    LoopbackServer hung1([held1](const SeenRequest&) {
      held1.Signal();
      return Action::Hang();
    });
    LoopbackServer hung2([held2](const SeenRequest&) {
      held2.Signal();
      return Action::Hang();
    });
    LoopbackServer leader([&](const SeenRequest&) {
      const auto bound = std::chrono::steady_clock::now() + 10s;
      if (WaitAny({held1}, bound) != 0 || WaitAny({held2}, bound) != 0) return Action::Json(500, "{}");
      return Leader();
    });
    auto conn = leader_first ? Agency({leader.Endpoint(), hung1.Endpoint(), hung2.Endpoint()})
                             : Agency({hung1.Endpoint(), hung2.Endpoint(), leader.Endpoint()});

    // An attempt may take 20 s here; the fan-out waits for every send, so
    // it returns early only when the losers were cancelled.
    ScopedContext ctx(WithTimeout(Background(), 60s));
    const auto start = std::chrono::steady_clock::now();
    auto resp = Read(*conn, ctx.ctx());
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(hung1.Requests().size(), 1u);
    EXPECT_EQ(hung2.Requests().size(), 1u);
  }
}

TEST(AgencyConnection, AThreadThatCannotStartEndsTheRequestAfterTheSendsAlreadyStarted) {
  // Transports that cannot run several sends at once on one thread: the
  // agents' sends run on threads.
  const struct {
    const char* name;
    std::shared_ptr<corvanesync::http::Transport> transport;
  } cases[] = {
      {"other kind",
       std::make_shared<corvanesync::http::testing::ForwardingTransport>(*corvanesync::http::NewTransport({}))},
      {"limit per host", *corvanesync::http::NewTransport({.max_connections_per_host = 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer leader([](const SeenRequest&) { return Leader(); });
    LoopbackServer hung([](const SeenRequest&) { return Action::Hang(); });
    LoopbackServer follower([&](const SeenRequest&) { return Redirect(leader.Endpoint()); });
    // The first agent is asked on the caller's thread; the second gets a
    // thread, the third cannot (once).
    int starts = 0;
    auto conn = std::make_shared<agencyConnection>(
        http::ConnectionConfig{.Transport = c.transport}, [&](std::function<void()> body) {
          if (++starts == 2) {
            return Result<std::jthread>(Fail(errors::New("cannot start a thread: none left")));
          }
          return StartAgentThread(std::move(body));
        });
    ASSERT_TRUE(conn->UpdateEndpoints(std::vector{leader.Endpoint(), hung.Endpoint(), follower.Endpoint()}));

    ScopedContext ctx(WithTimeout(Background(), 60s));
    const auto start = std::chrono::steady_clock::now();
    auto resp = Read(*conn, ctx.ctx());
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Message().find("cannot start a thread"), std::string::npos) << resp.error().Message();
    // No retry, and the started send to the hung agent was cancelled rather
    // than left running with the attempt's state.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(leader.Requests().size(), 0u);
    EXPECT_LE(hung.Requests().size(), 1u);

    // Threads start again: the next request goes through.
    auto again = Read(*conn, ctx.ctx());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(leader.Requests().size(), 1u);
  }
}

TEST(AgencyConnection, WithTheStandardTransportNoThreadIsStarted) {
  // Every agent is asked on the caller's thread, whether or not the
  // caller's context has a deadline.
  LoopbackServer leader([](const SeenRequest&) { return Leader(); });
  LoopbackServer follower([&](const SeenRequest&) { return Redirect(leader.Endpoint()); });
  int starts = 0;
  auto conn = std::make_shared<agencyConnection>(http::ConnectionConfig{}, [&](std::function<void()>) {
    ++starts;
    return Result<std::jthread>(Fail(errors::New("cannot start a thread: none left")));
  });
  ASSERT_TRUE(conn->UpdateEndpoints(std::vector{follower.Endpoint(), leader.Endpoint()}));
  ScopedContext bounded(WithTimeout(Background(), 60s));
  for (const Context& ctx : {Background(), bounded.ctx()}) {
    auto resp = Read(*conn, ctx);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode(), 200);
  }
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(leader.Requests().size(), 2u);
}

TEST(AgencyConnection, AnAgentWhoseLoginHangsHoldsUpNoOther) {
  // The login is made by an agent's first send; an agent that has logged in
  // is asked beside the others on the caller's thread, one still logging in
  // on a thread of its own.
  auto agent = [](std::function<Action()> answer) {
    return std::make_unique<LoopbackServer>([answer](const SeenRequest& r) {
      if (r.target == "/_open/auth") return Action::Json(200, R"({"jwt":"t0ken"})");
      return answer();
    });
  };
  auto leader = agent([] { return Leader(); });
  auto follower = agent([&] { return Redirect(leader->Endpoint()); });
  LoopbackServer hung([](const SeenRequest&) { return Action::Hang(); });
  auto conn = Agency({hung.Endpoint(), follower->Endpoint(), leader->Endpoint()});
  ASSERT_TRUE(
      conn->SetAuthentication(std::make_shared<userNameAuthentication>(AuthenticationTypeJWT, "root", "secret")));

  ScopedContext ctx(WithTimeout(Background(), 60s));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    auto resp = Read(*conn, ctx.ctx());
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode(), 200);
  }
  // An attempt may take 20 s: the hung login was cancelled each time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto seen = leader->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/_open/auth");
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].header.Get("Authorization"), "bearer t0ken");
}

TEST(AgencyConnection, AnAgentWithoutAFreeSendSlotHoldsUpNoOther) {
  // One send at a time per agent. A read with a response slot asks the busy
  // agent first and holds its slot until the leader has been asked by the
  // second read (bounded): the second read must not wait for that slot
  // before it asks the leader.
  Event held, leader_asked;
  std::atomic<int> busy_asked{0};
  std::atomic<bool> released_by_leader{false};
  LoopbackServer leader([&](const SeenRequest&) {
    leader_asked.Signal();
    return Leader();
  });
  LoopbackServer busy([&](const SeenRequest&) {
    if (busy_asked++ == 0) {
      held.Signal();
      released_by_leader = WaitAny({leader_asked}, std::chrono::steady_clock::now() + 10s) == 0;
    }
    return Redirect(leader.Endpoint());
  });
  auto made = NewAgencyConnection({.Endpoints = {busy.Endpoint(), leader.Endpoint()}, .ConnLimit = 1});
  ASSERT_TRUE(made) << made.error().Message();
  auto conn = *made;

  ScopedContext ctx(WithTimeout(Background(), 60s));
  std::shared_ptr<Response> slot;
  std::jthread first([&] {
    auto resp = Read(*conn, WithResponse(ctx.ctx(), &slot));
    EXPECT_TRUE(resp) << resp.error().Message();
  });
  ASSERT_EQ(WaitAny({held}, std::chrono::steady_clock::now() + 10s), 0);
  auto resp = Read(*conn, ctx.ctx());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  first.join();
  EXPECT_TRUE(released_by_leader.load());
}

TEST(AgencyConnection, AClientErrorOfAnyAgentEndsTheRequestAtOnce) {
  for (int status : {400, 404, 412}) {
    SCOPED_TRACE(status);
    LoopbackServer refusing([status](const SeenRequest&) {
      return Action::Json(status, R"({"error":true,"code":)" + std::to_string(status) + R"(,"errorNum":0})");
    });
    LoopbackServer hung([](const SeenRequest&) { return Action::Hang(); });
    auto conn = Agency({hung.Endpoint(), refusing.Endpoint()});
    ScopedContext ctx(WithTimeout(Background(), 60s));
    const auto start = std::chrono::steady_clock::now();
    auto resp = Read(*conn, ctx.ctx());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsCorvaneErrorWithCode(resp.error(), status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(refusing.Requests().size(), 1u);
  }
}

TEST(AgencyConnection, TimeoutsAndServerErrorsOfSeveralAgentsAreRetriedUntilTheDeadline) {
  // 408 and 5xx from both agents are temporary. How many attempts fit in a
  // deadline depends on the machine's pace, so the retries are counted
  // under a far deadline that the fifth answer cancels, and the end is
  // checked under a near one.
  int hits = 0;
  std::mutex mu;
  CancelFunc cancel_at_fifth;
  auto count = [&](Action a) {
    return [&, a](const SeenRequest&) {
      std::lock_guard lock(mu);
      if (++hits == 5) cancel_at_fifth();
      return a;
    };
  };
  LoopbackServer a408(count(Action::Json(408, "{}")));
  LoopbackServer a503(count(Action::Json(503, "{}")));
  auto conn = Agency({a408.Endpoint(), a503.Endpoint()});
  {
    ScopedContext far(WithTimeout(Background(), 120s));
    ScopedContext ctx(WithCancel(far.ctx()));
    cancel_at_fifth = ctx.cancel();
    EXPECT_FALSE(Read(*conn, ctx.ctx()));
    std::lock_guard lock(mu);
    EXPECT_GE(hits, 5);
  }
  // With 1 s left the request gets the 2 s minimum, attempts of 666 ms, and
  // the caller's deadline. The end comes during a pause (the context's
  // error) or right after an attempt that ran into the deadline.
  ScopedContext ctx(WithTimeout(Background(), 1s));
  auto resp = Read(*conn, ctx.ctx());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(resp.error()) ||
              resp.error().Message().find("attemps resulted in temporary failure") != std::string::npos)
      << resp.error().Message();
}

TEST(AgencyConnection, AllAgentsDownEndsWithTheAttemptsMessageAfterTheDeadline) {
  // Hung agents make every attempt last its full share, until one runs
  // into the caller's deadline. How many fit in the second depends on the
  // machine's pace; every attempt asks every agent.
  std::vector<std::unique_ptr<LoopbackServer>> agents;
  std::vector<std::string> endpoints;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(std::make_unique<LoopbackServer>([](const SeenRequest&) { return Action::Hang(); }));
    endpoints.push_back(agents.back()->Endpoint());
  }
  auto conn = Agency(endpoints);
  ScopedContext ctx(WithTimeout(Background(), 1s));
  auto resp = Read(*conn, ctx.ctx());
  ASSERT_FALSE(resp);
  size_t attempts = 0;
  ASSERT_EQ(std::sscanf(resp.error().Message().c_str(), "All %zu attemps resulted in temporary failure", &attempts), 1)
      << resp.error().Message();
  ASSERT_GE(attempts, 1u);
  // The last attempt's sends may end before they arrive.
  for (const auto& a : agents) {
    EXPECT_LE(a->Requests().size(), attempts);
    EXPECT_GE(a->Requests().size(), attempts - 1);
  }
}

TEST(AgencyConnection, RefusedAgentsAreRetriedUntilTheDeadline) {
  auto conn = Agency({LoopbackServer::RefusingEndpoint(), LoopbackServer::RefusingEndpoint()});
  ScopedContext ctx(WithTimeout(Background(), 300ms));
  auto resp = Read(*conn, ctx.ctx());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(resp.error()) ||
              resp.error().Message().find("attemps resulted in temporary failure") != std::string::npos)
      << resp.error().Message();
}

TEST(AgencyConnection, WithOneAgentEveryFailureIsFinal) {
  LoopbackServer only([](const SeenRequest&) { return Action::Json(503, R"({"error":true,"code":503})"); });
  auto conn = Agency({only.Endpoint()});
  auto resp = Read(*conn);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsCorvaneErrorWithCode(resp.error(), 503));
  EXPECT_EQ(only.Requests().size(), 1u);
}

TEST(AgencyConnection, AResponseSlotMakesTheAgentsAnsweredOneAfterTheOther) {
  LoopbackServer leader([](const SeenRequest&) { return Leader(); });
  LoopbackServer follower([&](const SeenRequest&) { return Redirect(leader.Endpoint()); });

  // The leader first: it wins and the follower is never asked.
  auto conn = Agency({leader.Endpoint(), follower.Endpoint()});
  std::shared_ptr<Response> slot;
  auto resp = Read(*conn, WithResponse(Background(), &slot));
  ASSERT_TRUE(resp);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->StatusCode(), 200);
  EXPECT_EQ(follower.Requests().size(), 0u);

  // The follower first: its answer lands in the slot, then the leader's
  // replaces it.
  auto reversed = Agency({follower.Endpoint(), leader.Endpoint()});
  std::string raw;
  resp = Read(*reversed, WithRawResponse(Background(), &raw));
  ASSERT_TRUE(resp);
  EXPECT_EQ(raw, R"([{"k":1}])");
  EXPECT_EQ(follower.Requests().size(), 1u);
}

TEST(AgencyConnection, AuthenticationReachesAgentsMadeLaterAndTheSameConnectionIsReturned) {
  LoopbackServer first([](const SeenRequest&) { return Leader(); });
  // The first request fails temporarily, so the other agent's send is not
  // cancelled and both reach the server.
  std::atomic<int> seen{0};
  LoopbackServer later([&](const SeenRequest&) { return ++seen == 1 ? Action::Json(503, "{}") : Leader(); });
  auto conn = Agency({first.Endpoint()});
  auto authed = conn->SetAuthentication(RawAuthentication("bearer t0ken"));
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->get(), conn.get());

  ASSERT_TRUE(Read(*conn));
  EXPECT_EQ(first.Requests().back().header.Get("Authorization"), "bearer t0ken");

  const std::vector<std::string> endpoints{later.Endpoint(), later.Endpoint()};
  ASSERT_TRUE(conn->UpdateEndpoints(endpoints));
  EXPECT_EQ(conn->Endpoints(), endpoints);
  ASSERT_TRUE(Read(*conn));
  // A repeated endpoint is two agents, both asked.
  ASSERT_EQ(later.Requests().size(), 2u);
  EXPECT_EQ(later.Requests()[0].header.Get("Authorization"), "bearer t0ken");
  EXPECT_EQ(later.Requests()[1].header.Get("Authorization"), "bearer t0ken");
}

TEST(AgencyConnection, WithoutAgentsNothingCanBeSent) {
  auto conn = Agency({});
  EXPECT_TRUE(conn->Endpoints().empty());
  auto req = conn->NewRequest("GET", "_api/version");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "no connections");
  Json out;
  auto st = conn->Unmarshal(RawObject{"1"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no connections");
}

TEST(AgencyConnection, APinnedEndpointDoesNotNarrowTheFanOut) {
  LoopbackServer leader([](const SeenRequest&) { return Leader(); });
  LoopbackServer follower([&](const SeenRequest&) { return Redirect(leader.Endpoint()); });
  auto conn = Agency({follower.Endpoint(), leader.Endpoint()});
  auto resp = Read(*conn, WithEndpoint(Background(), follower.Endpoint()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(leader.Requests().size(), 1u);
}

}  // namespace
}  // namespace corvanesync::driver::agency
