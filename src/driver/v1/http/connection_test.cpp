/*
 * Runs the HTTP connection against scripted loopback servers and checks both ends of each
 * exchange. A test gives a server a handler that picks the answer, builds a connection with
 * `Connect`, usually sends through `Get`, then compares the result with what the server recorded
 * in `Requests()`. The order of endpoints is the connection's own choice, so tests that give
 * servers different roles first ask `Endpoints()` which one comes first. Handlers run on server
 * threads, so whatever they capture must outlive the server. Tests about blocked sends use a
 * second thread and wait for the server to record its request before going on.
 */
#include "driver/v1/http/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/loopback_server_testing.h"

namespace corvanesync::driver::http {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::LoopbackServer;
using testing::SeenRequest;

// `endpoints` overwrites whatever `config.Endpoints` held; `config` is there for other settings,
// such as the connection limit.
std::shared_ptr<Connection> Connect(std::vector<std::string> endpoints, ConnectionConfig config = {}) {
  config.Endpoints = std::move(endpoints);
  auto conn = NewConnection(config);
  EXPECT_TRUE(conn) << conn.error().Message();
  return *conn;
}

// Makes a fresh request for every call. A request that can't be built comes back as the same kind
// of failure as a failed send.
Result<std::shared_ptr<Response>> Get(Connection& conn, const Context& ctx = Background(),
                                      std::string_view path = "_api/version") {
  auto req = conn.NewRequest("GET", path);
  if (!req) return Fail(req.error());
  return conn.Do(ctx, **req);
}

// Sent with status 503, this makes the connection try its next endpoint instead of handing the
// reply to the caller.
const std::string kNotLeader = R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not the leader"})";

// Each row serves one canned reply. `ok` tells whether the send itself succeeds, whatever the
// status code; `error_part` is looked at only in rows where it does not.
TEST(HttpConnection, ContentTypeDecidesHowTheReplyIsRead) {
  struct Case {
    const char* name;
    Action answer;
    bool raw_slot;
    bool ok;
    std::string error_part;
  };
  const std::string page = "<html>bad gateway</html>";
  const Case cases[] = {
      {"json", Action::Json(200, R"({"a":1})"), false, true, ""},
      {"json with charset", Action::Reply(200, "application/json; charset=utf-8", "{}"), false, true, ""},
      {"dump lines", Action::Reply(200, "application/x-corvane-dump", R"({"a":1})"), false, true, ""},
      {"mixed-case json is not json", Action::Reply(200, "Application/JSON", "{}"), false, false,
       "Unsupported content type 'Application/JSON' with status 200 and content '{}'"},
      {"plain-text 401", Action::Reply(401, "text/plain", "login first"), false, false, "login first"},
      {"empty 204", Action::Reply(204, "", ""), false, true, ""},
      {"html page", Action::Reply(502, "text/html", page), false, false,
       "Unsupported content type 'text/html' with status 502"},
      {"html page with raw slot", Action::Reply(502, "text/html", page), true, true, ""},
      {"binary format", Action::Reply(200, "application/x-quobin", "\x18"), false, true, ""},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest&) { return c.answer; });
    auto conn = Connect({server.Endpoint()});
    // Starts with a marker, so the comparison with the page below also proves that the connection
    // wrote the slot.
    std::string raw = "untouched";
    // The same 502 HTML page fails in one row and succeeds in the next; the raw slot is the only
    // difference, since with it the caller receives the body as it came.
    const Context ctx = c.raw_slot ? WithRawResponse(Background(), &raw) : Background();
    auto r = Get(*conn, ctx);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos) << c.name << ": " << r.error().Message();
      // There is no response to look at after an expected failure.
      continue;
    }
    EXPECT_EQ((*r)->StatusCode() >= 200, true);
    if (c.raw_slot) {
      EXPECT_EQ(raw, page);
      EXPECT_FALSE((*r)->ParseBody("")) << "an HTML page is no JSON object";
    }
  }
}

