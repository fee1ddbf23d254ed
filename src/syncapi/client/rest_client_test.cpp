/*
 * Checks the sync REST client, its client cache and its path builder, mostly against loopback
 * servers that answer from a script. A test starts one or more ScriptedEndpoints, builds a client
 * over their URLs, makes a call, and then reads the returned error, the servers' hit counts and
 * the client's preferred host. Changing a script in mid-test restarts the answers but not the hit
 * count, so several tests save a count first and compare with it later. The client may ask its
 * endpoints in any order, so tests that need one asked first give it the preference beforehand.
 * The time budget and the preference's expiry are tested with a recording transport and a manual
 * clock instead of servers.
 */
#include "syncapi/client/rest_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jwt/jwt.h"
#include "base/os/test_util.h"
#include "base/retry/retry.h"
#include "http/server/testing.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/http_client.h"
#include "syncapi/client/rest_client_impl.h"
#include "syncapi/client/rest_client_testing.h"
#include "syncapi/errors.h"

namespace corvanesync::syncapi {
namespace {

using testing::Answer;
using testing::ScriptedEndpoint;

// The last answer of a script repeats, so a single copy serves however many calls a test makes.
const Answer kVersion{200, R"({"version":"1.2.3","build":"abc"})"};

// The null argument stands for the TLS settings. A construction failure is recorded without ending
// the test, and null comes back; most callers use the pointer at once, so the endpoints passed
// here must parse.
std::shared_ptr<API> NewClient(Endpoint endpoints, AuthenticationConfig auth = {}, std::string clientID = {}) {
  auto client = NewCorvaneSyncClient(std::move(endpoints), false, true, nullptr, std::move(auth), std::move(clientID));
  EXPECT_TRUE(client) << client.error().Message();
  return client ? *client : nullptr;
}

// With one endpoint there is nowhere to fail over to. The single hit shows that the client goes
// through its list once and leaves any repeated attempt to its caller.
TEST(RestClient, OneEndpointAnswering503FailsAfterOneAttempt) {
  ScriptedEndpoint a({{503, ""}});
  auto client = NewClient({a.Url()});
  auto version = client->Version(Background());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(),
            "All 1 servers responded with temporary failure with http status code: 503: service unavailable");
  EXPECT_TRUE(IsServiceUnavailable(version.error()));
  EXPECT_EQ(a.Hits(), 1);
}

TEST(RestClient, TheEndpointAfterATemporaryFailureAnswersAndBecomesPreferred) {
  ScriptedEndpoint a({{502, ""}});
  ScriptedEndpoint b({kVersion});
  auto client = NewClient({a.Url(), b.Url()});
  auto version = client->Version(Background());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->Version, "1.2.3");
  EXPECT_EQ(version->Build, "abc");
  // Shuffled or not, the preferred host goes first from now on.
  const int aHits = a.Hits();
  // The first call reached a either once or not at all, depending on the order, so a is compared
  // with its saved count. The count for b is exact: 1 from the first call plus 10 from this loop
  // makes 11.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->Version(Background()));
  EXPECT_EQ(a.Hits(), aHits);
  EXPECT_EQ(b.Hits(), 11);
}

// Makes `a` the preferred endpoint of a client over a and b: a answers the
// first request, b fails it temporarily, whichever is asked first.
std::shared_ptr<API> ClientPreferring(ScriptedEndpoint& a, ScriptedEndpoint& b) {
  // Callers may build both endpoints with an empty script because it is replaced here. No request
  // may arrive before that: Serve() takes an element of the script and needs at least one.
  a.Script({kVersion});
  b.Script({{503, ""}});
  auto client = NewClient({a.Url(), b.Url()});
  // This call is what sets the preference. It has to succeed, or the tests that build on it would
  // not know which endpoint is asked first.
  EXPECT_TRUE(client->Version(Background()));
  return client;
}

