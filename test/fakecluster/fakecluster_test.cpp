/*
 * Exercises the simulated cluster from outside, mostly by sending HTTP requests to its loopback
 * ports and comparing status, body and journal. The fixture starts a fresh cluster for each of its
 * tests, so faults, rotated secrets and journal counts do not carry over. Token lifetimes follow a
 * manual clock that a test moves by hand, while hangs and delays are measured in real time. The
 * last two tests stand apart from the fixture: one needs its own mix of server roles, the other
 * drives a Journal directly without a cluster.
 */
#include "fakecluster/fakecluster.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/jwt/jwt.h"
#include "base/os/test_util.h"
#include "fakecluster/reply.h"
#include "fakecluster/routes.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using testing::Basic;
using testing::Client;
using testing::Eventually;

// Starts a cluster with the default server counts, a known JWT secret and one ordinary user,
// alice, who has read-only access to "_system".
class FakeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions opts;
    opts.jwt_secret = "first-secret";
    // The cluster takes the clock by pointer, so clock_ must outlive it.
    opts.clock = &clock_;
    opts.users.push_back(
        UserSpec{.name = "alice", .password = "wonder", .active = true, .grants = {{"_system", "ro"}}});
    cluster_ = Cluster::Start(opts).value();
  }
  // Asks the cluster for its URLs on every call. The index is not checked, so i must be below the
  // number of coordinators.
  std::string Url(size_t i, std::string_view path) { return cluster_->endpoints()[i] + std::string(path); }
  // Signs with the secret active at the time of the call; after a rotation it returns a different
  // token than before.
  std::string Token() { return cluster_->AuthorizationHeader(); }

  // Declared before cluster_ so that it is destroyed after it: members are destroyed in reverse
  // order, and servers may still read the clock while they shut down.
  ManualClock clock_;
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

TEST_F(FakeClusterTest, ServesEveryCoordinatorOnItsOwnPortWithSharedIdentityEndpoints) {
  ASSERT_EQ(cluster_->endpoints().size(), 3u);
  ASSERT_EQ(cluster_->agents().size(), 3u);
  // Coordinator 1 is asked, yet the answer must list all three in index order, which shows that
  // the listing comes from shared state and not from the server that replies.
  auto eps = client_.Send("GET", Url(1, "/_api/cluster/endpoints"), Token()).value();
  ASSERT_EQ(eps.status, 200);
  auto list = eps.json()["endpoints"];
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["endpoint"], "tcp://127.0.0.1:" + std::to_string(cluster_->coordinator(i).port()));
  }
  auto version = client_.Send("GET", Url(0, "/_api/version"), Token()).value();
  EXPECT_EQ(version.json(), nlohmann::json::parse(R"({"server":"corvane","version":"3.11.4","license":"enterprise"})"));
  auto role = client_.Send("GET", Url(2, "/_admin/server/role"), Token()).value();
  EXPECT_EQ(role.json()["role"], "COORDINATOR");
  auto agent_role = client_.Send("GET", cluster_->agents()[1] + "/_admin/server/role", Token()).value();
  EXPECT_EQ(agent_role.json()["role"], "AGENT");
  // The database prefix has to be taken off before routing, or this path would match no route. The
  // ID is the answering server's own, so it is compared with coordinator 2.
  auto id = client_.Send("GET", Url(2, "/_db/_system/_admin/server/id"), Token()).value();
  EXPECT_EQ(id.json()["id"], cluster_->coordinator(2).server_id());
  // The body goes out on a GET, and the echo must return it unparsed, with its quotes.
  auto echo = client_.Send("GET", Url(0, "/_admin/echo"), Token(), "\"echo\"").value();
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.json()["requestBody"], "\"echo\"");
}

// By default nlohmann::json throws when it serializes a string that is not valid UTF-8, and 0xff
// can never occur in UTF-8. The test asks only that requestBody is some string, not which one, and
// the second request shows that the server still answers.
TEST_F(FakeClusterTest, EchoOfABodyThatIsNotUtf8AnswersInsteadOfCrashing) {
  auto echo = client_.Send("POST", Url(0, "/_admin/echo"), Token(), std::string("a\xff\xfe", 3)).value();
  EXPECT_EQ(echo.status, 200);
  EXPECT_TRUE(echo.json()["requestBody"].is_string());
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
}

