/*
 * Checks the client against an HTTP server on loopback whose answers each test fixes beforehand. A
 * test registers answers by request target, makes a client on that server, calls an operation and
 * compares the result, often together with the request the server recorded. A target without an
 * answer gets a 404, so a wrongly built path or query surfaces as an error. The tests of
 * background synchronisation steer time with a manual clock or use a server that hangs, and wait
 * with Eventually because the requests come from another thread. Value types are tested without a
 * server.
 */
#include "driver/v1/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"
#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "driver/v1/http/loopback_server_testing.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::LoopbackServer;
using testing::SeenRequest;

// Lets a version pass between the two drivers without conversion; a separate type in either one
// would stop the build here.
static_assert(std::is_same_v<Version, corvanedb::Version>, "both drivers share one version type");

using testutil::Eventually;

// A scripted server answering by request target ("/path?query").
class Scripted {
 public:
  // The handler can run while the test is calling On, so both take mu_. The lookup is by the exact
  // target, query included, and ignores the method.
  Scripted()
      : server_([this](const SeenRequest& req) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(req.target);
          return it != answers_.end() ? it->second : Action::Json(404, R"({"error":true,"code":404,"errorNum":0})");
        }) {}
  void On(const std::string& target, Action a) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer, so that a test can change what the server says between two
    // calls.
    answers_.insert_or_assign(target, std::move(a));
  }
  std::vector<SeenRequest> Requests() const { return server_.Requests(); }
  std::string Endpoint() const { return server_.Endpoint(); }
  // Overwrites only the connection in the given config; the rest, such as the synchronisation
  // settings, comes from the test.
  std::shared_ptr<Client> NewTestClient(ClientConfig config = {}) {
    auto conn = http::NewConnection({.Endpoints = {Endpoint()}});
    EXPECT_TRUE(conn);
    config.Connection = *conn;
    auto c = NewClient(config);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Action> answers_;
  // Must stay the last member. Its handler uses mu_ and answers_, so it has to be constructed
  // after them and destroyed, and with it stopped, before them.
  LoopbackServer server_;
};

