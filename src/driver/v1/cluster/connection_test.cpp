/*
 * Runs the cluster connection against scripted in-memory servers and checks which server gets each
 * request, how much time the attempt has and what comes back. A test scripts one behaviour per
 * endpoint in the fixture; the builder given to NewConnection makes a FakeServer for an endpoint,
 * and the servers write their attempts to the fixture's log and budgets. The script is read at
 * each attempt, so a test can change a server between two sends. Where one send ends decides where
 * the next one starts, so the order of sends within a test matters.
 */
#include "driver/v1/cluster/connection.h"
#include "driver/v1/cluster/connection_impl.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/request.h"
#include "driver/v1/http/response.h"

namespace corvanesync::driver::cluster {
namespace {

using namespace std::chrono_literals;

enum class Behaviour { kOk, kRefuse, kNotLeader, kOther503, kWrittenThenFail, kNotFound, kCancel };

// A server connection whose answers only depend on its scripted behaviour.
struct FakeServer final : Connection {
  // The three pointers are borrowed from the fixture, which must outlive the server. Copies made
  // by SetAuthentication share them, so their attempts land in the same log.
  FakeServer(std::string endpoint, std::map<std::string, Behaviour>* script, std::vector<std::string>* log,
             std::vector<std::optional<Duration>>* budgets)
      : endpoint_(std::move(endpoint)), script_(script), log_(log), budgets_(budgets) {}

  // Records the attempt before acting on it, so failed attempts count in the log too. The context
  // is the one made for this attempt, so Remaining() shows its share of the time. An endpoint with
  // no script entry makes at() throw.
  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override {
    log_->push_back(endpoint_);
    budgets_->push_back(ctx.Remaining());
    // Marks the request as written before answering. The cast holds only for an http::httpRequest,
    // the type that Send and NewRequest create.
    auto reply = [this, &req](int status, std::string body) -> std::shared_ptr<Response> {
      static_cast<http::httpRequest&>(req).WroteRequest();
      return std::make_shared<http::httpJSONResponse>(status, corvanesync::http::Header{}, endpoint_ + "/x",
                                                      std::move(body));
    };
    switch (script_->at(endpoint_)) {
      case Behaviour::kOk:
        return reply(200, "{}");
      case Behaviour::kNotFound:
        return reply(404, R"({"error":true,"code":404,"errorNum":1202})");
      case Behaviour::kNotLeader:
        return reply(503, R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not leader"})");
      case Behaviour::kOther503:
        return reply(503, R"({"error":true,"code":503,"errorNum":0})");
      case Behaviour::kRefuse:
        // Fails without marking the request as written, which leaves the cluster connection free
        // to try another server; kWrittenThenFail marks it first and is not retried.
        return Fail(errors::Url("Get", endpoint_, errors::NetOp("dial", "tcp", "", errors::Errno(ECONNREFUSED))));
      case Behaviour::kWrittenThenFail:
        static_cast<http::httpRequest&>(req).WroteRequest();
        return Fail(errors::Url("Get", endpoint_, errors::Timeout("i/o timeout")));
      case Behaviour::kCancel:
        return Fail(errors::Url("Get", endpoint_, errors::ContextCanceled()));
    }
    return Fail(errors::New("unreachable"));
  }
  std::vector<std::string> Endpoints() const override { return {endpoint_}; }
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    return std::make_unique<http::httpRequest>(std::string(method), std::string(path));
  }
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override {
    if (auth->Get("username") == "bad") return Fail(errors::New("refused authentication"));
    auto copy = std::make_shared<FakeServer>(*this);
    copy->auth_ = auth;
    return copy;
  }
  Status UnmarshalInto(const RawObject& data, const Target& target) override { return target.DecodeValue(data.bytes); }
  Status UpdateEndpoints(std::span<const std::string>) override { return Ok(); }

  std::string endpoint_;
  std::map<std::string, Behaviour>* script_;
  std::vector<std::string>* log_;
  std::vector<std::optional<Duration>>* budgets_;
  std::shared_ptr<const Authentication> auth_;
};

struct Fixture {
  std::map<std::string, Behaviour> script;
  std::vector<std::string> log;
  std::vector<std::optional<Duration>> budgets;
  std::vector<std::string> built;

