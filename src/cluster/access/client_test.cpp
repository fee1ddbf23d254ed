/*
 * Runs the cluster client against a simulated cluster with one coordinator and checks both the
 * results and the requests that arrive. The fixture starts the cluster, Connect builds a client
 * for it, Answer replaces the next reply on a path, and Hits and LastAuthorization read the
 * journal of received requests. The tests cover re-authentication in both driver versions, the
 * reading of statuses and option values, and the view checksum, which is also tested on its own
 * without a cluster.
 */
#include "cluster/access/client.h"

#include <gtest/gtest.h>

#include "cluster/access/errors.h"
#include "driver/v1/errors.h"
#include "fixtures/access_client.h"

namespace corvanesync::access {
namespace {

using fakecluster::Fault;
using Json = nlohmann::json;

// Gives each test its own cluster, so secrets, injected replies and journal entries do not carry
// over from one test to the next.
class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster_ = testing::StartCluster(); }

  // The client keeps the provider passed in, so a test that holds on to auth can replace the
  // secret after connecting.
  std::shared_ptr<Client> Connect(std::shared_ptr<ClientAuthProvider> auth, bool tryReAuth = true) {
    auto c = InitCorvaneDBClient({.Auth = std::move(auth), .TryReAuth = tryReAuth, .Endpoints = cluster_->endpoints()});
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  // Counts the requests that reached the coordinator, including refused ones, which makes resends
  // visible.
  uint64_t Hits(std::string_view path) { return cluster_->journal().EntriesFor("coordinator-0", path).size(); }
  std::string LastAuthorization(std::string_view path) {
    auto entries = cluster_->journal().EntriesFor("coordinator-0", path);
    return entries.empty() ? "" : entries.back().header.Get("Authorization");
  }
  // Serves one reply only. The request after it gets the simulated cluster's own answer, so a test
  // that needs several calls a prepared reply for each.
  void Answer(const std::string& path, int status, std::string body) {
    cluster_->coordinator(0).InjectFault(Fault::Respond(status, std::move(body)).OnPath(path).Times(1));
  }
  const Context& ctx() { return ctx_.ctx(); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  // One deadline of 20 seconds covers the whole test, not each request, so a hanging call ends
  // instead of blocking the run.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
};

// Version 1: after a 401 the request goes again only when the credential
// changed; an unchanged secret makes one attempt.
TEST_F(ClusterClientTest, VersionOneResendsOnlyWithARotatedSecret) {
  auto auth = std::make_shared<testing::TestAuth>("s1");
  std::shared_ptr<Client> c = Connect(auth);
  // Shows that "s1" is accepted at first, so the later refusal can only come from the changed
  // secret.
  ASSERT_TRUE(c->ClientV1()->Version(ctx()));
  ASSERT_TRUE(cluster_->SetJwtSecret("s2"));
  // Drops the successful request above so that the counts below start from zero.
  cluster_->journal().Clear();

  const auto refused = c->ClientV1()->Version(ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsCorvaneErrorWithCode(refused.error(), 401));
  // The provider still returns "s1", so a resend would carry the same credential and is left out.
  EXPECT_EQ(Hits("/_api/version"), 1u);

  auth->SetJWTSecret("s2");
  ASSERT_TRUE(c->ClientV1()->Version(ctx()));
  // One refused request from before plus two now: the first still carries the old credential and
  // gets a 401, the second carries the one made from "s2".
  EXPECT_EQ(Hits("/_api/version"), 3u);
  EXPECT_EQ(LastAuthorization("/_api/version"), "bearer " + cluster_->TokenFor("s2"));
}

// Version 2: any 401 is sent once more with a fresh credential; a second
// 401 is the answer.
TEST_F(ClusterClientTest, VersionTwoResendsOnceOnAny401) {
  auto auth = std::make_shared<testing::TestAuth>("s1");
  std::shared_ptr<Client> c = Connect(auth);
  ASSERT_TRUE(c->ReloadAuthentication(ctx()));
  ASSERT_TRUE(cluster_->SetJwtSecret("s2"));
  cluster_->journal().Clear();

  const Status refused = c->ReloadAuthentication(ctx());
  ASSERT_FALSE(refused);
  // The second 401 comes back as an ordinary response, so it is the status check that fails and
  // not CallGet.
  EXPECT_EQ(refused.error().Message().rfind("ExpectCode failed", 0), 0u) << refused.error().Message();
  // The secret did not change, yet the request goes twice, unlike in version 1.
  EXPECT_EQ(Hits("/_admin/auth/reload"), 2u);

  auth->SetJWTSecret("s2");
  ASSERT_TRUE(c->ReloadAuthentication(ctx()));
  // Two refused requests from before, then one with the old credential and one with the new.
  EXPECT_EQ(Hits("/_admin/auth/reload"), 4u);
  EXPECT_EQ(LastAuthorization("/_admin/auth/reload"), "bearer " + cluster_->TokenFor("s2"));
}

TEST_F(ClusterClientTest, WithoutReAuthenticationA401IsReturnedAtOnce) {
  auto auth = std::make_shared<testing::TestAuth>("s1");
  std::shared_ptr<Client> c = Connect(auth, false);
  ASSERT_TRUE(cluster_->SetJwtSecret("s2"));
  // The provider has the right secret before the first request, and both calls still fail: the
  // credential dates from connecting and is not renewed without re-authentication.
  auth->SetJWTSecret("s2");
  cluster_->journal().Clear();
  EXPECT_FALSE(c->ClientV1()->Version(ctx()));
  EXPECT_FALSE(c->ReloadAuthentication(ctx()));
  EXPECT_EQ(Hits("/_api/version"), 1u);
  EXPECT_EQ(Hits("/_admin/auth/reload"), 1u);
}

TEST_F(ClusterClientTest, WithoutJwtSecretBothDriversUseBasicAuthentication) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("", "root", ""));
  ASSERT_TRUE(c->ClientV1()->Version(ctx()));
  ASSERT_TRUE(c->ReloadAuthentication(ctx()));
  // Both drivers must send the same header for the same user and password.
  EXPECT_EQ(LastAuthorization("/_api/version"), "Basic cm9vdDo=");
  EXPECT_EQ(LastAuthorization("/_admin/auth/reload"), "Basic cm9vdDo=");
}