// Checks the parts of invalid identifiers too: Collection and Key return what they can even when
// Validate reports an error.
TEST(DocumentID, ValidationAndParts) {
  struct Case {
    std::string id;
    std::string error;
    std::string collection;
    std::string key;
  };
  // The parts are unescaped, so "a%2Fb" is the key "a/b", while a bare second slash makes the
  // identifier invalid. For "a/b/c" the collection is still "a", but the key is empty because
  // there are not exactly two parts.
  const Case cases[] = {
      {"users/42", "", "users", "42"},
      {"users/a%2Fb", "", "users", "a/b"},
      {"", "DocumentID is empty", "", ""},
      {"users", "Expected 'collection/key', got 'users'", "users", ""},
      {"users/", "Key part of 'users/' is empty", "users", ""},
      {"/42", "Collection part of '/42' is empty", "", "42"},
      {"a/b/c", "Expected 'collection/key', got 'a/b/c'", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DocumentID id(c.id);
    auto st = id.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(id.Collection(), c.collection);
    EXPECT_EQ(id.Key(), c.key);
  }
  // Emptiness is the one fault that ValidateOrEmpty lets pass; "x" has no key and still fails.
  EXPECT_TRUE(DocumentID().ValidateOrEmpty());
  EXPECT_FALSE(DocumentID("x").ValidateOrEmpty());
  const DocumentMetaSlice metas{{.Key = "1", .ID = "c/1", .Rev = "r1"}, {.Key = "2", .ID = "c/2", .Rev = "r2"}};
  EXPECT_THAT(metas.Keys(), ::testing::ElementsAre("1", "2"));
  EXPECT_THAT(metas.Revs(), ::testing::ElementsAre("r1", "r2"));
  EXPECT_THAT(metas.IDs(), ::testing::ElementsAre(DocumentID("c/1"), DocumentID("c/2")));
}

TEST(VersionInfo, TextHasOneSortedLinePerDetail) {
  VersionInfo info{.Server = "corvane", .Version = "3.11.4", .License = "enterprise"};
  EXPECT_EQ(info.String(), "corvane, version 3.11.4, license enterprise");
  EXPECT_TRUE(info.IsEnterprise());
  // Given as mode, cores, arch and printed as arch, cores, mode. Strings appear without quotes,
  // other values as JSON.
  info.Details = {{"mode", "server"}, {"cores", 8}, {"arch", Json::array({1})}};
  EXPECT_EQ(info.String(), "corvane, version 3.11.4, license enterprise\narch: [1]\ncores: 8\nmode: server");
  // The parts compare as numbers: 4 is less than 10, so the result is -1, where a comparison as
  // text would put "3.11.4" after "3.11.10".
  EXPECT_EQ(info.Version.CompareTo("3.11.10"), -1);
  auto text = json::Marshal(VersionInfo{.Server = "s"});
  ASSERT_TRUE(text);
  // Empty members are left out of the JSON, so only the server name remains.
  EXPECT_EQ(*text, R"({"server":"s"})");
}

TEST(NewClient, NeedsAConnectionAndReturnsTheAuthenticationError) {
  auto none = NewClient({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArgument(none.error()));
  EXPECT_EQ(none.error().Message(), "Connection is not set");

  // Reports a type outside those the client supports, to reach the branch that refuses it.
  struct BadType final : Authentication {
    AuthenticationType Type() const override { return static_cast<AuthenticationType>(7); }
    std::string Get(std::string_view) const override { return ""; }
  };
  Scripted server;
  auto conn = http::NewConnection({.Endpoints = {server.Endpoint()}});
  ASSERT_TRUE(conn);
  // The interval is set so that a client made in spite of the error would start synchronising. The
  // empty request list below shows that the refusal came before anything was sent.
  auto c = NewClient(
      {.Connection = *conn, .Authentication = std::make_shared<BadType>(), .SynchronizeEndpointsInterval = 1s});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "Unsupported authentication type 7");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(NewClient, ASynchronisationThatCannotStartIsAnError) {
  // The endpoint is never contacted: the loop's thread does not start, so no request is made.
  auto conn = http::NewConnection({.Endpoints = {"http://127.0.0.1:1"}});
  ASSERT_TRUE(conn);
  // Makes thread starts fail while it is in scope. It comes after the connection, so that only the
  // client's own thread is affected.
  testutil::ThreadStartsFail refuse;
  auto c = NewClient({.Connection = *conn, .SynchronizeEndpointsInterval = 1s});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::HasSubstr("cannot start a thread"));
}

TEST(SynchronizeEndpoints, ReplacesTheEndpointsAndIgnoresTheNamedErrorNumbers) {
  Scripted server;
  auto client = server.NewTestClient();
  const std::string self = server.Endpoint();
  // The server lists its endpoints with the tcp scheme. The client must turn them into http ones,
  // or the comparison with `self` below would fail.
  const std::string tcp_self = "tcp://" + self.substr(std::string("http://").size());
  server.On("/_api/cluster/endpoints", Action::Json(200, R"({"endpoints":[{"endpoint":")" + tcp_self + R"("}]})"));
  ASSERT_TRUE(client->SynchronizeEndpoints(Background()));
  EXPECT_EQ(client->Connection()->Endpoints(), std::vector<std::string>{self});

  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // The error number decides, not the HTTP status. Status 500 with number 501 is ignored, while
  // status 500 with number 4 is reported. A missing number counts as ignorable too, as the row
  // with the empty object shows.
  const Case cases[] = {
      {403, R"({"error":true,"code":403,"errorNum":11,"errorMessage":"forbidden"})", true},
      {403, R"({"error":true,"code":403,"errorNum":403})", true},
      {501, R"({"error":true,"code":501,"errorNum":9})", true},
      {500, R"({"error":true,"code":500,"errorNum":501})", true},
      {503, R"({})", true},  // no error number at all
      {500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Uses the path of database "app", so the answer registered above for the plain path cannot be
    // the one that is served.
    server.On("/_db/app/_api/cluster/endpoints", Action::Json(c.status, c.body));
    auto st = client->SynchronizeEndpoints2(Background(), "app");
    EXPECT_EQ(bool(st), c.ok);
    // A synchronisation that got no list leaves the endpoints as they were, whether its error is
    // ignored or returned.
    EXPECT_EQ(client->Connection()->Endpoints(), std::vector<std::string>{self});
  }
}

TEST(SynchronizeEndpoints, BackgroundLoopRunsAtOnceThenEveryIntervalAndStopsWithTheClient) {
  Scripted server;
  // An answer that synchronisation ignores, so that each run is exactly one request and the
  // endpoint stays the same.
  server.On("/_api/cluster/endpoints", Action::Json(403, R"({"error":true,"code":403,"errorNum":11})"));
  auto hits = [&] { return server.Requests().size(); };
  // Declared before the client, since the client's loop uses it until the client is gone.
  ManualClock clock;
  auto client = server.NewTestClient({.SynchronizeEndpointsInterval = 60s, .SynchronizeEndpointsClock = &clock});
  // No time has passed yet, so this first request shows that the loop runs at once. The pending
  // timer shows that it is now waiting for the next interval.
  ASSERT_TRUE(Eventually([&] { return hits() == 1 && clock.PendingTimers() == 1; }));
  // 59 s must not trigger a run; the one second after it completes the 60 s and must.
  clock.Advance(59s);
  EXPECT_EQ(hits(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return hits() == 2 && clock.PendingTimers() == 1; }));

  client->Close();
  // A second Close must do nothing, as the destructor will call it yet again.
  client->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10min);
  EXPECT_EQ(hits(), 2u);
  // The client stays usable after Close.
  server.On("/_admin/server/id", Action::Json(200, R"({"id":"PRMR-1"})"));
  auto id = client->ServerID(Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "PRMR-1");
}