TEST(RestClient, AnErrorAnswerEndsTheCallWithoutAskingAnotherEndpoint) {
  ScriptedEndpoint a({}), b({});
  auto client = ClientPreferring(a, b);
  // Scripted only once the preference is set: a is asked first, and b's good answer would turn the
  // call into a success if the client went on to it.
  a.Script({{404, R"({"error":"no such thing"})"}});
  b.Script({kVersion});
  // Setting the preference may already have cost b one request, so its count can be 0 or 1 here.
  const int bHits = b.Hits();
  auto version = client->Version(Background());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), "no such thing");
  EXPECT_TRUE(IsNotFound(version.error()));
  // Unwrapping has to give an error other than the one passed in, which shows that a permanent
  // marker was wrapped around it. The message and the not-found kind can still be read through
  // that wrapper.
  EXPECT_FALSE(retry::GetCausePermanentError(version.error()).Is(version.error())) << "4xx is marked permanent";
  EXPECT_EQ(b.Hits(), bHits);
}

// Gives access to the preferred-host methods of the implementation. A cast to a reference throws
// std::bad_cast if the client is of another type, so there is no null to check. The reference is
// valid only as long as the client lives.
RestClient& Impl(const std::shared_ptr<API>& client) { return dynamic_cast<RestClient&>(*client); }

TEST(RestClient, AnEndpointThatWasSentNothingIsPassedOverAndLosesItsPreference) {
  const auto& pki = httpserver::testing::Pki();
  // The function in each case creates the endpoint in the caller's pointer, so that it lives as
  // long as the loop's client does, and returns the URL to use.
  struct Case {
    std::string name;
    // The preferred endpoint, which fails before any of the request is sent.
    std::function<std::string(std::unique_ptr<ScriptedEndpoint>&)> gone;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       [](std::unique_ptr<ScriptedEndpoint>& a) {
         // A server is started and stopped again to get a port that was just in use and now has no
         // listener. The URL must be read before Stop(), which destroys the server that Url()
         // asks.
         a = std::make_unique<ScriptedEndpoint>(std::vector<Answer>{kVersion});
         const std::string url = a->Url();
         a->Stop();
         return url;
       }},
      {"TLS handshake failure",
       [&pki](std::unique_ptr<ScriptedEndpoint>& a) {
         // Its certificate's CA is not one the client trusts.
         a = std::make_unique<ScriptedEndpoint>(
             std::vector<Answer>{kVersion},
             certificates::TLSServerConfig{.certificate_pem = pki.server_cert, .key_pem = pki.server_key});
         return a->Url(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedEndpoint> a;
    const std::string aUrl = c.gone(a);
    const std::string aHost = HostOf(aUrl);
    ScriptedEndpoint b({kVersion});
    auto client = NewClient({aUrl, b.Url()});
    // Without this the client might ask b first, succeed, and never touch the failing endpoint.
    Impl(client).setPreferredHost(aHost);

    auto version = client->Version(Background());
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(b.Hits(), 1);
    // The first value says whether this host is the preferred one, the second whether there is a
    // current preference at all. Here the preference has moved to b.
    EXPECT_EQ(Impl(client).isPreferredHost(b.Host()), std::make_pair(true, true));

    // When the next endpoint fails too, the one that was sent nothing is
    // preferred no more all the same.
    Impl(client).setPreferredHost(aHost);
    // Now no endpoint answers, so none can take over the preference. The pair (false, false) below
    // therefore means that it was dropped by the failure itself and not replaced by a success
    // elsewhere.
    b.Script({{503, ""}});
    version = client->Version(Background());
    ASSERT_FALSE(version);
    EXPECT_TRUE(IsServiceUnavailable(version.error())) << version.error().Message();
    EXPECT_EQ(Impl(client).isPreferredHost(aHost), std::make_pair(false, false));
  }
}

TEST(RestClient, AFailureAfterTheRequestWasSentEndsTheCallWithoutAskingAnotherEndpoint) {
  ScriptedEndpoint a({}), b({});
  auto client = ClientPreferring(a, b);
  // The server reads the request and then closes the connection. That differs from a refused
  // connection, where nothing was sent: this request may have taken effect, so sending it to b
  // could carry it out twice.
  a.Script({{.drop = true}});
  b.Script({kVersion});
  const int bHits = b.Hits();
  auto version = client->Version(Background());
  ASSERT_FALSE(version);
  EXPECT_TRUE(http::RequestWritten(version.error())) << version.error().Message();
  EXPECT_EQ(b.Hits(), bHits);
}

TEST(RestClient, A408IsTemporaryAndTheNextEndpointIsAsked) {
  // Of the 4xx codes, 408 is handled here like a 5xx, while the 404 above ends the call. The
  // preference must also move to b, so that the next call does not start at the failing endpoint.
  for (int status : {408, 500, 503}) {
    SCOPED_TRACE(status);
    ScriptedEndpoint a({}), b({});
    auto client = ClientPreferring(a, b);
    a.Script({{status, ""}});
    b.Script({kVersion});
    auto version = client->Version(Background());
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(Impl(client).isPreferredHost(b.Host()), std::make_pair(true, true));
  }
  ScriptedEndpoint only({{408, ""}});
  // The client is a temporary that lives to the end of this statement, which is enough because the
  // call returns its result before then.
  auto version = NewClient({only.Url()})->Version(Background());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(),
            "All 1 servers responded with temporary failure with http status code: 408: service unavailable");
}

// A 404 shows that the endpoint is up and handling requests, so for the preference it counts as an
// answer, just as a success does.
TEST(RestClient, AnErrorAnswerMakesItsEndpointPreferred) {
  ScriptedEndpoint a({{404, R"({"error":"no such thing"})"}}), b({{503, ""}});
  auto client = NewClient({a.Url(), b.Url()});
  // Whichever is asked first, a answers the call.
  EXPECT_TRUE(IsNotFound(client->Version(Background()).error()));
  EXPECT_EQ(Impl(client).isPreferredHost(a.Host()), std::make_pair(true, true));
}

TEST(RestClient, AnEndpointThatHangsPastItsShareEndsTheCallWithATimeout) {
  ScriptedEndpoint a({}), b({});
  auto client = ClientPreferring(a, b);
  a.Script({{.hang = true}});
  b.Script({kVersion});
  const int bHits = b.Hits();
  // An even split of 600 ms over two endpoints gives a 300 ms, far less than the 30 s for which it
  // can hold the request. Since the request was already written, the call ends there, even though
  // time for b would be left.
  const ScopedContext ctx(WithTimeout(Background(), std::chrono::milliseconds(600)));
  auto version = client->Version(ctx.ctx());
  ASSERT_FALSE(version);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(version.error())) << version.error().Message();
  EXPECT_EQ(b.Hits(), bHits);
}