// The two 404s differ in errorNum: 1228 for an unknown database, the plain status 404 for an
// unknown path. The database check comes before routing, so the first answer is 1228 even though
// /_api/version exists.
TEST_F(FakeClusterTest, AnswersUnknownDatabasesAndPathsWithTheErrorEnvelope) {
  auto db = client_.Send("GET", Url(0, "/_db/nope/_api/version"), Token()).value();
  EXPECT_EQ(db.status, 404);
  EXPECT_EQ(db.json(),
            nlohmann::json::parse(R"({"error":true,"code":404,"errorNum":1228,"errorMessage":"database not found"})"));
  auto path = client_.Send("GET", Url(0, "/_api/nothing"), Token()).value();
  EXPECT_EQ(path.status, 404);
  EXPECT_EQ(path.json()["errorNum"], 404);
  // "application/json" is 16 characters; comparing just those leaves room for a charset parameter.
  EXPECT_EQ(path.header.Get("Content-Type").substr(0, 16), "application/json");
}

// A route that throws is answered once: with the error envelope when it
// had not answered yet, with its own answer alone when it had.
TEST_F(FakeClusterTest, ARouteThatThrowsIsAnsweredOnce) {
  auto& c0 = cluster_->coordinator(0);
  // Routes change only while no request is served.
  c0.StopListening();
  Route(c0.router(), "GET", "/_api/throws",
        [](const Context&, const httpserver::Request&, httpserver::ResponseWriter&, const httpserver::Params&) {
          throw std::runtime_error("out of order");
        });
  Route(c0.router(), "GET", "/_api/answers-then-throws",
        [](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w, const httpserver::Params&) {
          // The answer is written before the next statement throws: reading the number 5 as a
          // string is a type error in nlohmann::json.
          WriteRecord(w, 200, OkEnvelope{});
          (void)nlohmann::json(5).get<std::string>();
        });
  // Listening on the old port again keeps the endpoint's address unchanged across the stop.
  ASSERT_TRUE(c0.Listen(c0.port()));

  auto thrown = client_.Send("GET", Url(0, "/_api/throws"), Token()).value();
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(
      thrown.json(),
      nlohmann::json::parse(R"({"error":true,"code":500,"errorNum":0,"errorMessage":"internal error: out of order"})"));
  auto answered = client_.Send("GET", Url(0, "/_api/answers-then-throws"), Token()).value();
  EXPECT_EQ(answered.status, 200);
  // Comparing the whole body shows that no error envelope was appended after the route's own
  // answer.
  EXPECT_EQ(answered.body, R"({"error":false,"code":200})");
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
}

TEST_F(FakeClusterTest, AuthenticatesAsARealServerDoes) {
  // Well formed and unexpired, so the signature is the one thing that can get it refused.
  std::string wrong = "bearer " + cluster_->TokenFor("other-secret");
  // Signed with the right secret but expired 10 seconds ago on the cluster's manual clock, so only
  // the expiry check can refuse it. The time must come from clock_, since the system clock may
  // differ from it.
  std::string expired =
      "bearer " +
      jwt::SignToken(
          fmt::format(R"({{"iss":"corvanedb","exp":{}}})",
                      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() - 10),
          "first-secret")
          .value();
  // Each row is one Authorization header and the status it must get. The "unsigned" row cuts the
  // token at its last dot and puts the dot back: h.p.s becomes h.p. with an empty signature. The
  // upper-case row replaces only the scheme word, 7 characters with its space. root is accepted
  // with an empty password although SetUp lists only alice.
  struct Case {
    std::string name, authorization;
    int status;
  } cases[] = {
      {"none", "", 401},
      {"cluster JWT", Token(), 200},
      {"JWT in upper case", "BEARER " + Token().substr(7), 200},
      {"wrong secret", wrong, 401},
      {"expired", expired, 401},
      {"unsigned", "bearer " + Token().substr(7, Token().rfind('.') - 7) + ".", 401},
      {"basic root", Basic("root", ""), 200},
      {"basic user", Basic("alice", "wonder"), 200},
      {"basic wrong password", Basic("alice", "wander"), 401},
      {"basic unknown user", Basic("bob", ""), 401},
      {"garbage", "Negotiate abc", 401},
  };
  for (const auto& c : cases) {
    auto r = client_.Send("GET", Url(0, "/_api/version"), c.authorization).value();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.json()["code"], 401) << c.name;
    }
  }
}