TEST(SynchronizeEndpoints, DestroyingTheClientCancelsASynchronisationInFlight) {
  // Held in an optional so that the test can destroy the server before the end of its scope.
  std::optional<LoopbackServer> hung(std::in_place, [](const SeenRequest&) { return Action::Hang(); });
  auto conn = http::NewConnection({.Endpoints = {hung->Endpoint()}});
  ASSERT_TRUE(conn);
  // Uses the real clock. With an interval of an hour, only the run made at the start falls within
  // the test.
  auto c = NewClient({.Connection = *conn, .SynchronizeEndpointsInterval = 1h});
  ASSERT_TRUE(c);
  // The request must have reached the server first. Otherwise the client might be destroyed before
  // sending it, and the test would show nothing about cancelling.
  ASSERT_TRUE(Eventually([&] { return hung->Requests().size() == 1; }));
  // The request would hang for the connection's 540 s default; dropping the
  // last reference stops the task and cancels its request. 30 s leaves a
  // busy machine ample time and is far below the request's own time-out.
  std::atomic<bool> destroyed{false};
  // Runs on its own thread so that a destructor that blocks holds up this thread and not the check
  // below. c holds the only reference, so reset destroys the client.
  std::thread destroyer([&] {
    c->reset();
    destroyed = true;
  });
  const bool inTime = Eventually([&] { return destroyed.load(); }, 30s);
  // Stopping the server ends a request that was not cancelled, so that a
  // failure ends here and not after the request's time-out.
  hung.reset();
  destroyer.join();
  EXPECT_TRUE(inTime) << "destroying the client waited for the synchronisation's request";
}

