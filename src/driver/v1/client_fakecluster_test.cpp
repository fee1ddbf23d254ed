// The client against the simulated cluster over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime/eventually.h"
#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;

// Gives each test a freshly started cluster. Clients made here start with one coordinator, so that
// a test can tell what synchronisation has added.
class ClientOnFakeCluster : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use cluster_
  // without checking it for null.
  void SetUp() override {
    auto started = fakecluster::Cluster::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
  }

  // A client of coordinator 0 alone, authenticated as the superuser.
  std::shared_ptr<Client> NewCoordinatorClient(ClientConfig config = {}) {
    // One endpoint on purpose: the synchronisation tests need the others to be unknown at first.
    // The checks in this function are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    auto conn = http::NewConnection({.Endpoints = {cluster_->endpoints()[0]}});
    EXPECT_TRUE(conn);
    config.Connection = *conn;
    config.Authentication = RawAuthentication(cluster_->AuthorizationHeader());
    auto c = NewClient(config);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // Counts synchronisation requests in the journal of the whole cluster, whichever coordinator
  // took them. The path has no database prefix, so only synchronisations without a database name
  // are counted.
  size_t EndpointRequests() {
    return cluster_->journal()
        .Entries([](const fakecluster::JournalEntry& e) { return e.path == "/_api/cluster/endpoints"; })
        .size();
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
};

TEST_F(ClientOnFakeCluster, SynchronisationLearnsEveryCoordinatorAndAuthenticatesToIt) {
  auto client = NewCoordinatorClient();
  ASSERT_EQ(client->Connection()->Endpoints().size(), 1u);
  ASSERT_TRUE(client->SynchronizeEndpoints(Background()));
  auto endpoints = client->Connection()->Endpoints();
  auto want = cluster_->endpoints();
  // The order of the learnt endpoints is not part of what is tested, so both lists are sorted
  // before they are compared.
  std::ranges::sort(endpoints);
  std::ranges::sort(want);
  EXPECT_EQ(endpoints, want);

  // The coordinators learnt receive the client's credentials.
  cluster_->journal().Clear();
  // WithEndpoint directs each request to one coordinator. As the journal was emptied just before,
  // it must now hold one entry per coordinator, and the synchronisation request is not among them.
  for (const auto& url : want) ASSERT_TRUE(client->Version(WithEndpoint(Background(), url))) << url;
  const auto entries = cluster_->journal().Entries();
  ASSERT_EQ(entries.size(), want.size());
  for (const auto& e : entries) EXPECT_EQ(e.header.Get("Authorization"), cluster_->AuthorizationHeader()) << e.url;
}

TEST_F(ClientOnFakeCluster, SynchronisationLoopStopsWhenTheClientIsClosed) {
  // Declared before the client, so it is destroyed after it; the client's loop keeps using a
  // pointer to this clock.
  ManualClock clock;
  auto client = NewCoordinatorClient({.SynchronizeEndpointsInterval = 60s, .SynchronizeEndpointsClock = &clock});
  // Waits for the timer as well as the request. Advancing the clock after the request but before
  // the loop has set its next timer would move time past nothing, and the second run would not
  // come.
  ASSERT_TRUE(Eventually([&] { return EndpointRequests() == 1 && clock.PendingTimers() == 1; }));
  // The first run has replaced the single starting endpoint with all three coordinators of the
  // cluster.
  EXPECT_EQ(client->Connection()->Endpoints().size(), 3u);
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return EndpointRequests() == 2 && clock.PendingTimers() == 1; }));

  client->Close();
  // An hour would be sixty more runs at this interval, so an unchanged count shows that the loop
  // has really stopped.
  clock.Advance(1h);
  EXPECT_EQ(EndpointRequests(), 2u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ClientOnFakeCluster, ServerInformation) {
  auto client = NewCoordinatorClient();
  // The request for details travels in the context, not as an argument; the check on Details below
  // depends on it.
  auto version = client->Version(WithValue(Background(), keyDetails, true));
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->Server, "corvane");
  EXPECT_EQ(version->Version.Major(), 3);
  EXPECT_TRUE(version->IsEnterprise());
  EXPECT_FALSE(version->Details.empty());

  auto role = client->ServerRole(Background());
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, ServerRoleCoordinator);
  auto id = client->ServerID(Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, cluster_->coordinator(0).server_id());
  // Cluster succeeds here because coordinator 0 reports the coordinator role.
  EXPECT_TRUE(client->Cluster(Background()));
}