// A plain-text 401 has no error record to parse, so the status becomes the error code and the body
// text becomes the message.
TEST(HttpConnection, PlainText401IsACorvaneError) {
  LoopbackServer server([](const SeenRequest&) { return Action::Reply(401, "text/plain", "who are you"); });
  auto r = Get(*Connect({server.Endpoint()}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(IsCorvaneErrorWithCode(r.error(), 401));
  EXPECT_EQ(AsCorvaneError(r.error())->ErrorMessage, "who are you");
}

// The server sends no bytes, yet the raw slot reads "{}" and the body parses, so callers need no
// special case for a 204.
TEST(HttpConnection, EmptyReplyReadsAsEmptyObject) {
  LoopbackServer server([](const SeenRequest&) { return Action::Reply(204, "", ""); });
  std::string raw;
  // The connection is a temporary that is gone after this statement; the response has to stay
  // readable without it.
  auto r = Get(*Connect({server.Endpoint()}), WithRawResponse(Background(), &raw));
  ASSERT_TRUE(r);
  EXPECT_EQ(raw, "{}");
  EXPECT_TRUE((*r)->ParseBody(""));
  EXPECT_TRUE((*r)->CheckStatus({204}));
}

// The header value holds "{}" and "%s", which would come out changed if it ever passed through a
// formatting call as the format.
TEST(HttpConnection, EveryRequestCarriesTheVersionHeaderAndHeadersVerbatim) {
  LoopbackServer server([](const SeenRequest&) { return Action::Json(200, "{}"); });
  auto conn = Connect({server.Endpoint()});
  auto req = conn->NewRequest("POST", "/_api/x");
  ASSERT_TRUE(req);
  (*req)->SetHeader("x-custom", "100% {} %s");
  ASSERT_TRUE((*req)->SetBody(Json{{"k", "v"}}));
  // Driver flags travel in the context, not in the connection: the first request shows them as
  // "(a,b)" after the version, and the plain `Get` that follows on the same connection shows none.
  auto flagged = WithValue(Background(), keyDriverFlags, std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(conn->Do(flagged, **req));
  ASSERT_TRUE(Get(*conn));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("X-Corvane-Driver"), "corvanedb-driver-v1/1.6.0 (a,b)");
  EXPECT_EQ(seen[1].header.Get("X-Corvane-Driver"), "corvanedb-driver-v1/1.6.0");
  EXPECT_EQ(seen[0].header.Get("X-Custom"), "100% {} %s");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  // The path was given with a leading slash and arrives with exactly one. The default path in
  // `Get` has none.
  EXPECT_EQ(seen[0].target, "/_api/x");
}

// Three servers get the roles refusing, not leader and good, in the order in which the connection
// tries them. A single send must get past the first two within the same call.
TEST(HttpConnection, FailsOverPastRefusedAndNotLeaderCoordinators) {
  // Optional, so that one server can be taken down in mid-test while the others keep running; a
  // server stops only when it is destroyed.
  std::optional<LoopbackServer> servers[3];
  std::vector<std::string> endpoints;
  for (auto& s : servers) {
    s.emplace([](const SeenRequest&) { return Action::Json(200, "{}"); });
    endpoints.push_back(s->Endpoint());
  }
  auto conn = Connect(endpoints);
  // Roles follow the order in which the connection tries its servers: the
  // first refuses connections, the second is not the leader.
  const auto order = conn->Endpoints();
  auto role = [&](size_t i) -> std::optional<LoopbackServer>& {
    for (auto& s : servers) {
      if (s->Endpoint() == order[i]) return s;
    }
    throw std::logic_error("unknown endpoint");
  };
  role(0).reset();
  role(1)->SetHandler([](const SeenRequest&) { return Action::Json(503, kNotLeader); });
  LoopbackServer& good = *role(2);

  for (int i = 0; i < 3; ++i) {
    auto r = Get(*conn);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), 200);
    // The response names the endpoint that really answered, not the one tried first.
    EXPECT_EQ((*r)->Endpoint(), order[2]);
  }
  // The first send tries all three servers in turn and ends at the good one; the next two go
  // straight there. That gives 3 requests here and 1 at the server that is not the leader. If each
  // send started from the front again, the latter would have seen 3.
  EXPECT_EQ(good.Requests().size(), 3u);
  // Later requests start at the coordinator that answered.
  EXPECT_EQ(role(1)->Requests().size(), 1u);
}