TEST(RestClient, AnEmptyOrNonJsonSuccessWhereAResultIsExpectedIsADecodingError) {
  for (const std::string body : {"", "not json"}) {
    // Both endpoints send the same body, so it does not matter which is asked first. One hit in
    // total then proves that the other was not tried.
    ScriptedEndpoint a({{200, body}}), b({{200, body}});
    auto client = NewClient({a.Url(), b.Url()});
    auto version = client->Version(Background());
    ASSERT_FALSE(version);
    // The port differs from run to run, so the message is matched in two pieces, before and after
    // it.
    EXPECT_TRUE(
        version.error().Message().starts_with("Failed decoding response data from GET request to http://127.0.0.1:"))
        << version.error().Message();
    EXPECT_NE(version.error().Message().find("/_api/version: "), std::string::npos);
    EXPECT_EQ(a.Hits() + b.Hits(), 1) << "a decoding failure is not temporary";
  }
}

TEST(RestClient, SuccessIsOnly200AndWithoutAResultAnyBodyWillDo) {
  // Even another 2xx code is a failure. With an empty body there is no error text to pass on, so
  // the message is made from the status code.
  ScriptedEndpoint a({{204, ""}});
  auto client = NewClient({a.Url()});
  auto health = client->Health(Background());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Message(), "Status 204");
  int code = 0;
  EXPECT_TRUE(IsStatusError(health.error(), &code));
  EXPECT_EQ(code, 204);
  // Health() expects no result, so this body is not decoded; the same kind of body makes Version()
  // fail with a decoding error.
  a.Script({{200, "whatever"}});
  EXPECT_TRUE(client->Health(Background()));
}