// The login itself carries no Authorization header, because paths under /_open/ are not
// authenticated.
TEST_F(FakeClusterTest, IssuesTokensThatExpireOnTheClusterClock) {
  auto bad = client_.Send("POST", Url(0, "/_open/auth"), "", R"({"username":"alice","password":"no"})").value();
  EXPECT_EQ(bad.status, 401);
  auto login = client_.Send("POST", Url(0, "/_open/auth"), "", R"({"username":"alice","password":"wonder"})").value();
  ASSERT_EQ(login.status, 200);
  std::string token = "bearer " + login.json()["jwt"].get<std::string>();
  // The token came from coordinator 0 and is used on coordinator 1: all servers check against the
  // same shared secrets and clock.
  auto echo = client_.Send("GET", Url(1, "/_admin/echo"), token).value();
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.json()["user"], "alice");
  // Moves the manual clock without waiting. The step has to be longer than the default token_ttl,
  // or the token would still be accepted.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(client_.Send("GET", Url(1, "/_admin/echo"), token).value().status, 401);
}

TEST_F(FakeClusterTest, RotatedSecretTakesEffectAtOnceAndKeepsPassiveSecrets) {
  std::string old_token = Token();
  // No passive secrets are given, so tokens signed with the first secret are refused from the next
  // request on.
  ASSERT_TRUE(cluster_->SetJwtSecret("second-secret"));
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), old_token).value().status, 401);
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
  // The former active secret is now passive: it still verifies tokens, while Token() signs with
  // the third.
  ASSERT_TRUE(cluster_->SetJwtSecret("third-secret", {"second-secret"}));
  EXPECT_EQ(
      client_.Send("GET", Url(0, "/_api/version"), "bearer " + cluster_->TokenFor("second-secret")).value().status,
      200);
  // An empty active secret is refused with an error.
  EXPECT_FALSE(cluster_->SetJwtSecret(""));
}

TEST_F(FakeClusterTest, ScriptedAnswersReplaceTheNextRequestsOnly) {
  auto& c0 = cluster_->coordinator(0);
  // The first fault matches any path but only twice; the second matches one path and has no count,
  // so it lasts until the faults are cleared.
  c0.InjectFault(Fault::Respond(502, "<html>bad gateway</html>", "text/html").Times(2));
  c0.InjectFault(Fault::NotLeader().OnPath("/_admin/server/role"));
  for (int i = 0; i < 2; ++i) {
    auto r = client_.Send("GET", Url(0, "/_api/version"), Token()).value();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "<html>bad gateway</html>");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html");
  }
  // The third request finds the first fault used up, and the second does not match its path, so
  // the route answers normally.
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
  auto nl = client_.Send("GET", Url(0, "/_admin/server/role"), Token()).value();
  EXPECT_EQ(nl.status, 503);
  EXPECT_EQ(nl.json()["errorNum"], 1496);
  // Faults belong to one endpoint: coordinator 1 answers the same path as usual.
  EXPECT_EQ(client_.Send("GET", Url(1, "/_admin/server/role"), Token()).value().status, 200);
  ASSERT_TRUE(c0.ClearFaults());
  EXPECT_EQ(client_.Send("GET", Url(0, "/_admin/server/role"), Token()).value().status, 200);
}