TEST_F(ClusterClientTest, ConstructionFailures) {
  auto auth = std::make_shared<testing::TestAuth>("s1");
  // No endpoints are given, so there is nothing to connect to and construction fails.
  const auto none = InitCorvaneDBClient({.Auth = auth});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("failed to create connection", 0), 0u) << none.error().Message();
  EXPECT_EQ(WrapClient(nullptr, nullptr).error().Message(), "client is nil");
}

TEST_F(ClusterClientTest, ServerOptionsFromTheServersOptions) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  // Uses the simulated server's own options; the cases below replace its reply.
  EXPECT_EQ(c->ServerOptions(ctx()).value(), (ServerOptions{1, 10, false}));

  struct Case {
    std::string result;
    ServerOptions want;
  };
  const Case cases[] = {
      {R"({"cluster.min-replication-factor":2.9,"cluster.max-replication-factor":5,"cluster.force-solo-slab":true})",
       {2, 5, true}},
      {R"({"cluster.min-replication-factor":null,"cluster.max-replication-factor":"7"})", {1, 10, false}},
  };
  for (const Case& k : cases) {
    Answer("/_db/_system/_api/transaction", 200, R"({"error":false,"code":200,"result":)" + k.result + "}");
    EXPECT_EQ(c->ServerOptions(ctx()).value(), k.want) << k.result;
  }
  // The reply is a success whose result is an array, so the failure comes from the shape check and
  // not from the transaction.
  Answer("/_db/_system/_api/transaction", 200, R"({"error":false,"code":200,"result":[1]})");
  EXPECT_EQ(c->ServerOptions(ctx()).error().Message(), "could not parse transaction result: [1]");
}