// Once the request has been written, the server may have acted on it, so sending it to another
// server could carry it out twice. The caller gets a response error instead. A refused connection
// differs, because nothing was sent.
TEST(HttpConnection, NoFailoverOnceWrittenWhenTheServerHangsOrCloses) {
  for (auto action : {Action::Hang(), Action::Close()}) {
    LoopbackServer first([&](const SeenRequest&) { return action; });
    LoopbackServer second([](const SeenRequest&) { return Action::Json(200, "{}"); });
    auto conn = Connect({first.Endpoint(), second.Endpoint()});
    // Whichever sorts first is the one that misbehaves.
    LoopbackServer* misbehaving = conn->Endpoints().front() == first.Endpoint() ? &first : &second;
    // Both handlers are set again because the order is known only once the connection exists: if
    // `second` sorts first, the two servers have to swap behaviour.
    misbehaving->SetHandler([&](const SeenRequest&) { return action; });
    LoopbackServer* other = misbehaving == &first ? &second : &first;
    other->SetHandler([](const SeenRequest&) { return Action::Json(200, "{}"); });

    // With two endpoints, a 2 s deadline leaves about 1 s for the first attempt.
    ScopedContext ctx(WithTimeout(Background(), 2s));
    const auto start = std::chrono::steady_clock::now();
    auto r = Get(*conn, ctx.ctx());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsResponseError(r.error())) << r.error().Message();
    EXPECT_EQ(misbehaving->Requests().size(), 1u);
    EXPECT_TRUE(other->Requests().empty());
    // A closed connection fails at once and not through a deadline, so the timing checks are for
    // the hang alone.
    if (action.kind == Action::kHang) {
      // Two servers: the attempt had half of the two seconds, not all.
      EXPECT_TRUE(errors::IsContextDeadlineExpired(r.error())) << r.error().Message();
      // About 1 s is expected. The bound leaves room for a slow machine, yet still fails if the
      // attempt used up the whole 2 s.
      EXPECT_LT(took, 1900ms);
    }
  }
}

TEST(HttpConnection, PinnedEndpointIsUsedAlone) {
  LoopbackServer a([](const SeenRequest&) { return Action::Json(200, "{}"); });
  LoopbackServer b([](const SeenRequest&) { return Action::Json(200, "{}"); });
  auto conn = Connect({a.Endpoint(), b.Endpoint()});
  // Takes the last endpoint, because an unpinned send would start at the first one and a pin that
  // was ignored would show.
  const std::string pinned = conn->Endpoints().back();
  std::string tcp = pinned;
  // Swaps the four letters "http" for "tcp", leaving "://" and the address alone. The pin must
  // therefore be matched after its scheme is normalised, not as plain text.
  tcp.replace(0, 4, "tcp");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(*conn, WithEndpoint(Background(), tcp)));
  LoopbackServer& target = pinned == a.Endpoint() ? a : b;
  LoopbackServer& other = pinned == a.Endpoint() ? b : a;
  EXPECT_EQ(target.Requests().size(), 3u);
  EXPECT_TRUE(other.Requests().empty());
}