TEST(ServerRole, RoleTextsAndTheResilientSingleServer) {
  struct Case {
    std::string role;
    std::optional<Action> echo;
    ServerRole want;
    bool ok;
  };
  // Rows without an echo answer also check that no echo is sent: the server would answer it with
  // 404, and ServerRole would return that as an error.
  const Case cases[] = {
      {R"({"role":"AGENT"})", std::nullopt, "Agent", true},
      {R"({"role":"PRIMARY"})", std::nullopt, "DBServer", true},
      {R"({"role":"COORDINATOR"})", std::nullopt, "Coordinator", true},
      {R"({"role":"SINGLE","mode":"default"})", std::nullopt, "Single", true},
      {R"({"role":"SINGLE","mode":"resilient"})", Action::Json(200, "{}"), "SingleActive", true},
      {R"({"role":"SINGLE","mode":"resilient"})",
       Action::Json(503, R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not leader"})"), "SinglePassive",
       true},
      {R"({"role":"SINGLE","mode":"resilient"})", Action::Json(500, R"({"error":true,"code":500,"errorNum":4})"), "",
       false},
      {R"({"role":""})", std::nullopt, "Undefined", true},
      {R"({"role":"SOMETHING"})", std::nullopt, "Undefined", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + (c.echo ? " with echo" : ""));
    Scripted server;
    server.On("/_admin/server/role", Action::Json(200, c.role));
    if (c.echo) server.On("/_admin/echo", *c.echo);
    auto client = server.NewTestClient();
    auto role = client->ServerRole(Background());
    ASSERT_EQ(bool(role), c.ok);
    if (role) {
      EXPECT_EQ(*role, c.want);
    }
    if (c.echo) {
      // The echo must be the last request, and its body is a JSON string, quotes included.
      EXPECT_EQ(server.Requests().back().body, R"("echo")");
    }
  }
}

TEST(Cluster, ASingleServerIsRefusedWithPreconditionFailed) {
  Scripted server;
  // A reply without a mode still counts as a plain single server.
  server.On("/_admin/server/role", Action::Json(200, R"({"role":"SINGLE"})"));
  auto client = server.NewTestClient();
  auto cluster = client->Cluster(Background());
  ASSERT_FALSE(cluster);
  // The server answered 200, so this code comes from the client's own check of the role.
  EXPECT_TRUE(IsCorvaneErrorWithCode(cluster.error(), 412));
  EXPECT_EQ(cluster.error().Message(), "Cluster expected, found SINGLE server");

  // The same client now succeeds, so the role is asked for on each call and not remembered.
  server.On("/_admin/server/role", Action::Json(200, R"({"role":"COORDINATOR"})"));
  auto ok = client->Cluster(Background());
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Connection(), client->Connection());
  // The objects that send nothing.
  const size_t before = server.Requests().size();
  EXPECT_EQ(client->AsyncJob()->Connection(), client->Connection());
  EXPECT_EQ(client->Backup()->Connection(), client->Connection());
  EXPECT_EQ(client->Vixel()->client(), client);
  EXPECT_EQ(client->Replication()->client(), client);
  // An unchanged count proves that creating the four objects contacted nobody.
  EXPECT_EQ(server.Requests().size(), before);
}

// A caller can show what the server said when it refused: the answer's body
// travels with the error, which stays the server's error record.
TEST(ServerAdministration, RefusedMetricsKeepTheAnswersBodyWithTheError) {
  Scripted server;
  const std::string refusal = R"({"error":true,"code":503,"errorNum":503,"errorMessage":"not ready"})";
  server.On("/_admin/metrics/v2", Action::Json(503, refusal));
  // A refusal that is not JSON. The message then has to be made from the status, but the body is
  // kept all the same.
  server.On("/_admin/metrics/v2?serverId=PRMR-2", Action::Reply(500, "text/plain", "overloaded\n"));
  auto client = server.NewTestClient();

  auto all = client->Metrics(Background());
  ASSERT_FALSE(all);
  // Both views come from one error: the server's record and, beside it, the payload with the raw
  // body.
  ASSERT_NE(AsCorvaneError(all.error()), nullptr);
  EXPECT_EQ(AsCorvaneError(all.error())->ErrorMessage, "not ready");
  ASSERT_NE(errors::As<CorvaneErrorPayload>(all.error()), nullptr);
  EXPECT_EQ(errors::As<CorvaneErrorPayload>(all.error())->body(), refusal);

  auto single = client->MetricsForSingleServer(Background(), "PRMR-2");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "Unexpected status code 500");
  ASSERT_NE(errors::As<CorvaneErrorPayload>(single.error()), nullptr);
  EXPECT_EQ(errors::As<CorvaneErrorPayload>(single.error())->body(), "overloaded\n");
}