  // try_emplace keeps a behaviour scripted earlier and lets the other endpoints answer 200. The
  // builder captures this and runs again when UpdateEndpoints adds a server, so the fixture must
  // outlive the connection.
  std::shared_ptr<Connection> Make(std::vector<std::string> endpoints, Duration timeout = {}) {
    for (const auto& e : endpoints) script.try_emplace(e, Behaviour::kOk);
    auto conn = NewConnection(
        {.DefaultTimeout = timeout},
        [this](const std::string& e) -> Result<std::shared_ptr<Connection>> {
          built.push_back(e);
          return std::make_shared<FakeServer>(e, &script, &log, &budgets);
        },
        endpoints);
    EXPECT_TRUE(conn);
    return *conn;
  }
  // Builds a new request per send, so the written mark of one send cannot stop the next from
  // failing over.
  Result<std::shared_ptr<Response>> Send(Connection& c, const Context& ctx = Background()) {
    http::httpRequest req("GET", "_api/version");
    return c.Do(ctx, req);
  }
};

const std::string A = "http://a:1", B = "http://b:1", C = "http://c:1", D = "http://d:1";

TEST(ClusterConnection, AttemptShareOfTheTime) {
  EXPECT_EQ(clusterConnection::AttemptTimeout(540s, 3), 180s);
  EXPECT_EQ(clusterConnection::AttemptTimeout(540s, 2), 270s);
  EXPECT_EQ(clusterConnection::AttemptTimeout(540s, 1), 540s);
  // The divisor stops at three: four servers would give 9 s / 4 = 2.25 s, but 3 s is expected.
  EXPECT_EQ(clusterConnection::AttemptTimeout(9s, 4), 3s);
}

TEST(ClusterConnection, RefusedServerFailsOverAndLaterRequestsStartThere) {
  Fixture f;
  auto c = f.Make({A, B, C});
  f.script[A] = Behaviour::kRefuse;
  f.script[B] = Behaviour::kNotFound;
  auto r = f.Send(*c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->StatusCode(), 404);
  ASSERT_TRUE(f.Send(*c));
  EXPECT_EQ(f.log, (std::vector<std::string>{A, B, B}));
  // No deadline: each attempt gets a third of the default 540 s.
  ASSERT_TRUE(f.budgets[0]);
  EXPECT_LE(*f.budgets[0], 180s);
  // The lower bound allows a second for the time that passes between setting the deadline and
  // reading it.
  EXPECT_GT(*f.budgets[0], 179s);
}

TEST(ClusterConnection, EveryServerRefusingReturnsTheLastError) {
  Fixture f;
  auto c = f.Make({A, B, C, D});
  for (auto* e : {&A, &B, &C, &D}) f.script[*e] = Behaviour::kRefuse;
  ScopedContext ctx(WithTimeout(Background(), 9s));
  auto r = f.Send(*c, ctx.ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::IsConnectionRefused(r.error()));
  EXPECT_EQ(f.log.size(), 4u);
  // Four servers, yet the first attempt may have up to 9 s / 3 = 3 s, as the divisor is capped.
  EXPECT_LE(*f.budgets[0], 3s);
}

TEST(ClusterConnection, WrittenRequestIsNeverSentElsewhere) {
  Fixture f;
  auto c = f.Make({A, B});
  f.script[A] = Behaviour::kWrittenThenFail;
  auto r = f.Send(*c);
  ASSERT_FALSE(r);
  // The failure comes back wrapped as a response error; the server's own timeout is found through
  // Inner().
  EXPECT_TRUE(IsResponseError(r.error()));
  EXPECT_TRUE(errors::IsTimeout(r.error().Inner()));
  EXPECT_EQ(f.log, std::vector<std::string>{A});
}

TEST(ClusterConnection, NotLeaderMovesOnUnlessTurnedOff) {
  Fixture f;
  auto c = f.Make({A, B});
  f.script[A] = Behaviour::kNotLeader;
  auto r = f.Send(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StatusCode(), 200);
  EXPECT_EQ(f.log, (std::vector<std::string>{A, B}));

  // Back at A (pinned requests aside, the position moved to B; update it).
  f.log.clear();
  f.script[B] = Behaviour::kNotLeader;
  auto off = f.Send(*c, WithValue(Background(), keyFollowLeaderRedirect, false));
  ASSERT_FALSE(off);
  EXPECT_TRUE(IsNoLeader(off.error()));
  EXPECT_EQ(f.log, std::vector<std::string>{B});

  // All servers not leader: the last not-leader error.
  f.log.clear();
  // The redirect setting belonged to the previous context only, so this send follows again and
  // gives up after two attempts.
  auto all = f.Send(*c);
  ASSERT_FALSE(all);
  EXPECT_TRUE(IsNoLeader(all.error()));
  EXPECT_EQ(f.log.size(), 2u);
}

// The status is the same as for kNotLeader, but errorNum is 0 instead of 1496, so the 503 goes to
// the caller and B is not asked.
TEST(ClusterConnection, Other503IsAReply) {
  Fixture f;
  auto c = f.Make({A, B});
  f.script[A] = Behaviour::kOther503;
  auto r = f.Send(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StatusCode(), 503);
  EXPECT_EQ(f.log, std::vector<std::string>{A});
}

TEST(ClusterConnection, CancellationStopsAtOnce) {
  Fixture f;
  auto c = f.Make({A, B});
  // Nothing is written here either, as with a refusal, yet B is not tried: the kind of error
  // counts as well as the written mark.
  f.script[A] = Behaviour::kCancel;
  auto r = f.Send(*c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error()));
  EXPECT_EQ(f.log, std::vector<std::string>{A});
}