// The server refuses logins until `accept_login` is set, and answers other requests only when they
// carry the token it handed out.
TEST(HttpConnection, JwtLoginGuardsEveryRequestUntilItSucceeds) {
  std::atomic<bool> accept_login{false};
  LoopbackServer server([&](const SeenRequest& r) {
    if (r.target == "/_open/auth") {
      if (!accept_login) return Action::Json(401, R"({"error":true,"code":401,"errorNum":11,"errorMessage":"bad"})");
      return Action::Json(200, R"({"jwt":"tok-1"})");
    }
    if (r.header.Get("Authorization") != "bearer tok-1") {
      return Action::Json(401, R"({"error":true,"code":401,"errorNum":11})");
    }
    return Action::Json(200, R"({"ok":true})");
  });
  auto conn = Connect({server.Endpoint()});
  auto authed = conn->SetAuthentication(std::make_shared<userNameAuthentication>(AuthenticationTypeJWT, "root", "pw"));
  ASSERT_TRUE(authed);
  // A failed login is not remembered: each of these sends logs in again, and neither sends its own
  // request.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(**authed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCorvaneErrorWithCode(r.error(), 401));
    // "bad" appears only in the login reply, so the error must come from the login and not from
    // the guarded request.
    EXPECT_EQ(r.error().Message(), "bad");
  }
  accept_login = true;
  // The first pass logs in and then sends; the second reuses the token and only sends.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(**authed);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE((*r)->CheckStatus({200}));
  }
  auto seen = server.Requests();
  // Entries 0 and 1 are the refused logins, 2 is the accepted one, 3 and 4 are the requests. A
  // login per request would make six.
  ASSERT_EQ(seen.size(), 5u);  // two refused logins, one login, two requests
  EXPECT_EQ(seen[2].target, "/_open/auth");
  EXPECT_EQ(seen[2].body, R"({"username":"root","password":"pw"})");
  EXPECT_EQ(seen[4].header.Get("Authorization"), "bearer tok-1");
}

// The first send hangs in its login and holds the only preparation token. The second one waits for
// that token and must give up when its own 100 ms are over, not when the login ends.
TEST(HttpConnection, WaitingForAnotherSendsJwtLoginEndsWithItsOwnContext) {
  LoopbackServer server([](const SeenRequest& r) {
    if (r.target == "/_open/auth") return Action::Hang();
    return Action::Json(200, "{}");
  });
  auto conn = Connect({server.Endpoint()});
  auto authed = conn->SetAuthentication(std::make_shared<userNameAuthentication>(AuthenticationTypeJWT, "root", "pw"));
  ASSERT_TRUE(authed);
  // Much longer than the test should take, so the login doesn't end by itself while the second
  // send is waiting.
  ScopedContext login_ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  // Declared before the thread that writes it, so it is still there when the thread is joined. It
  // is read only after the join.
  Result<std::shared_ptr<Response>> first_result;
  std::jthread first([&] { first_result = Get(**authed, login_ctx.ctx()); });
  // Wait (bounded) until the first send's login reached the server.
  ASSERT_TRUE(testutil::Eventually([&] { return !server.Requests().empty(); }));
  ScopedContext short_ctx(WithTimeout(Background(), std::chrono::milliseconds(100)));
  const auto started = std::chrono::steady_clock::now();
  auto r = Get(**authed, short_ctx.ctx());
  const auto waited = std::chrono::steady_clock::now() - started;
  // Cancelling and joining come before the assertions. A failing assertion leaves the test through
  // the thread's destructor, which would otherwise wait until the hung login runs into its 30 s
  // deadline.
  login_ctx.cancel()();
  first.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Cause(r.error()).Is(errors::DeadlineExceeded())) << r.error().Message();
  // The hung login ends with the first send's own context.
  ASSERT_FALSE(first_result);
  EXPECT_TRUE(errors::IsContextCanceled(first_result.error())) << first_result.error().Message();
  // A loose bound: far above 100 ms for slow machines, far below the 30 s of the login.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(HttpConnection, BasicAndRawAuthorizationValues) {
  LoopbackServer server([](const SeenRequest&) { return Action::Json(200, "{}"); });
  // The database's own tcp:// scheme is plain HTTP.
  auto conn = Connect({"tcp://" + server.Endpoint().substr(std::string_view("http://").size())});
  // Each call returns a connection of its own over the same base. The basic one is used after the
  // raw one was made, so it also shows that the second call left it alone.
  auto basic = conn->SetAuthentication(BasicAuthentication("root", "secret"));
  auto raw = conn->SetAuthentication(RawAuthentication("bearer %s-not-a-format"));
  ASSERT_TRUE(basic && raw);
  ASSERT_TRUE(Get(**basic));
  ASSERT_TRUE(Get(**raw));
  auto seen = server.Requests();
  // The scheme name followed by the base64 form of "root:secret".
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Basic cm9vdDpzZWNyZXQ=");
  // A raw value is sent as it stands, "%s" included.
  EXPECT_EQ(seen[1].header.Get("Authorization"), "bearer %s-not-a-format");
}