TEST(ServerAdministration, QueryParametersAndRawMetrics) {
  Scripted server;
  const std::string text = "# TYPE x counter\nx 1\n";
  server.On("/_admin/metrics/v2", Action::Reply(200, "text/plain; version=0.0.4", text));
  server.On("/_admin/metrics/v2?serverId=PRMR-2", Action::Reply(200, "text/plain", "y 2\n"));
  server.On("/_admin/shutdown", Action::Json(200, "{}"));
  // The query is part of the target, so this entry answers only if both parameters have these
  // names, values and order. Anything else would get the 404.
  server.On("/_admin/shutdown?remove_from_cluster=1&soft=true", Action::Json(200, "{}"));
  server.On("/_admin/log/level", Action::Json(200, R"({"general":"INFO","agency":"DEBUG"})"));
  server.On("/_admin/log/level?serverId=PRMR-2", Action::Json(200, R"({"general":"WARN"})"));
  auto client = server.NewTestClient();

  auto metrics = client->Metrics(Background());
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_EQ(*metrics, text);
  auto single = client->MetricsForSingleServer(Background(), "PRMR-2");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, "y 2\n");
  // An empty server id must send no parameter at all, and so it hits the same target as Metrics.
  ASSERT_TRUE(client->MetricsForSingleServer(Background(), ""));
  EXPECT_EQ(server.Requests().back().target, "/_admin/metrics/v2");

  ASSERT_TRUE(client->ShutdownV2(Background(), false, false));
  EXPECT_EQ(server.Requests().back().target, "/_admin/shutdown");
  EXPECT_EQ(server.Requests().back().method, "DELETE");
  ASSERT_TRUE(client->ShutdownV2(Background(), true, true));

  // Options that are present but empty must act like no options: the request goes to the target
  // without a query.
  const LogLevelsGetOptions empty;
  auto levels = client->GetLogLevels(Background(), &empty);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->at("agency"), "DEBUG");
  // The other server's answer has a single topic, so the comparison also shows that nothing of the
  // first reply is mixed in.
  const LogLevelsGetOptions one{.ServerID = "PRMR-2"};
  levels = client->GetLogLevels(Background(), &one);
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, (LogLevels{{"general", "WARN"}}));
}

TEST(Databases, ExistenceListingAndCreation) {
  Scripted server;
  server.On("/_db/missing/_api/database/current",
            Action::Json(404, R"({"error":true,"code":404,"errorNum":1228,"errorMessage":"database not found"})"));
  // A 401 must come back as an error. Reported as false, it would tell the caller that a locked
  // database does not exist.
  server.On("/_db/locked/_api/database/current", Action::Json(401, R"({"error":true,"code":401,"errorNum":11})"));
  server.On("/_db/a%20b/_api/database/current", Action::Json(200, R"({"result":{"name":"a b"}})"));
  // Answers the creation, which expects 201. Listing uses the same target but expects 200, which
  // is why the answer is replaced further down.
  server.On("/_db/_system/_api/database", Action::Json(201, R"({"result":true})"));
  auto client = server.NewTestClient();

  auto exists = client->DatabaseExists(Background(), "missing");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(client->DatabaseExists(Background(), "locked"));
  auto db = client->Database(Background(), "a b");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Name(), "a b");
  // The name is kept as given, and only the path is escaped. relPath belongs to the concrete
  // class, hence the cast.
  EXPECT_EQ(std::dynamic_pointer_cast<database>(*db)->relPath(), "_db/a%20b");

  // Null options still send the "options" object, but empty.
  ASSERT_TRUE(client->CreateDatabase(Background(), "new", nullptr));
  EXPECT_EQ(server.Requests().back().body, R"({"options":{},"name":"new"})");
  const CreateDatabaseOptions options{.Users = {{.UserName = "u", .Password = "p"}},
                                      .Options = {.ReplicationFactor = 2, .Sharding = "single"}};
  ASSERT_TRUE(client->CreateDatabase(Background(), "new", &options));
  // Compares the text and so fixes the order as well: the members of the options first, the name
  // last. Settings that were not given do not appear.
  EXPECT_EQ(
      server.Requests().back().body,
      R"({"users":[{"user":"u","passwd":"p"}],"options":{"replicationFactor":2,"sharding":"single"},"name":"new"})");

  // The first name is good and the second is empty; the call must fail as a whole and not return
  // the one database.
  server.On("/_db/_system/_api/database", Action::Json(200, R"({"result":["_system",""]})"));
  auto list = client->Databases(Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "name is empty");

  // newDatabase makes these checks itself, without a request, for the name as well as the
  // connection.
  EXPECT_FALSE(newDatabase("", client->Connection()));
  EXPECT_EQ(newDatabase("x", nullptr).error().Message(), "conn is nil");
}