TEST_F(FakeClusterTest, RefusedEndpointListensAgainOnTheSamePortWhenCleared) {
  auto& c1 = cluster_->coordinator(1);
  int port = c1.port();
  // The listener closes within this call, so the next connection is already refused and no wait is
  // needed.
  c1.InjectFault(Fault::Refuse());
  auto refused = client_.Send("GET", Url(1, "/_api/version"), Token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::IsConnectionRefused(refused.error())) << refused.error().Message();
  // The port stays held meanwhile: no other socket can take it.
  os::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = os::testing::LoopbackListener::Loopback(port);
  // This socket does not set SO_REUSEADDR, so it cannot share the port with the socket the
  // endpoint keeps bound while its listener is closed.
  EXPECT_NE(::bind(other.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
  ASSERT_TRUE(c1.ClearFaults());
  // Clients that remembered the URL must reach the endpoint again, so the port may not change.
  EXPECT_EQ(c1.port(), port);
  EXPECT_EQ(client_.Send("GET", Url(1, "/_api/version"), Token()).value().status, 200);
}

TEST_F(FakeClusterTest, ClosedConnectionGivesNoAnswer) {
  // Limited to one request. A client that silently retried would use up the fault and get an
  // answer, and the check for failure below would catch that.
  cluster_->coordinator(2).InjectFault(Fault::Close().Times(1));
  auto r = client_.Send("GET", Url(2, "/_api/version"), Token());
  EXPECT_FALSE(r);
  EXPECT_EQ(client_.Send("GET", Url(2, "/_api/version"), Token()).value().status, 200);
}

TEST_F(FakeClusterTest, HangingRequestWaitsUntilReleasedAndDelayedOneUntilItsTime) {
  auto& c0 = cluster_->coordinator(0);
  c0.InjectFault(Fault::Hang().Times(1));
  // The client gives up after 200 ms while the server still holds the request. The timeout may
  // surface as either of two error kinds, so both are accepted below.
  auto timed_out = client_.Send("GET", Url(0, "/_api/version"), Token(), "", std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::IsTimeout(timed_out.error()) || errors::IsContextDeadlineExpired(timed_out.error()))
      << timed_out.error().Message();

  c0.InjectFault(Fault::Hang());
  // Starts as a failure so that the assertion after the join cannot pass unless the thread stored
  // a real reply.
  Result<testing::Reply> released = Fail(errors::New("not sent"));
  std::jthread t([&] { released = client_.Send("GET", Url(0, "/_api/version"), Token()); });
  // A request is journaled before its fault acts, so the count shows that it has arrived. It must
  // reach 2, not 1, because the request that timed out above was counted too. Clearing earlier
  // could remove the fault before the request met it.
  ASSERT_TRUE(Eventually([&] { return cluster_->journal().Hits("coordinator-0") == 2; }));
  ASSERT_TRUE(c0.ClearFaults());
  // The thread writes released, so it must be joined before the value is read.
  t.join();
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(released->status, 200);

  c0.InjectFault(Fault::Delay(std::chrono::milliseconds(100)).Times(1));
  // Taken before sending, on the steady clock: the delay passes in real time, and clock_ does not
  // move here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.Send("GET", Url(0, "/_api/version"), Token()).value().status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(FakeClusterTest, JournalRecordsEveryRequestWithItsParts) {
  // The PUT below is answered by this fault and the GET after it carries no credentials, yet both
  // must be journaled, since recording comes before faults and authentication.
  cluster_->coordinator(1).InjectFault(Fault::Respond(500, "").Times(1));
  (void)client_.Send("PUT", Url(1, "/_db/_system/_admin/echo?x=1&y=a%20b"), Token(), R"({"k":1})").value();
  (void)client_.Send("GET", Url(1, "/_api/version"), "").value();
  (void)client_.Send("GET", Url(2, "/_api/version"), Token()).value();
  EXPECT_EQ(cluster_->journal().Hits("coordinator-1"), 2u);
  EXPECT_EQ(cluster_->journal().Hits("coordinator-2"), 1u);
  EXPECT_EQ(cluster_->journal().Hits("coordinator-0"), 0u);
  auto entries = cluster_->journal().EntriesFor("coordinator-1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].method, "PUT");
  // The path is kept as sent, with its database prefix, and the query stays undecoded: a%20b is
  // not turned into a space.
  EXPECT_EQ(entries[0].path, "/_db/_system/_admin/echo");
  EXPECT_EQ(entries[0].query, "x=1&y=a%20b");
  EXPECT_EQ(entries[0].body, R"({"k":1})");
  // Token() signs anew here, so this relies on the same secret giving the same token each time.
  EXPECT_EQ(entries[0].header.Get("Authorization"), Token());
  EXPECT_EQ(entries[0].url, cluster_->endpoints()[1]);
  EXPECT_LT(entries[0].seq, entries[1].seq);
  // Clear resets the counters as well as the stored entries.
  cluster_->journal().Clear();
  EXPECT_EQ(cluster_->journal().TotalHits(), 0u);
}

// Starts its own cluster because the fixture does not ask for DB servers. Two are made so that
// index 1 can be tested, which shows that the index reaches the name and is not always 0.
TEST(FakeClusterRoles, EachServerTakesItsNameIdRoleAndRoutesFromTheRoleTable) {
  ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = 2;
  auto cluster = Cluster::Start(opts).value();
  Client client;
  const std::string token = cluster->AuthorizationHeader();
  struct Case {
    Role role;
    size_t index;
    std::string name, id_prefix, server_role;
  } cases[] = {
      {Role::kCoordinator, 0, "coordinator-0", "CRDN-", "COORDINATOR"},
      {Role::kAgent, 0, "agent-0", "AGNT-", "AGENT"},
      {Role::kDBServer, 1, "dbserver-1", "PRMR-", "PRIMARY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint& server = cluster->server(c.role, c.index);
    EXPECT_EQ(server.name(), c.name);
    // Compares addresses: Find must return the very endpoint that server() gives, not an equal
    // one.
    EXPECT_EQ(cluster->Find(c.name), &server);
    EXPECT_TRUE(server.server_id().starts_with(c.id_prefix)) << server.server_id();
    auto role = client.Send("GET", server.url() + "/_admin/server/role", token).value();
    EXPECT_EQ(role.json()["role"], c.server_role);
    auto id = client.Send("GET", server.url() + "/_admin/server/id", token).value();
    ASSERT_EQ(id.status, 200) << id.body;
    EXPECT_EQ(id.json()["id"], server.server_id());
    // A coordinator's metrics of that server carry its role.
    auto metrics =
        client.Send("GET", cluster->endpoints()[0] + "/_admin/metrics/v2?serverId=" + server.server_id(), token)
            .value();
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("role=\"" + c.server_role + "\""), std::string::npos) << metrics.body;
  }
  EXPECT_EQ(cluster->urls(Role::kDBServer).size(), 2u);
  // One coordinator, one agent and two DB servers make four.
  EXPECT_EQ(cluster->all_endpoints().size(), 4u);
  auto described = nlohmann::json::parse(cluster->DescribeJson());
  EXPECT_EQ(described["dbservers"].size(), 2u);
  EXPECT_EQ(described["agents"][0]["id"], cluster->agent(0).server_id());
}

// Five requests go into a journal that holds three: /0, /2 and /4 for "a", /1 and /3 for "b", the
// last one a PUT. Entries keeps /2 to /4, but the counts still include the dropped ones, so "a"
// has 3 hits and "b" has 2 GETs. Sequence numbers start at 1 and are not reused, so the last is 5.
TEST(Journal, KeepsTheLastRequestsAndCountsEveryOne) {
  Journal journal(3);
  for (int i = 0; i < 5; ++i) {
    journal.Record(JournalEntry{
        .endpoint = i % 2 == 0 ? "a" : "b", .method = i < 4 ? "GET" : "PUT", .path = "/" + std::to_string(i)});
  }
  auto entries = journal.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/2");
  EXPECT_EQ(entries[2].path, "/4");
  EXPECT_EQ(entries[2].seq, 5u);
  EXPECT_EQ(journal.TotalHits(), 5u);
  EXPECT_EQ(journal.Hits("a"), 3u);
  EXPECT_EQ(journal.Hits("a", "PUT"), 1u);
  EXPECT_EQ(journal.Hits("b", "GET"), 2u);

  // With capacity 0 no entry is stored, but requests are still counted.
  Journal counts_only(0);
  counts_only.Record(JournalEntry{.endpoint = "a", .method = "GET"});
  EXPECT_TRUE(counts_only.Entries().empty());
  EXPECT_EQ(counts_only.Hits("a"), 1u);
}

}  // namespace
}  // namespace corvanesync::fakecluster