TEST_F(ClusterClientTest, EnsureIndexAndAnalyzerReadOppositeStatuses) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  const ::corvanesync::corvanedb::Database db(c->ClientV2(), "db");
  const InventoryIndex index{{Json::parse(R"({"type":"persistent","fields":["a"]})")}};
  // Each status is tried on both operations, which pins down that 201 means true for an index and
  // 200 means true for an analyzer.
  for (int status : {200, 201}) {
    Answer("/_db/db/_api/index", status, R"({"id":"c/1"})");
    EXPECT_EQ(c->EnsureIndex(ctx(), db, "c", index).value(), status == 201);
    Answer("/_db/db/_api/analyzer", status, R"({"name":"a"})");
    EXPECT_EQ(c->EnsureAnalyzer(ctx(), db, Json{{"name", "a"}}).value(), status == 200);
  }
  const auto sent = cluster_->journal().EntriesFor("coordinator-0", "/_db/db/_api/index");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().query, "collection=c");
  // The index definition must arrive unchanged, with the collection in the query only.
  EXPECT_EQ(Json::parse(sent.back().body), index.value);

  // The error must keep its kind through the wrapping, so that IsInvalidRequest still recognises
  // it, and must carry the server's message.
  Answer("/_db/db/_api/index", 400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"bad"})");
  const auto refused = c->EnsureIndex(ctx(), db, "c", index);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidRequest(refused.error()));
  EXPECT_EQ(refused.error().Message(), "connection.Do: bad");
}

TEST_F(ClusterClientTest, ViewsAreCreatedAndChanged) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  const ::corvanesync::corvanedb::Database db(c->ClientV2(), "db");
  Answer("/_db/db/_api/view", 201, R"({"name":"v"})");
  EXPECT_TRUE(c->CreateView(ctx(), db, InventoryView{{Json{{"name", "v"}}}}).value());

  // The journal and the fault match on the unescaped path, so the slash in the name "a/b" shows up
  // as it is.
  Answer("/_db/db/_api/view/a/b/properties", 200, "{}");
  EXPECT_TRUE(c->SetViewProperties(ctx(), db, InventoryView{{Json{{"name", "a/b"}, {"x", 1}}}}));
  const auto sent = cluster_->journal().Entries();
  EXPECT_EQ(sent.back().method, "PUT");
  EXPECT_EQ(sent.back().path, "/_db/db/_api/view/a/b/properties");

  // The total is compared before and after to prove that a view whose name is a number is refused
  // without sending a request.
  const uint64_t before = cluster_->journal().TotalHits();
  const Status unnamed = c->SetViewProperties(ctx(), db, InventoryView{{Json{{"name", 5}}}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message().rfind("GetName failed", 0), 0u);
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
}

TEST_F(ClusterClientTest, FiguresAndInventory) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  Answer("/_db/db/_api/collection/c/figures", 200, R"({"figures":{"indexes":{"size":12},"documentsSize":34}})");
  const auto figures = c->CollectionStatistics(ctx(), "db", "c").value();
  // Sizes come from nested members: indexes.size is 12 and documentsSize is 34.
  EXPECT_EQ(figures.Figures.Indexes.Size, 12);
  EXPECT_EQ(figures.Figures.DocumentsSize, 34);

  Answer("/_db/db/_api/replication/clusterInventory", 200,
         R"({"error":false,"code":200,"collections":[{"parameters":{"name":"c"},"planVersion":4}],"state":"unused"})");
  // The inventory holds one collection, with plan version 4, and the unrelated "state" member does
  // not disturb the decoding.
  EXPECT_EQ(c->DatabaseInventory(ctx(), "db").value().PlanVersion(), 4);
  // The prepared reply is used up and was for another path, so here the simulated cluster itself
  // reports the unknown database.
  EXPECT_TRUE(IsDatabaseNotFound(c->DatabaseInventory(ctx(), "nodb").error()));
}