// A raw call hands the 200 answer on as it arrives, however little of it is
// JSON, and fails when the taker does; every other answer goes through the
// same failover and fails the same way as any call's, untaken.
TEST(RestClient, ARawCallPassesThe200AnswerOnUnreadAndFailsLikeAnyCall) {
  // Invalid JSON with a newline at the end: a client that parsed the body would fail, and one that
  // trimmed or rewrote it would change the text compared below.
  const std::string unread = "{\"messages\":[{\"offset\":1,\"message\":not json}]}\n";
  // This 500 repeats for the whole test. The first call may therefore pass through a before it
  // reaches b, and a cannot rescue any later call.
  ScriptedEndpoint a({{.status = 500, .body = ""}});
  ScriptedEndpoint b({{.status = 200, .body = unread, .contentType = "application/json"}});
  auto client = NewClient({a.Url(), b.Url()});
  // Start values that b's answer cannot produce, so an untouched head shows that the taker was not
  // run.
  RawAnswer head{.Status = 0, .ContentType = {}, .ContentLength = -1};
  std::string body;
  Error refusal;
  // The taker captures by reference, which lets the test change its behaviour between calls: while
  // refusal is empty it succeeds, and once refusal is set it reads the whole body and then fails
  // with that error.
  const RawAnswerSink take = [&](const RawAnswer& h, http::BodyReader& in) -> corvanesync::Status {
    head = h;
    body = CS_TRY(http::ReadAll(in));
    if (refusal) return Fail(refusal);
    return Ok();
  };
  auto passed = client->GetDirectMQMessagesRaw(Background(), "c", take);
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.ContentType, "application/json");
  EXPECT_EQ(head.ContentLength, static_cast<int64_t>(unread.size()));
  EXPECT_EQ(body, unread);

  // The taker's error must come back word for word, not turned into a temporary failure of the
  // server.
  refusal = errors::New("the reader went away");
  passed = client->GetDirectMQMessagesRaw(Background(), "c", take);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().Message(), "the reader went away");

  // The earlier calls filled head, so it is reset once for both failing answers that follow. Since
  // refusal is still set, a taker run by mistake would also show up as the wrong error.
  head = RawAnswer{.Status = 0, .ContentType = {}, .ContentLength = -1};
  b.Script({{404, R"({"error":"channel not found"})"}});
  passed = client->GetDirectMQMessagesRaw(Background(), "c", take);
  ASSERT_FALSE(passed);
  EXPECT_TRUE(IsStatusErrorWithCode(passed.error(), 404, "channel not found")) << passed.error().Message();

  // With a still repeating its 500, no endpoint is left to answer. The error text in b's body does
  // not reach the caller, unlike that of the 404 above.
  b.Script({{500, R"({"error":"broken"})"}});
  passed = client->GetDirectMQMessagesRaw(Background(), "c", take);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().Message(),
            "All 1 servers responded with temporary failure with http status code: 500: service unavailable");
  EXPECT_EQ(head.Status, 0) << "only a 200 answer is passed on";
}

TEST(RestClient, WithoutEndpointsACallIsServiceUnavailable) {
  // An empty list is accepted at construction, and the failure appears only when a call is made.
  // It has the same kind as an outage, so callers can handle both alike.
  auto client = NewClient(Endpoint(std::vector<std::string>{}));
  auto health = client->Health(Background());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Message(), "No requests available: service unavailable");
  EXPECT_TRUE(IsServiceUnavailable(health.error()));
}

TEST(RestClient, AnEndpointThatDoesNotParseFailsConstruction) {
  // The IPv6 bracket is never closed. The factory is called directly because NewClient() would
  // record the expected failure as a test failure.
  auto client = NewCorvaneSyncClient({"http://[::1"}, false, true, nullptr, {});
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("can not create URL's: ")) << client.error().Message();
}

