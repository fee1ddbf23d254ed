/*
 * Drives a fake cluster over HTTP through its coordinators and checks statuses, error numbers and
 * bodies. The fixture starts a fresh cluster for each test; tests that store documents replace it
 * with one that has a DB server. Requests go out as the superuser unless a test passes a user's
 * credentials, which is how the two are told apart. Many tests write through one coordinator and
 * read through another, to show that the state is shared. The steps within a test build on each
 * other, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/metrics/text_format.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Basic;
using testing::Client;

class CoordinatorTest : public ::testing::Test {
 protected:
  // The number of coordinators is left at its default. The tests address endpoints 0 to 2, so that
  // default must give at least three.
  void SetUp() override {
    ClusterOptions opts;
    opts.agents = 1;
    cluster_ = Cluster::Start(opts).value();
  }
  // An empty auth stands for the cluster's own header, so this helper cannot send a request
  // without credentials. An error status comes back as an ordinary Reply for the test to check;
  // value() expects the exchange itself to have worked.
  testing::Reply Do(std::string method, std::string_view path, std::string body = {}, std::string auth = {},
                    size_t coordinator = 0) {
    return client_
        .Send(std::move(method), cluster_->endpoints()[coordinator] + std::string(path),
              auth.empty() ? cluster_->AuthorizationHeader() : auth, std::move(body))
        .value();
  }

  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

// Read-only holds for users, even administrators; a superuser (the
// cluster's JWT), as a synchronization into the cluster writes, may go on.
// Writes are refused with 1004, creating and dropping databases and
// collections with 11, through the named graphs too; reads go on.
TEST_F(CoordinatorTest, ServerModeIsSharedAndReadonlyRefusesUsersWritesButNotTheSuperusers) {
  // A DB server to hold the documents.
  ClusterOptions opts;
  opts.agents = 1;
  opts.dbservers = 1;
  // The new cluster starts before the assignment destroys the one from SetUp, so both run side by
  // side for a moment. Do looks cluster_ up on each call and therefore reaches the new one from
  // here on.
  cluster_ = Cluster::Start(opts).value();
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"shop"})").status, 201);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/collection", R"({"name":"orders"})").status, 200);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/orders", R"({"_key":"a","n":1})").status, 202);
  // Creating the graph also creates its orphan collection "people", which no other request makes;
  // the vertex insert and the checks further down rely on it.
  EXPECT_EQ(
      Do("POST", "/_db/shop/_api/velkor", R"({"name":"g","edgeDefinitions":[],"orphanCollections":["people"]})").status,
      202);

  EXPECT_EQ(Do("GET", "/_admin/server/mode").json()["mode"], "default");
  EXPECT_EQ(Do("PUT", "/_admin/server/mode", R"({"mode":"sideways"})").status, 400);
  EXPECT_EQ(Do("PUT", "/_admin/server/mode", R"({"mode":"readonly"})").json()["mode"], "readonly");
  // The mode was set through coordinator 0 and is read here through coordinator 2.
  EXPECT_EQ(Do("GET", "/_admin/server/mode", "", "", 2).json()["mode"], "readonly");
  EXPECT_EQ(cluster_->agency().Get("/corvane/Readonly"), true);
  // Root logs in as a user with a password, unlike the default header of Do, so the read-only mode
  // applies to it.
  const std::string root = Basic("root", "");
  struct Case {
    std::string method, path, body;
    int errorNum;
  };
  // The cases go through coordinator 1, though the mode was set through coordinator 0. A body that
  // is an array must be refused as a whole, with one status and one errorNum, and not document by
  // document inside a successful answer.
  const Case refusedCases[] = {
      {"POST", "/_api/database", R"({"name":"db1"})", 11},
      {"DELETE", "/_api/database/shop", "", 11},
      {"POST", "/_db/shop/_api/collection", R"({"name":"more"})", 11},
      {"DELETE", "/_db/shop/_api/collection/orders", "", 11},
      // Named graphs that would create or drop a collection.
      {"POST", "/_db/shop/_api/velkor", R"({"name":"g2","edgeDefinitions":[],"orphanCollections":["more"]})", 11},
      {"POST", "/_db/shop/_api/velkor/g/vertex", R"({"collection":"more"})", 11},
      {"POST", "/_db/shop/_api/velkor/g/edge", R"({"collection":"knows","from":["people"],"to":["people"]})", 11},
      {"DELETE", "/_db/shop/_api/velkor/g?dropCollections=true", "", 11},
      {"POST", "/_db/shop/_api/document/orders", R"({"_key":"b"})", 1004},
      {"POST", "/_db/shop/_api/document/orders", R"([{"_key":"b"}])", 1004},
      {"PUT", "/_db/shop/_api/document/orders", R"([{"_key":"a"}])", 1004},
      {"PATCH", "/_db/shop/_api/document/orders/a", R"({"n":2})", 1004},
      {"PUT", "/_db/shop/_api/document/orders/a", R"({"n":2})", 1004},
      {"DELETE", "/_db/shop/_api/document/orders/a", "", 1004},
      {"POST", "/_db/shop/_api/import?collection=orders&type=list", R"([{"_key":"b"}])", 1004},
      {"PUT", "/_db/shop/_api/collection/orders/truncate", "", 1004},
      {"PUT", "/_db/shop/_api/collection/orders/properties", R"({"waitForSync":true})", 1004},
      {"POST", "/_db/shop/_api/index?collection=orders", R"({"type":"persistent","fields":["n"]})", 1004},
      {"POST", "/_db/shop/_api/velkor/g/vertex/people", R"({"_key":"p"})", 1004},
      {"POST", "/_api/user", R"({"user":"carol"})", 1004},
      {"PATCH", "/_api/user/root", R"({"active":true})", 1004},
      {"DELETE", "/_api/user/root", "", 1004},
      {"PUT", "/_api/user/root/database/_system", R"({"grant":"ro"})", 1004},
      {"DELETE", "/_api/user/root/database/_system", "", 1004}};
  for (const Case& c : refusedCases) {
    auto refused = Do(c.method, c.path, c.body, root, 1);
    EXPECT_EQ(refused.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(refused.json()["errorNum"], c.errorNum) << c.method << " " << c.path;
  }
  // The refused graph requests named "more" and "knows"; a 404 for both shows that no collection
  // was made before the refusal. In the same way the refused drop must have left both the graph
  // and its collection "people".
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/more", "", root).status, 404);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/knows", "", root).status, 404);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/people", "", root).status, 200);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/velkor/g", "", root).status, 200);
  // A graph whose collections all stand creates none.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/velkor", R"({"name":"g3","orphanCollections":["people"]})", root).status, 202);
  // Reads go on, a read of many documents by key among them.
  EXPECT_EQ(Do("GET", "/_db/shop/_api/document/orders/a", "", root).json()["n"], 1);
  // A PUT on this path with an array body is refused in the table above, but onlyget=1 turns it
  // into a read, so the method alone cannot decide what counts as a write. The value 1 also shows
  // that the refused changes to n=2 left the document alone.
  EXPECT_EQ(Do("PUT", "/_db/shop/_api/document/orders?onlyget=1", R"(["a"])", root).json()[0]["n"], 1);
  // Opening a cursor is a POST that only reads, so it must pass as well.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/cursor", R"({"query":"FOR d IN @@c RETURN d","bindVars":{"@c":"orders"}})", root)
                .status,
            201);

  // The superuser writes.
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"db1"})", "", 1).status, 201);
  // The mode is still readonly here. These requests repeat ones refused to root above, so the
  // difference lies in the credentials alone.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/orders", R"({"_key":"b"})").status, 202);
  EXPECT_EQ(Do("PATCH", "/_db/shop/_api/document/orders/a", R"({"n":2})").status, 202);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/velkor/g/vertex/people", R"({"_key":"p"})").status, 202);
  EXPECT_EQ(Do("POST", "/_api/user", R"({"user":"carol"})").status, 201);
  EXPECT_EQ(Do("PUT", "/_admin/server/mode", R"({"mode":"default"})").json()["mode"], "default");
  EXPECT_EQ(cluster_->agency().Get("/corvane/Readonly"), false);
  // Root's write goes through again once the mode is back to default, so the earlier refusals came
  // from the mode and not from missing rights.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/orders", R"({"_key":"c"})", root).status, 202);
}

// In read-only mode a user changes nothing on a DB server either, and the
// graph changes that create and drop no collection go on: removing from a
// graph a collection that is gone, dropping a graph's collections when none
// of them is left. A removal that leaves a graph naming a collection that
// is gone (which the graph's reply would make again) is still refused.
TEST_F(CoordinatorTest, ReadonlyRefusesAUsersShardTruncateButNoGraphChangeThatCreatesOrDropsNothing) {
  ClusterOptions opts;
  opts.agents = 1;
  opts.dbservers = 1;
  cluster_ = Cluster::Start(opts).value();
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"shop"})").status, 201);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/collection", R"({"name":"orders"})").status, 200);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/orders", R"([{"_key":"a"},{"_key":"b"}])").status, 202);
  // The name of the collection's first shard, which the truncate sent to the DB server below uses
  // in place of the collection's name.
  const std::string shard = cluster_->documents().Shards("shop", "orders").value().front().first;
  // Once the collections below are deleted, each graph stands for one case: "linked" names only
  // collections that are gone, "loose" has one missing orphan, "mixed" keeps links2 and ends2 but
  // misses its orphan strays2, and "empty" never named any.
  const char* graphs[] = {
      R"({"name":"linked","edgeDefinitions":[{"collection":"links","from":["ends"],"to":["ends"]}]})",
      R"({"name":"loose","orphanCollections":["strays"]})",
      R"({"name":"mixed","edgeDefinitions":[{"collection":"links2","from":["ends2"],"to":["ends2"]}],)"
      R"("orphanCollections":["strays2"]})",
      R"({"name":"empty"})"};
  for (const char* graph : graphs) EXPECT_EQ(Do("POST", "/_db/shop/_api/velkor", graph).status, 202) << graph;
  // The collections are deleted by themselves and not through their graphs, so the graphs go on
  // naming them. This has to happen before the mode changes.
  for (const char* gone : {"links", "ends", "strays", "strays2"}) {
    EXPECT_EQ(Do("DELETE", std::string("/_db/shop/_api/collection/") + gone).status, 200) << gone;
  }
  EXPECT_EQ(Do("PUT", "/_admin/server/mode", R"({"mode":"readonly"})").json()["mode"], "readonly");

  const std::string dbserver = cluster_->urls(Role::kDBServer)[0];
  const std::string coordinator = cluster_->endpoints()[0];
  struct Case {
    std::string base, method, path;
    int status;
  };
  // The cases run in this order against the same graphs. Removing "links" takes "ends" out of
  // "linked" too, since only that edge definition named it, and the later drop then finds no
  // collection to remove. Removing "links2" from "mixed" would leave it naming the missing
  // strays2, hence the 403.
  const Case cases[] = {
      {dbserver, "PUT", "/_db/shop/_api/collection/" + shard + "/truncate", 403},
      {coordinator, "DELETE", "/_db/shop/_api/velkor/linked/edge/links", 202},
      {coordinator, "DELETE", "/_db/shop/_api/velkor/loose/vertex/strays", 202},
      {coordinator, "DELETE", "/_db/shop/_api/velkor/mixed/edge/links2", 403},
      {coordinator, "DELETE", "/_db/shop/_api/velkor/linked?dropCollections=true", 202},
      {coordinator, "DELETE", "/_db/shop/_api/velkor/empty?dropCollections=true", 202},
  };
  for (const Case& c : cases) {
    // Sent without Do, which picks its target from endpoints() by index, because the first case
    // goes to a DB server.
    auto r = client_.Send(c.method, c.base + c.path, Basic("root", ""), "").value();
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  // Both documents are still counted, so the refused truncate removed neither.
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/orders/count").json()["count"], 2);
  std::vector<std::string> left;
  const Json listed = Do("GET", "/_db/shop/_api/velkor").json();
  for (const Json& g : listed["graphs"]) left.push_back(g["name"]);
  // The drops took "linked" and "empty" away. "loose" lost only its vertex collection and remains,
  // and "mixed" was not changed at all.
  EXPECT_EQ(left, (std::vector<std::string>{"loose", "mixed"}));
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/strays2").status, 404) << "made again in read-only mode";
}

// A body that is JSON but not of the shape a route reads is a bad request
// that changes nothing, not the end of the server. The answer does not
// echo what it refuses.
TEST_F(CoordinatorTest, ABodyOfAnUnexpectedShapeIsABadRequest) {
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"shop"})").status, 201);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/velkor", R"({"name":"g"})").status, 202);
  EXPECT_EQ(Do("POST", "/_api/user", R"({"passwd":"pw","user":"bob"})").status, 201);
  // Taken before the bad requests and compared afterwards. It catches a request applied in part,
  // such as the one that joins a valid "agency" level with a null "ttl".
  const Json levels = Do("GET", "/_admin/log/level").json();
  // At 100,000 characters the value is far larger than the 1000 bytes an answer may have, so an
  // error message that quoted it would fail the size check.
  const std::string long_level(100'000, 'x');
  // Three kinds of wrong shape: a field of the wrong type, a valid field beside an invalid one,
  // and a bare null. Null is valid JSON, so it gets through parsing and has to be caught by a
  // check of the shape.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"POST", "/_db/shop/_api/velkor", R"({"name":5})"},
      {"POST", "/_db/shop/_api/velkor/g/vertex", R"({"collection":5})"},
      {"PUT", "/_db/shop/_api/velkor/g/edge/knows", R"({"collection":5})"},
      {"PUT", "/_admin/log/level", "null"},
      {"PUT", "/_admin/log/level", R"({"ttl":"x"})"},
      {"PUT", "/_admin/log/level", R"({"agency":"debug","ttl":null})"},
      {"PUT", "/_admin/log/level", R"({"ttl":5})"},
      {"PUT", "/_admin/log/level", R"({"ttl":")" + long_level + R"("})"},
      {"PUT", "/_admin/server/mode", "null"},
      {"POST", "/_api/user", "null"},
      {"PATCH", "/_api/user/root", "null"},
      {"PATCH", "/_api/user/bob", " null "},
      {"PUT", "/_api/user/bob", "null"},
  };
  for (const auto& [method, path, body] : cases) {
    auto r = Do(method, path, body);
    // The body is cut to 200 characters in the failure messages, since an answer that did echo the
    // long value would flood the test output.
    EXPECT_EQ(r.status, 400) << method << " " << path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["errorNum"], 400) << r.body.substr(0, 200);
    EXPECT_LT(r.body.size(), 1000u) << method << " " << path;
  }
  // The graph is still there after the refused requests to add a vertex collection and to replace
  // an edge definition.
  EXPECT_EQ(Do("GET", "/_db/shop/_api/velkor/g").status, 200);
  EXPECT_EQ(Do("GET", "/_admin/log/level").json(), levels);
  // A PUT of the user would have taken its password away.
  EXPECT_EQ(Do("GET", "/_api/version", "", Basic("bob", "pw")).status, 200);
  EXPECT_EQ(Do("GET", "/_admin/server/mode").json()["mode"], "default");
}

// The database is created through coordinator 0, listed through 1 and opened through 2. The
// failures in between each have their own number: 1207 for a name already taken, 1229 for a name
// starting with a digit, 1230 for listing databases from outside _system, and 1228 for a database
// that does not exist.
TEST_F(CoordinatorTest, DatabasesAreCreatedListedAndOpenedOnEveryCoordinator) {
  auto created = Do("POST", "/_db/_system/_api/database",
                    R"({"users":[{"user":"dba","passwd":"pw"}],"options":{},"name":"sales"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.json()["result"], true);
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"sales"})").json()["errorNum"], 1207);
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"1bad"})").json()["errorNum"], 1229);
  // The whole list is compared, so it also shows that the refused "1bad" was not created.
  EXPECT_EQ(Do("GET", "/_db/_system/_api/database", "", "", 1).json()["result"], Json::parse(R"(["_system","sales"])"));
  EXPECT_EQ(Do("GET", "/_db/sales/_api/database").json()["errorNum"], 1230);
  auto current = Do("GET", "/_db/sales/_api/database/current", "", "", 2);
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.json()["result"]["name"], "sales");
  EXPECT_EQ(current.json()["result"]["isSystem"], false);
  EXPECT_EQ(Do("GET", "/_db/nosuch/_api/database/current").json()["errorNum"], 1228);
  // The user made with the database reaches it and nothing else.
  EXPECT_EQ(Do("GET", "/_db/_system/_api/database/user", "", Basic("dba", "pw")).json()["result"],
            Json::parse(R"(["sales"])"));
  // The password is right but the user has no access to _system, so the answer is 403 and not the
  // 401 of a failed login.
  EXPECT_EQ(Do("GET", "/_db/_system/_api/database/current", "", Basic("dba", "pw")).status, 403);
}

TEST_F(CoordinatorTest, UsersAndGrantsDecideWhatAUserMayDo) {
  auto made = Do("POST", "/_api/user", R"({"passwd":"pw","user":"bob"})");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.json()["user"], "bob");
  EXPECT_EQ(made.json()["active"], true);
  EXPECT_EQ(Do("POST", "/_api/user", R"({"user":"bob"})").json()["errorNum"], 1702);
  EXPECT_EQ(Do("GET", "/_api/user/nobody").json()["errorNum"], 1703);
  std::string bob = Basic("bob", "pw");
  // Bob has no grant on _system yet. The same request succeeds further down once he has "rw"
  // there, so that grant decides who may create databases.
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"b"})", bob).status, 403);
  EXPECT_EQ(Do("GET", "/_api/user/bob/database/_system", "", bob).json()["result"], "none");

  auto granted = Do("PUT", "/_api/user/bob/database/_system", R"({"grant":"rw"})");
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.json()["_system"], "rw");
  // An unknown level is refused, and the read that follows still finds "rw", so the earlier grant
  // was not lost.
  EXPECT_EQ(Do("PUT", "/_api/user/bob/database/_system", R"({"grant":"all"})").status, 400);
  EXPECT_EQ(Do("GET", "/_api/user/bob/database/_system?configured=true", "", bob).json()["result"], "rw");
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"b"})", bob).status, 201);
  // Grants are looked up from the collection outwards. "orders" has its own "ro"; "other" in b has
  // none, and neither has b, so it is "none" although Bob created that database; "other" in
  // _system takes the "rw" of its database.
  EXPECT_EQ(Do("PUT", "/_api/user/bob/database/b/orders", R"({"grant":"ro"})").status, 200);
  EXPECT_EQ(Do("GET", "/_api/user/bob/database/b/orders").json()["result"], "ro");
  EXPECT_EQ(Do("GET", "/_api/user/bob/database/b/other").json()["result"], "none");
  EXPECT_EQ(Do("GET", "/_api/user/bob/database/_system/other").json()["result"], "rw");
  // Database b is missing here, as a grant on one of its collections does not count as a grant on
  // the database.
  EXPECT_EQ(Do("GET", "/_api/user/bob/database").json()["result"], Json::parse(R"({"_system":"rw"})"));

  EXPECT_EQ(Do("PATCH", "/_api/user/bob", R"({"active":false})").json()["active"], false);
  // The password is still the right one; being inactive is enough to make the login fail.
  EXPECT_EQ(Do("GET", "/_api/version", "", bob).status, 401);
  EXPECT_EQ(Do("DELETE", "/_api/user/bob").status, 202);
  EXPECT_EQ(Do("GET", "/_api/user/bob").status, 404);
  auto users = Do("GET", "/_api/user").json()["result"];
  // Asserted, so that users[0] below is not read from an empty list. Root alone is left once Bob
  // is deleted.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["user"], "root");
}

TEST_F(CoordinatorTest, AdministrationAnswersLogsStatisticsShutdownAndMetrics) {
  auto levels = Do("PUT", "/_admin/log/level", R"({"agency":"DEBUG"})");
  EXPECT_EQ(levels.json()["agency"], "DEBUG");
  // Set through coordinator 0, read through coordinator 1.
  EXPECT_EQ(Do("GET", "/_admin/log/level", "", "", 1).json()["agency"], "DEBUG");
  EXPECT_EQ(Do("GET", "/_admin/log/level?serverId=PRMR-nope").status, 404);
  auto entries = Do("GET", "/_admin/log/entries").json();
  EXPECT_GE(entries["total"].get<int>(), 1);
  EXPECT_EQ(entries["messages"][0]["message"], "cluster started");

  auto stats = Do("GET", "/_admin/statistics", "", "", 2).json();
  // The count is 1 because the statistics request counts itself and nothing before it in this test
  // went to coordinator 2. An earlier request to that coordinator would break this check.
  EXPECT_EQ(stats["http"]["requestsTotal"], 1);
  EXPECT_EQ(stats["http"]["requestsGet"], 1);

  // A soft shutdown only marks the coordinator: number 1 still answers and reports it as ongoing,
  // while number 0 reports none. The request is recorded under the coordinator's name.
  EXPECT_EQ(Do("DELETE", "/_admin/shutdown?soft=true", "", "", 1).body, "\"OK\"");
  EXPECT_EQ(Do("GET", "/_admin/shutdown", "", "", 1).json()["softShutdownOngoing"], true);
  EXPECT_EQ(Do("GET", "/_admin/shutdown").json()["softShutdownOngoing"], false);
  EXPECT_EQ(cluster_->admin().ShutdownRequests("coordinator-1"), 1);

  // Coordinator 0 is asked for the metrics of coordinator 1, chosen by its server id.
  auto metrics = Do("GET", "/_admin/metrics/v2?serverId=" + cluster_->coordinator(1).server_id());
  EXPECT_EQ(metrics.status, 200);
  // Only the first 10 characters, the length of "text/plain", are compared, so parameters after
  // the media type do not matter.
  EXPECT_EQ(metrics.header.Get("Content-Type").substr(0, 10), "text/plain");
  auto families = metrics::ParseText(metrics.body);
  ASSERT_TRUE(families) << families.error().Message();
  // Without this flag the test would pass when the family is missing, since the check inside the
  // loop would not run.
  bool found = false;
  for (const auto& f : *families) {
    if (f.name == "rocksdb_total_disk_space") {
      found = true;
      // 100 shifted left by 30 is 107374182400, which does not fit in 32 bits, hence the int64_t.
      EXPECT_EQ(f.samples.at(0).value, static_cast<double>(int64_t{100} << 30));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Do("GET", "/_admin/metrics/v2?serverId=PRMR-nope").status, 404);
}

}  // namespace
}  // namespace corvanesync::fakecluster