TEST(ViewChecksum, IgnoresIdentityKeepsIndexOrder) {
  const Json view = Json::parse(
      R"({"name":"v","type":"search-alias","n":1.5,"id":"1","globallyUniqueId":"h/1","error":false,"code":200,
          "indexes":[{"collection":"c","index":"i"}]})");
  // A fixed value guards the format: a change to the erased keys, the canonical text or the cut
  // length would alter it and break comparison with checksums made elsewhere.
  EXPECT_EQ(ViewChecksum(view, "v").value(), "b0aa9e2f172dec8f6b49");

  Json renamed = view;
  renamed["id"] = "2";
  // Only the identifiers differ from the view above, so the checksum must be the same.
  renamed["globallyUniqueId"] = "h/2";
  EXPECT_EQ(ViewChecksum(renamed, "v").value(), "b0aa9e2f172dec8f6b49");

  Json twoIndexes = view;
  twoIndexes["indexes"] = Json::parse(R"([{"collection":"c","index":"i"},{"collection":"d","index":"j"}])");
  Json swapped = view;
  // Holds the same two indexes in the other order. Canonical text keeps the order of arrays, so
  // this counts as a different view.
  swapped["indexes"] = Json::parse(R"([{"collection":"d","index":"j"},{"collection":"c","index":"i"}])");
  const std::string a = ViewChecksum(twoIndexes, "v").value();
  const std::string b = ViewChecksum(swapped, "v").value();
  EXPECT_NE(a, b);
  for (const std::string& sum : {a, b}) {
    EXPECT_EQ(sum.size(), 20u);
    // Lower case matters because checksums are compared as text.
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Against the simulated cluster's views: the same view in two databases
// (other "id" and "globallyUniqueId") has one checksum; a new index order
// gives another.
TEST_F(ClusterClientTest, ViewChecksumOfServedViews) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  const Json indexes = Json::parse(R"([{"collection":"c","index":"i"},{"collection":"d","index":"j"}])");
  for (const char* name : {"db", "db2"}) {
    ASSERT_TRUE(cluster_->databases().Create(name));
    const ::corvanesync::corvanedb::Database db(c->ClientV2(), name);
    ASSERT_TRUE(
        c->CreateView(ctx(), db, InventoryView{{Json{{"name", "v"}, {"type", "search-alias"}, {"indexes", indexes}}}}));
  }
  const std::string sum = c->GetChecksumViewSynchronization(ctx(), "db", "v").value();
  EXPECT_EQ(sum.size(), 20u);
  // The second database serves its own copy of the view, and the checksum still matches.
  EXPECT_EQ(c->GetChecksumViewSynchronization(ctx(), "db2", "v").value(), sum);

  const ::corvanesync::corvanedb::Database db(c->ClientV2(), "db");
  const Json swapped = Json::parse(R"([{"collection":"d","index":"j"},{"collection":"c","index":"i"}])");
  // Changes only the order of the indexes in "db", so the new checksum must differ from the one
  // taken before.
  ASSERT_TRUE(c->SetViewProperties(ctx(), db, InventoryView{{Json{{"name", "v"}, {"indexes", swapped}}}}));
  EXPECT_NE(c->GetChecksumViewSynchronization(ctx(), "db", "v").value(), sum);
}

// Names from a peer reach the server as one segment each, never resolved.
TEST_F(ClusterClientTest, ViewChecksumRequestEscapesPeerNames) {
  std::shared_ptr<Client> c = Connect(std::make_shared<testing::TestAuth>("s1"));
  Answer("/_db/db/_api/view/v/properties", 200, R"({"name":"v","id":"9","type":"search-alias","n":1.5,
      "indexes":[{"collection":"c","index":"i"}]})");
  // The reply lists its members in another order and lacks some of the erased ones, yet gives the
  // same value as the ViewChecksum test.
  EXPECT_EQ(c->GetChecksumViewSynchronization(ctx(), "db", "v").value(), "b0aa9e2f172dec8f6b49");

  // Tries dots as the database, dots as the view, and slashes in both.
  for (const auto& [database, view] : {std::pair{"..", "v"}, std::pair{"db", ".."}, std::pair{"a/b", "c/../d"}}) {
    const auto sum = c->GetChecksumViewSynchronization(ctx(), database, view);
    ASSERT_FALSE(sum) << database << " " << view;
    EXPECT_EQ(sum.error().Message().rfind(std::string("failed to get view ") + view, 0), 0u);
    // The path arrives with the names as given: "a/b" and "c/../d" give
    // /_db/a/b/_api/view/c/../d/properties, with no ".." collapsed on the way.
    EXPECT_EQ(cluster_->journal().Entries().back().path,
              std::string("/_db/") + database + "/_api/view/" + view + "/properties");
  }
  EXPECT_FALSE(c->GetChecksumViewSynchronization(ctx(), "", "v"));
}

}  // namespace
}  // namespace corvanesync::access