TEST(HttpConnection, ParseBodyByFieldMatchesAFullParse) {
  const std::string body =
      R"({"name":"db\u00e9","count":12,"nested":{"a":[1,2,{"b":null}]},"list":["x","y"],"nil":null,"flag":true})";
  LoopbackServer server([&](const SeenRequest&) { return Action::Json(200, body); });
  auto r = Get(*Connect({server.Endpoint()}));
  ASSERT_TRUE(r);
  const Json full = Json::parse(body);
  // "nil" is missing from this list because a null field leaves its target alone, which is checked
  // separately below.
  for (const char* key : {"name", "count", "nested", "list", "flag"}) {
    Json part;
    ASSERT_TRUE((*r)->ParseBody(key, part)) << key;
    EXPECT_EQ(part, full[key]) << key;
  }
  std::string untouched = "keep";
  // A null field and an absent one both count as success without a write, so a caller's default
  // survives.
  ASSERT_TRUE((*r)->ParseBody("nil", untouched));
  ASSERT_TRUE((*r)->ParseBody("absent", untouched));
  EXPECT_EQ(untouched, "keep");
  JsonMap all{{"extra", Json(1)}};
  ASSERT_TRUE((*r)->ParseBody("", all));
  // The body's six fields are added to the "extra" entry that was already there; parsing into a
  // map does not clear it first.
  EXPECT_EQ(all.size(), 7u);
  EXPECT_TRUE(all.at("nil").is_null());
  CorvaneError ce{.ErrorMessage = "kept"};
  ASSERT_TRUE((*r)->ParseBody("", ce));
  // The body has no error message field, so the record keeps the value it had.
  EXPECT_EQ(ce.ErrorMessage, "kept");
  int64_t count = 0;
  EXPECT_FALSE((*r)->ParseBody("", count)) << "a whole object needs a record or map";
}

// A bad answer may be refused by the send or later by `ParseBody`; either will do, as long as no
// number is read from it.
TEST(HttpConnection, BadAnswersGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    Action answer;
  };
  const Case cases[] = {
      {"truncated json", Action::Json(200, R"({"count": 1, "name": "ab)")},
      {"wrong type", Action::Json(200, R"({"count": "twelve"})")},
      {"fraction into integer", Action::Json(200, R"({"count": 1.5})")},
      {"array instead of object", Action::Json(200, R"([1,2])")},
      {"huge content length", Action::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 99999999999999\r\n\r\n{\"count\":1}")},
      {"garbage", Action::Raw("this is not http\r\n\r\n")},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest&) { return c.answer; });
    auto conn = Connect({server.Endpoint()});
    // The server keeps the connection open after these answers, so a client that waits for bytes
    // that never come is stopped by this deadline.
    ScopedContext ctx(WithTimeout(Background(), 3s));
    auto r = Get(*conn, ctx.ctx());
    if (!r) continue;  // the transport refused the answer: an error, fine
    int64_t count = 0;
    EXPECT_FALSE((*r)->ParseBody("count", count)) << c.name;
  }
  // Without Content-Length the body runs until the server closes.
  LoopbackServer closing([](const SeenRequest&) {
    // The closing `true` makes the server hang up after the answer, which is the only sign that
    // the body is complete.
    return Action::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"count\":3}",
                       true);
  });
  auto conn = Connect({closing.Endpoint()});
  ScopedContext ctx(WithTimeout(Background(), 5s));
  auto r = Get(*conn, ctx.ctx());
  ASSERT_TRUE(r) << r.error().Message();
  int64_t count = 0;
  EXPECT_TRUE((*r)->ParseBody("count", count));
  EXPECT_EQ(count, 3);
}