TEST(Users, GrantPathsBodiesAndExtra) {
  Scripted server;
  server.On("/_api/user", Action::Json(201, R"({"user":"bob","active":true})"));
  // "%2A" is the escaped "*", the target used when no database is given; it holds the user's
  // default grant.
  server.On("/_api/user/bob/database/%2A", Action::Json(200, R"({"result":"ro"})"));
  server.On("/_api/user/bob/database/_system?configured=true", Action::Json(200, R"({"result":"rw"})"));
  // Database and collection are escaped as separate segments, so the slash between them stays a
  // real one.
  server.On("/_api/user/bob/database/my%20db/my%20col", Action::Json(200, R"({"result":"rw"})"));
  auto client = server.NewTestClient();

  // Only what was set is sent: the body checked below has neither an active flag nor extra data.
  const UserOptions password_only{.Password = "pw"};
  auto user = client->CreateUser(Background(), "bob", &password_only);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(server.Requests().back().body, R"({"passwd":"pw","user":"bob"})");
  EXPECT_EQ((*user)->Name(), "bob");
  // This comes from the server's reply, as the request did not mention it.
  EXPECT_TRUE((*user)->IsActive());

  // The user has no extra data, so Extra succeeds and leaves its argument untouched; a caller can
  // therefore preset a default.
  Json extra = "unchanged";
  ASSERT_TRUE((*user)->Extra(extra));
  EXPECT_EQ(extra, "unchanged");

  auto default_grant = (*user)->GetDatabaseAccess(Background(), nullptr);
  ASSERT_TRUE(default_grant);
  EXPECT_EQ(*default_grant, "ro");

  // Made directly and not through the client, so no request is needed and no answer has to be
  // scripted.
  auto system = newDatabase("_system", client->Connection());
  ASSERT_TRUE(system);
  // WithConfigured is what adds "configured=true". Without it the target would have no answer here
  // and the call would fail.
  auto configured = (*user)->GetDatabaseAccess(WithConfigured(Background()), system->get());
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "rw");

  auto mydb = newDatabase("my db", client->Connection());
  ASSERT_TRUE(mydb);
  // The collection knows its database, which is where the "my%20db" segment of the path comes
  // from.
  auto col = newCollection("my col", *mydb);
  ASSERT_TRUE(col);
  ASSERT_TRUE((*user)->SetCollectionAccess(Background(), col->get(), GrantReadWrite));
  EXPECT_EQ(server.Requests().back().method, "PUT");
  EXPECT_EQ(server.Requests().back().body, R"({"grant":"rw"})");

  // A target that is neither a database nor a collection. It compiles because the parameter is the
  // common base, so the check has to happen at run time.
  struct Other final : AccessTarget {
    std::string Name() const override { return "other"; }
  } other;
  const size_t before = server.Requests().size();
  auto refused = (*user)->SetCollectionAccess(Background(), &other, GrantNone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Need Collection or Database or nil");
  // The refusal is made before anything is sent.
  EXPECT_EQ(server.Requests().size(), before);
}

}  // namespace
}  // namespace corvanesync::driver