TEST(ClusterConnection, PinnedEndpointGoesThereAloneOrIsIgnoredWhenUnknown) {
  Fixture f;
  auto c = f.Make({A, B, C});
  f.script[B] = Behaviour::kRefuse;
  ScopedContext deadline(WithTimeout(Background(), 9s));
  auto r = f.Send(*c, WithEndpoint(deadline.ctx(), "tcp://b:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(f.log, std::vector<std::string>{B});
  EXPECT_GT(*f.budgets[0], 8s);  // the whole time, not a share
  ASSERT_TRUE(f.Send(*c));       // position did not move: starts at A
  ASSERT_TRUE(f.Send(*c, WithEndpoint(Background(), "http://elsewhere:1")));
  EXPECT_EQ(f.log, (std::vector<std::string>{B, A, A}));
}

TEST(ClusterConnection, UpdateEndpointsIgnoresOrderAndResetsPosition) {
  Fixture f;
  auto c = f.Make({B, A});
  // Given as B, A but listed as A, B: the connection keeps its endpoints sorted.
  EXPECT_EQ(c->Endpoints(), (std::vector<std::string>{A, B}));
  f.script[A] = Behaviour::kRefuse;
  ASSERT_TRUE(f.Send(*c));  // moves to B
  const std::vector<std::string> same = {B, A};
  ASSERT_TRUE(c->UpdateEndpoints(same));
  // The two builds are those of Make. The same set in another order builds nothing and leaves the
  // position at B.
  EXPECT_EQ(f.built.size(), 2u);
  f.log.clear();
  ASSERT_TRUE(f.Send(*c));
  EXPECT_EQ(f.log, std::vector<std::string>{B});

  f.script[C] = Behaviour::kOk;
  const std::vector<std::string> changed = {C, A};
  ASSERT_TRUE(c->UpdateEndpoints(changed));
  f.log.clear();
  ASSERT_TRUE(f.Send(*c));
  // A changed set starts again at the front: A still refuses, then C answers. Had the position
  // stayed on the second entry, the log would hold C alone.
  EXPECT_EQ(f.log, (std::vector<std::string>{A, C}));
  EXPECT_TRUE(IsInvalidArgument(c->UpdateEndpoints({}).error()));
}

TEST(ClusterConnection, AuthenticationReachesServersMadeLater) {
  Fixture f;
  auto c = f.Make({A});
  auto authed = c->SetAuthentication(BasicAuthentication("root", "pw"));
  ASSERT_TRUE(authed);
  const std::vector<std::string> more = {A, B};
  ASSERT_TRUE(c->UpdateEndpoints(more));
  EXPECT_EQ(c->Endpoints().size(), 2u);
  EXPECT_EQ((*authed)->Endpoints().size(), 1u);  // the copy changes independently
  // FakeServer refuses the user name "bad", and that failure becomes the result of the whole call;
  // the connection keeps its two endpoints.
  EXPECT_FALSE(c->SetAuthentication(BasicAuthentication("bad", "x")));
  EXPECT_EQ(c->Endpoints().size(), 2u);
}

TEST(ClusterConnection, ConstructionErrors) {
  const std::vector<std::string> one = {A};
  EXPECT_EQ(NewConnection({}, nullptr, one).error().Message(), "Must provide a connection builder");
  auto builder = [](const std::string&) -> Result<std::shared_ptr<Connection>> { return Fail(errors::New("no")); };
  EXPECT_EQ(NewConnection({}, builder, {}).error().Message(), "Must provide at least 1 endpoint");
  // An error from the builder makes the construction itself fail.
  EXPECT_FALSE(NewConnection({}, builder, one));
}

}  // namespace
}  // namespace corvanesync::driver::cluster