// With a limit of 1, the slow send holds the only slot while a second send waits for it under a
// short deadline.
TEST(HttpConnection, ConnLimitMakesASecondSendWaitOrGiveUp) {
  Event release;
  LoopbackServer server([&](const SeenRequest& r) {
    // The 10 s cap lets the threads finish even when an assertion fails before `release` is
    // signalled.
    if (r.target == "/slow") WaitAny({release}, std::chrono::steady_clock::now() + 10s);
    return Action::Json(200, "{}");
  });
  ConnectionConfig config;
  config.ConnLimit = 1;
  auto conn = Connect({server.Endpoint()}, config);
  std::jthread slow([&] { EXPECT_TRUE(Get(*conn, Background(), "slow")); });
  // Wait until the slow request reached the server.
  ASSERT_TRUE(testutil::Eventually([&] { return !server.Requests().empty(); }));
  ASSERT_EQ(server.Requests().size(), 1u);
  ScopedContext short_ctx(WithTimeout(Background(), 200ms));
  auto waited = Get(*conn, short_ctx.ctx(), "fast");
  ASSERT_FALSE(waited);
  // The deadline ran out while waiting for the slot, before anything was written, hence the
  // unchanged request count below.
  EXPECT_TRUE(errors::IsContextDeadlineExpired(waited.error()));
  EXPECT_EQ(server.Requests().size(), 1u) << "the waiting request was never sent";
  release.Signal();
  slow.join();
  // The finished slow send gave its slot back, so the next one goes through.
  EXPECT_TRUE(Get(*conn, Background(), "fast"));
}

TEST(HttpConnection, RequestValidation) {
  // Nothing is sent in this test, so no server has to listen at the port.
  auto conn = Connect({"tcp://127.0.0.1:1"});
  EXPECT_EQ(conn->Endpoints(), std::vector<std::string>{"http://127.0.0.1:1"});
  // Method names are case-sensitive: "get" is refused although "GET" is valid.
  auto bad = conn->NewRequest("get", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid method 'get'");
  ConnectionConfig other;
  other.ContentType = static_cast<ContentType>(2);
  // An unsupported content type doesn't stop the connection from being built; it shows up when a
  // request is made.
  auto oconn = Connect({"http://127.0.0.1:1"}, other);
  EXPECT_EQ(oconn->NewRequest("GET", "x").error().Message(), "Unsupported content type 2");
}

struct CountingRepeater final : RequestRepeater {
  int rounds = 0;
  int limit = 2;
  bool Repeat(Connection&, const std::shared_ptr<Response>& resp, const Error&) override {
    // The counter rises only on a 401 response, since `&&` stops earlier for a missing response or
    // another status. With a limit of 2, the first 401 gives 1 < 2 and repeats; the second gives 2
    // < 2 and ends.
    return resp && resp->StatusCode() == 401 && ++rounds < limit;
  }
};

TEST(RepeatConnection, RepeatsWhileAskedAndRefusesTheSameAuthentication) {
  LoopbackServer server([](const SeenRequest&) { return Action::Json(401, R"({"error":true,"code":401})"); });
  auto repeater = std::make_shared<CountingRepeater>();
  auto conn = NewRepeatConnection(Connect({server.Endpoint()}), repeater);
  auto r = Get(*conn);
  // A 401 with a JSON body is an ordinary response, unlike the plain-text one, so the repeater
  // sees its status and the last reply reaches the caller.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StatusCode(), 401);
  EXPECT_EQ(server.Requests().size(), 2u);

  auto auth = BasicAuthentication("u", "p");
  ASSERT_TRUE(conn->SetAuthentication(auth));
  // A different object with the same user and password: authentications are compared by content,
  // not by address.
  auto same = conn->SetAuthentication(BasicAuthentication("u", "p"));
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(ErrAuthenticationNotChanged()));
  EXPECT_TRUE(IsAuthenticationTheSame(nullptr, nullptr));
  EXPECT_FALSE(IsAuthenticationTheSame(auth.get(), RawAuthentication("u").get()));
  EXPECT_TRUE(IsAuthenticationTheSame(RawAuthentication("v").get(), RawAuthentication("v").get()));
}

}  // namespace
}  // namespace corvanesync::driver::http