// One sequence in which later steps need the earlier ones: the grant needs both database and user,
// and the revocation needs the grant. The space in "sales db" puts path escaping to the test as
// well.
TEST_F(ClientOnFakeCluster, DatabasesUsersAndGrantsRoundTrip) {
  auto client = NewCoordinatorClient();
  const Context ctx = Background();

  auto exists = client->DatabaseExists(ctx, "sales db");
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  const CreateDatabaseOptions options{.Options = {.ReplicationFactor = 2}};
  auto created = client->CreateDatabase(ctx, "sales db", &options);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)->Name(), "sales db");
  exists = client->DatabaseExists(ctx, "sales db");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto all = client->Databases(ctx);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& db : *all) names.push_back(db->Name());
  // Contains and not an exact list, because the cluster has databases of its own, such as
  // "_system".
  EXPECT_THAT(names, ::testing::Contains("sales db"));
  EXPECT_THAT(names, ::testing::Contains("_system"));

  EXPECT_FALSE(*client->UserExists(ctx, "bob"));
  const UserOptions user_options{.Password = "pw", .Active = true, .Extra = Json{{"team", "sync"}}};
  auto bob = client->CreateUser(ctx, "bob", &user_options);
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_TRUE(*client->UserExists(ctx, "bob"));
  // Read again from the server, so that the active flag and the extra data are checked as stored
  // and not as returned by the creation.
  auto fetched = client->User(ctx, "bob");
  ASSERT_TRUE(fetched);
  EXPECT_TRUE((*fetched)->IsActive());
  Json extra;
  ASSERT_TRUE((*fetched)->Extra(extra));
  EXPECT_EQ(extra, (Json{{"team", "sync"}}));

  ASSERT_TRUE((*bob)->GrantReadWriteAccess(ctx, created->get()));
  auto grant = (*bob)->GetDatabaseAccess(ctx, created->get());
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(*grant, GrantReadWrite);
  auto reachable = (*bob)->AccessibleDatabases(ctx);
  ASSERT_TRUE(reachable);
  // Emptied first, or the "sales db" left from the earlier listing would satisfy the check below.
  names.clear();
  for (const auto& db : *reachable) names.push_back(db->Name());
  EXPECT_THAT(names, ::testing::Contains("sales db"));

  ASSERT_TRUE((*bob)->RevokeAccess(ctx, created->get()));
  grant = (*bob)->GetDatabaseAccess(ctx, created->get());
  ASSERT_TRUE(grant);
  // Access that was revoked reads as the "none" grant and not as an error.
  EXPECT_EQ(*grant, GrantNone);

  ASSERT_TRUE((*bob)->Remove(ctx));
  EXPECT_FALSE(*client->UserExists(ctx, "bob"));
}

// The first call shows that this coordinator is accepted, so the later refusal can come only from
// the injected role.
TEST_F(ClientOnFakeCluster, ClusterAdministrationIsRefusedOnASingleServer) {
  auto client = NewCoordinatorClient();
  ASSERT_TRUE(client->Cluster(Background())) << "a coordinator serves cluster administration";

  // The coordinator answers its role as a single server would.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(200, R"({"error":false,"code":200,"role":"SINGLE","mode":"default"})")
          .OnPath("/_admin/server/role"));
  // The mode is not "resilient", so ServerRole decides on a plain single server without a second
  // request. The 412 is raised by the client: the server itself answered 200.
  auto refused = client->Cluster(Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsCorvaneErrorWithCode(refused.error(), 412));
  EXPECT_EQ(refused.error().Message(), "Cluster expected, found SINGLE server");
}

TEST_F(ClientOnFakeCluster, StackHookRecordsEachPlaceAnErrorPassesAndPredicatesStillSeeThrough) {
  // As the cluster access installs them at start-up.
  SetErrorHooks(&errors::WithStack, &errors::Cause);
  // The hooks are global, and an ASSERT leaves the test early. Resetting them in a destructor
  // keeps them from reaching later tests on either way out.
  struct Restore {
    ~Restore() { SetErrorHooks(nullptr, nullptr); }
  } restore;
  auto client = NewCoordinatorClient();
  auto missing = client->User(Background(), "nobody");
  ASSERT_FALSE(missing);
  // The stack hook wraps the server's error, so the outermost kind is kStack. The predicate must
  // look through the wrapping to find the 404 beneath.
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().StackTrace();
  EXPECT_EQ(missing.error().Kind(), ErrorKind::kStack);
  // The operation itself, the shared REST call and its decoding step each
  // name their place.
  const std::string trace = missing.error().StackTrace();
  for (const char* place : {"driver/v1/client_databases.cpp:", "driver/v1/rest.h:", "driver/v1/rest.cpp:"}) {
    EXPECT_THAT(trace, ::testing::HasSubstr(place));
  }
}

}  // namespace
}  // namespace corvanesync::driver