// A transport that answers 503 and records how much time each request had.
class BudgetRecorder final : public http::Transport {
 public:
  // The 503 is temporary, so the client moves on and each endpoint's budget gets recorded. A
  // request without a deadline is recorded as the largest duration, which then fails the upper
  // bound in the test instead of passing unnoticed.
  Result<http::Response> Do(const Context& ctx, const http::Request&) override {
    std::lock_guard lock(mutex);
    remaining.push_back(ctx.Remaining().value_or(Duration::max()));
    return http::Response{.status = 503};
  }
  std::mutex mutex;
  std::vector<Duration> remaining;
};

TEST(RestClient, TheCallsTimeIsSplitEvenlyBetweenTheEndpoints) {
  struct Case {
    std::optional<Duration> deadline;
    Duration share;
  };
  // Ten seconds over four endpoints is 2.5 s each. A call without a deadline still gets a limit,
  // 30 s for each endpoint.
  for (const Case& c : {Case{std::chrono::seconds(10), std::chrono::milliseconds(2500)},
                        Case{std::nullopt, std::chrono::seconds(30)}}) {
    auto recorder = std::make_shared<BudgetRecorder>();
    auto client = NewRestClient(recorder, {"http://a:1", "http://b:1", "http://c:1", "http://d:1"}, false, false, {});
    ASSERT_TRUE(client);
    const ScopedContext ctx(c.deadline ? WithTimeout(Background(), *c.deadline) : WithCancel(Background()));
    EXPECT_FALSE((*client)->Health(ctx.ctx()));
    ASSERT_EQ(recorder->remaining.size(), 4u);
    // Each value lies just under the share because a little time passes before the transport is
    // reached; one second of slack allows for slow machines. The upper bound also shows that
    // unused time is not handed on: nearly 10 s split over the three endpoints left would be about
    // 3.3 s, above 2.5 s.
    for (Duration left : recorder->remaining) {
      EXPECT_LE(left, c.share);
      EXPECT_GT(left, c.share - std::chrono::seconds(1));
    }
  }
}

TEST(RestClient, TheConcurrentQueryTakesTheFirstAnswerThatIsNotTemporary) {
  ScriptedEndpoint a({{503, ""}}), b({{503, ""}}), c({{503, ""}});
  auto client = NewClient({a.Url(), b.Url(), c.Url()});
  // This query goes to all the endpoints, not to one after another until one answers. Three hits
  // in total match one request to each.
  auto endpoints = client->Master()->GetEndpoints(Background(), true);
  ASSERT_FALSE(endpoints);
  EXPECT_EQ(endpoints.error().Message(),
            "All 3 servers responded with temporary failure with http status code: 503: service unavailable");
  EXPECT_EQ(a.Hits() + b.Hits() + c.Hits(), 3);

  // Only b changes; a and c go on answering 503. Their answers may arrive first and must not end
  // the query before b's does.
  b.Script({{200, R"({"endpoints":["http://m1:8629","http://m2:8629"]})"}});
  endpoints = client->Master()->GetEndpoints(Background(), true);
  ASSERT_TRUE(endpoints) << endpoints.error().Message();
  EXPECT_EQ(*endpoints, Endpoint({"http://m1:8629", "http://m2:8629"}));
  // Serve() records a request before it answers, so the request is sure to be listed once the call
  // has returned.
  EXPECT_EQ(b.Seen().back().raw_query, "internal=true");
}

TEST(RestClient, EveryRequestCarriesForwardingClientIDAndOneAuthorization) {
  ScriptedEndpoint a({{200, "{}"}});
  struct Case {
    AuthenticationConfig auth;
    std::string clientID;
    std::string authorization;  // "jwt" for a sync JWT
    // The call's own bearer token (WithBearerToken), when not empty.
    std::string callBearer = {};
  };
  // The order of precedence, strongest first: the call's own bearer token, the JWT secret, the
  // configured bearer token, the user name with its password. Each case leaves the weaker
  // credentials set where it can, to show that they are ignored. A user name with an empty
  // password still gives a Basic header, and no credentials at all give no authorization.
  const std::vector<Case> cases = {
      {{.JWTSecret = "s3cret", .BearerToken = "tok", .UserName = "root", .Password = "pw"}, "id-1", "jwt"},
      {{.JWTSecret = "", .BearerToken = "tok", .UserName = "root", .Password = "pw"}, "", "Bearer tok"},
      {{.JWTSecret = "", .BearerToken = "", .UserName = "root", .Password = ""}, "", "Basic cm9vdDo="},
      {{}, "", ""},
      {{.JWTSecret = "s3cret", .BearerToken = "tok", .UserName = "root", .Password = "pw"},
       "id-1",
       "Bearer caller",
       "caller"},
      {{}, "", "Bearer caller", "caller"},
  };
  for (const Case& c : cases) {
    auto client = NewClient({a.Url()}, c.auth, c.clientID);
    const Context ctx = c.callBearer.empty() ? Background() : WithBearerToken(Background(), c.callBearer);
    ASSERT_TRUE(client->Health(ctx));
    // The endpoint is shared by all the cases, so the last recorded request is the one this case
    // just sent.
    const httpserver::Request seen = a.Seen().back();
    EXPECT_EQ(seen.header.Get("X-Allow-Forward-To-Leader"), "true");
    EXPECT_EQ(seen.header.Get("X-CorvaneSync-Client-ID"), c.clientID);
    if (c.authorization == "jwt") {
      // A JWT is checked against the secret it was signed with, since its text is not known in
      // advance.
      EXPECT_TRUE(jwt::VerifyCorvaneSyncJwtAuthorization(seen.header.Get("Authorization"), "s3cret"));
    } else {
      EXPECT_EQ(seen.header.Get("Authorization"), c.authorization);
    }
  }
}

TEST(RestClient, SynchronizeMasterEndpointsTakesAListThatReallyDiffers) {
  // The scripted answers contain the server's own URL, which is known only once it runs, so it
  // starts with an empty script and gets its first answer below, before any call.
  ScriptedEndpoint a({});
  const std::string self = a.Url();
  a.Script({{200, R"({"endpoints":[")" + self + R"(/_api"]})"}});
  auto client = NewClient({self});
  auto changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_FALSE(*changed) << "a path makes no difference";

  // Nothing has to listen on the second address: the client takes over the list as it was sent,
  // without first trying each entry.
  a.Script({{200, R"({"endpoints":[")" + self + R"(","http://127.0.0.1:1"]})"}});
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(client->Endpoint(), Endpoint({self, "http://127.0.0.1:1"}));

  a.Script({{200, R"({"endpoints":["http://127.0.0.1:1",")" + self + R"("]})"}});
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed) << "order makes no difference";

  // One address that does not parse rejects the whole answer, and the list taken over before stays
  // in use.
  a.Script({{200, R"({"endpoints":["http://[::1"]})"}});
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Message().starts_with("Failed to parse master endpoints: ")) << changed.error().Message();
  EXPECT_EQ(client->Endpoint(), Endpoint({self, "http://127.0.0.1:1"}));

  a.Script({{500, ""}});
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Message().starts_with("Failed to get master endpoints: "));

  // The first flag fixes the endpoint list. Such a client reports no change without asking a
  // server, which is why the hit count must stay the same.
  auto fixed = NewCorvaneSyncClient({self}, true, false, nullptr, {});
  ASSERT_TRUE(fixed);
  const int hits = a.Hits();
  changed = (*fixed)->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(a.Hits(), hits);
}

TEST(RestClient, AClientWhoseListedMastersAllEndedAsksTheOthersItKnew) {
  ScriptedEndpoint a({}), b({});
  const std::string aURL = a.Url(), bURL = b.Url();
  // The first master to answer knew only itself; the other was starting.
  a.Script({{200, R"({"endpoints":[")" + aURL + R"("]})"}});
  b.Script({{503, ""}});
  // Although built with both endpoints, the client keeps only a in its list after the first
  // synchronization, because that is all a reports.
  auto client = NewClient({aURL, bURL});
  auto changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_EQ(client->Endpoint(), Endpoint({aURL}));

  // It ended; the other runs on and answers.
  a.Stop();
  // One answer for both the endpoint query and the role query.
  b.Script({{200, R"({"role":"master","endpoints":[")" + bURL + R"("]})"}});
  // The current list names only the stopped a, so this can succeed only if the client still
  // remembers b from before the list shrank. The list b reports then replaces the old one.
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(client->Endpoint(), Endpoint({bURL}));

  // With none of them left, the list's own error, and the list stays.
  b.Stop();
  // A failed search through the remembered endpoints must not empty the list, or the client would
  // have nothing to ask once a master is back.
  changed = client->SynchronizeMasterEndpoints(Background());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Message().starts_with("Failed to get master endpoints: ")) << changed.error().Message();
  EXPECT_EQ(client->Endpoint(), Endpoint({bURL}));
}

TEST(RestClient, APreferredHostLosesItsPreferenceAfterAnHour) {
  ManualClock clock;
  // No request is sent here; the transport is only needed to build the client. The clock is
  // declared first so that it outlives the client that reads it.
  auto client = NewRestClient(std::make_shared<BudgetRecorder>(), {"http://a:1"}, false, false, {}, {}, clock);
  ASSERT_TRUE(client);
  (*client)->setPreferredHost("a:1");
  EXPECT_EQ((*client)->isPreferredHost("a:1"), std::make_pair(true, true));
  EXPECT_EQ((*client)->isPreferredHost("b:1"), std::make_pair(false, true));
  clock.Advance(std::chrono::minutes(30));
  (*client)->setPreferredHost("a:1");  // keeps its first expiry
  // 61 minutes have passed since the preference was first set, but only 31 since it was set again.
  // Had the second call renewed the expiry, the host would still be preferred.
  clock.Advance(std::chrono::minutes(31));
  EXPECT_EQ((*client)->isPreferredHost("a:1"), std::make_pair(false, false));
}

TEST(RestClient, AClientWithoutTLSSettingsVerifiesTheServer) {
  const auto& pki = httpserver::testing::Pki();
  ScriptedEndpoint a({kVersion},
                     certificates::TLSServerConfig{.certificate_pem = pki.server_cert, .key_pem = pki.server_key});
  const std::string url = a.Url(true);

  // The three clients below differ only in their TLS settings and all ask the same server.
  auto plain = NewCorvaneSyncClient({url}, false, false, nullptr, {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Version(Background())) << "an unknown CA is refused";

  // The same certificate is accepted with verification off, so the refusal above came from the
  // unknown CA and not from a server that was down.
  const TLSConfig skip{.InsecureSkipVerify = true};
  auto skipping = NewCorvaneSyncClient({url}, false, false, &skip, {});
  ASSERT_TRUE(skipping);
  EXPECT_TRUE((*skipping)->Version(Background()));

  TLSConfig trusting;
  trusting.TLSAuth = syncapi::TLSAuthentication{};
  trusting.TLSAuth->CACertificate = pki.ca_cert;
  auto verified = NewCorvaneSyncClient({url}, false, false, &trusting, {});
  ASSERT_TRUE(verified);
  EXPECT_TRUE((*verified)->Version(Background()));
}

TEST(ClientCache, SharesAClientOnlyBetweenCallersWithTheSameChoices) {
  ClientCache cache;
  Authentication auth;
  auth.JWTSecret = "s";
  const auto source = NewExternalEndpoints({"http://127.0.0.1:1"}, false);
  auto first = cache.GetClient(source, auth, false);
  ASSERT_TRUE(first) << first.error().Message();
  auto again = cache.GetClient(source, auth, false);
  ASSERT_TRUE(again);
  // The pointers are compared, as it must be the very same client. The test holds on to first
  // until the end, so a later client cannot reuse its address and confuse the comparisons below.
  EXPECT_EQ(first->get(), again->get());

  auto skipping = cache.GetClient(source, auth, true);
  ASSERT_TRUE(skipping);
  EXPECT_NE(first->get(), skipping->get()) << "skip-verification is never shared";

  Authentication other = auth;
  other.Username = "root";
  auto otherCreds = cache.GetClient(source, other, false);
  ASSERT_TRUE(otherCreds);
  EXPECT_NE(first->get(), otherCreds->get());

  // The address and credentials are unchanged; the fixed flag alone must lead to a separate
  // client, since it decides whether the list may be synchronized.
  auto fixed = cache.GetClient(NewExternalEndpoints({"http://127.0.0.1:1"}, true), auth, false);
  ASSERT_TRUE(fixed);
  EXPECT_NE(first->get(), fixed->get());
}

TEST(ClientCache, FailsForASourceWithoutEndpointsOrABrokenClient) {
  ClientCache cache;
  // The cache refuses an empty source itself, whereas building a client directly from an empty
  // list succeeds and fails only on the first call.
  auto none = cache.GetClient(NewInternalEndpoints(Endpoint(std::vector<std::string>{})), {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no endpoints configured: precondition failed");
  EXPECT_TRUE(IsPreconditionFailed(none.error()));

  Authentication badCA;
  badCA.TLSAuthentication.CACertificate = "not a certificate";
  auto broken = cache.GetClient(NewInternalEndpoints({"http://127.0.0.1:1"}), badCA, false);
  ASSERT_FALSE(broken);
  // Only the wrapping added on the way up is compared; the text after it describes the certificate
  // error itself.
  EXPECT_TRUE(
      broken.error().Message().starts_with("can not create client: can not create internal corvanesync client: could "
                                           "not create tls.Config from TLSConfig: "))
      << broken.error().Message();
}

TEST(ClientCache, BuildsCredentialsInOrderUserNameJWTSecretToken) {
  // Each step adds a stronger credential and leaves the weaker ones set, so an empty field in the
  // result shows that it was passed over, not that it was missing.
  Authentication auth;
  auth.TLSAuthentication.ClientToken = "tok";
  EXPECT_EQ(createAuthenticationConfig(auth).BearerToken, "tok");
  auth.JWTSecret = "s";
  EXPECT_EQ(createAuthenticationConfig(auth).JWTSecret, "s");
  EXPECT_EQ(createAuthenticationConfig(auth).BearerToken, "");
  auth.Username = "root";
  auth.Password = "pw";
  // The JWT secret has to be cleared here: the client prefers it to a user name when it builds the
  // header, so leaving both set would reverse this order.
  const AuthenticationConfig config = createAuthenticationConfig(auth);
  EXPECT_EQ(config.UserName, "root");
  EXPECT_EQ(config.Password, "pw");
  EXPECT_EQ(config.JWTSecret, "");
}

TEST(RestClientPaths, NamesStayOneSegmentAndDotsNeverClimb) {
  // A name is escaped so that it stays a single segment: its slash becomes %2F, and its question
  // mark and hash cannot start a query or fragment. A name that is just one or two dots is escaped
  // as well, because it would otherwise be resolved as a relative step, while the dot in "a.b" is
  // kept. Empty parts vanish without leaving a double slash, and surplus slashes in literals are
  // removed, so "/_api//task/" becomes "/_api/task".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {JoinPath({Lit("/_api/task/channel"), Name("a b/c")}), "/_api/task/channel/a%20b%2Fc"},
      {JoinPath({Lit("/_api/worker"), Name("..")}), "/_api/worker/%2E%2E"},
      {JoinPath({Lit("/_api/worker"), Name(".")}), "/_api/worker/%2E"},
      {JoinPath({Lit("/_api/x"), Name("a.b~$&+:=@-_")}), "/_api/x/a.b~$&+:=@-_"},
      {JoinPath({Lit("/_api/sync"), Lit("database"), Name(""), Lit("collection"), Name("c"), Lit("shard"), Int(3)}),
       "/_api/sync/database/collection/c/shard/3"},
      {JoinPath({Lit("/_api//task/"), Lit("")}), "/_api/task"},
      {JoinPath({Lit("/_api/sync/outgoing"), Name("r?1#")}), "/_api/sync/outgoing/r%3F1%23"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvanesync::syncapi
