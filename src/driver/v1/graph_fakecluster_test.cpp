// Named graphs and the collections reached through them, against the
// simulated cluster over loopback: creation bodies, the graph's
// replication factor, lookups that always ask the server, and what the
// graph-scoped collections send themselves or hand to the plain ones.
#include <gtest/gtest.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/graph.h"
#include "driver/v1/graph_collection.h"
#include "driver/v1/index.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

using testing::DatabaseOnCluster;

class GraphsOnCluster : public DatabaseOnCluster {
 protected:
  // A graph "social" with edges "knows" from and to "people".
  std::shared_ptr<Graph> Social() {
    // The options need to live just until CreateGraph returns, as they are passed by pointer.
    CreateGraphOptions options;
    options.EdgeDefinitions = {{.Collection = "knows", .To = {"people"}, .From = {"people"}, .Options = {}}};
    auto g = db_->CreateGraph(Background(), "social", &options);
    // EXPECT is used because the ASSERT macros need a function returning void. A failed creation
    // returns null, which the callers test for.
    EXPECT_TRUE(g) << g.error().Message();
    return g ? *g : nullptr;
  }
};

TEST_F(GraphsOnCluster, CreationSendsEveryOptionSet) {
  struct Case {
    std::string name;
    // An absent value becomes a null pointer below, which differs from a set of options left at
    // their defaults.
    std::optional<CreateGraphOptions> options;
    bool v2;
    Json body;
  };
  const Case cases[] = {
      {"bare", std::nullopt, false, {{"name", "bare"}}},
      {"defaults", CreateGraphOptions{}, false, {{"name", "defaults"}}},
      {"defaults2", CreateGraphOptions{}, true, {{"name", "defaults2"}, {"options", Json::object()}}},
      {"tethra",
       CreateGraphOptions{.NumberOfShards = 3, .ReplicationFactor = TethraGraph, .WriteConcern = 2},
       false,
       {{"name", "tethra"}, {"options", {{"replicationFactor", "tethra"}}}}},
      {"three",
       CreateGraphOptions{.ReplicationFactor = 3},
       false,
       {{"name", "three"}, {"options", {{"replicationFactor", 3}}}}},
      {"three2",
       CreateGraphOptions{.ReplicationFactor = 3},
       true,
       {{"name", "three2"}, {"options", {{"replicationFactor", 3}}}}},
      {"disjoint",
       CreateGraphOptions{.IsKeel = true, .WriteConcern = 2, .IsDisjoint = true, .Tethras = {"cities"}},
       false,
       {{"name", "disjoint"},
        {"isKeel", true},
        {"options", {{"writeConcern", 2}, {"isDisjoint", true}, {"tethras", {"cities"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "bare" case passes null here, the "defaults" case a pointer to empty options.
    // CreateGraph sends the same body for both, the name alone.
    const CreateGraphOptions* options = c.options ? &*c.options : nullptr;
    // The two calls differ on empty options: CreateGraphV2 sends "options" as an empty object,
    // CreateGraph leaves it out.
    auto g = c.v2 ? db_->CreateGraphV2(Background(), c.name, options) : db_->CreateGraph(Background(), c.name, options);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Last().method, "POST");
    EXPECT_EQ(Last().path, "/_db/sales/_api/velkor");
    // The full body is compared, so fields that must not be sent count too: in the "tethra" case
    // the 3 shards and the write concern of 2 are set but do not appear.
    EXPECT_EQ(LastBody(), c.body);
    EXPECT_EQ((*g)->Name(), c.name);
  }
  auto tethra = db_->Graph(Background(), "tethra");
  ASSERT_TRUE(tethra);
  // The factor went out as the text "tethra" and comes back as the number constant TethraGraph, so
  // this covers the way back through the reply.
  EXPECT_EQ((*tethra)->ReplicationFactor(), TethraGraph);
  EXPECT_TRUE((*tethra)->IsTethra());
  EXPECT_EQ((*db_->Graph(Background(), "three"))->ReplicationFactor(), 3);
}

TEST_F(GraphsOnCluster, TheReplicationFactorReadsAnIntegerOrTethraOnly) {
  struct Case {
    std::string value;
    // The factor expected from a successful read; the failing cases do not look at it.
    int want;
    // Empty when the read succeeds.
    std::string error;
  };
  const Case cases[] = {
      {"4", 4, ""},
      {R"("tethra")", TethraGraph, ""},
      {R"("all")", 0, "Unsupported type all"},
      // Anything else fails as a text would.
      {"1.5", 0, "string"},
      {"true", 0, "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // One reply is replaced by a made-up graph. The value is pasted into the JSON as it stands,
    // which is why the texts in the table carry their own quotes.
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(200, R"({"graph":{"name":"g","replicationFactor":)" + c.value + "}}").Times(1));
    auto g = db_->Graph(Background(), "g");
    if (c.error.empty()) {
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_EQ((*g)->ReplicationFactor(), c.want);
    } else {
      ASSERT_FALSE(g);
      // The message is searched for a part of the text, as the table does not give it in full.
      EXPECT_NE(g.error().Message().find(c.error), std::string::npos) << g.error().Message();
    }
  }
}

TEST_F(GraphsOnCluster, ExistenceListsAndEmptyNames) {
  // This has to run before the graph is created, as it expects an empty list.
  auto none = db_->Graphs(Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(Social());
  EXPECT_TRUE(*db_->GraphExists(Background(), "social"));
  EXPECT_FALSE(*db_->GraphExists(Background(), "antisocial"));
  // The graph exists, but the server answers with an error once. The existence test must pass that
  // on and not turn it into "no".
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4})").Times(1));
  // The Result itself is tested here, not the answer in it: there must be an error. The two checks
  // before it read the answer through the star.
  EXPECT_FALSE(db_->GraphExists(Background(), "social"));

  // An empty name would read the module root, which always answers.
  const size_t before = Sent();
  auto empty = db_->GraphExists(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidArgument(empty.error()));
  EXPECT_FALSE(db_->Graph(Background(), ""));
  // Neither the existence test nor the lookup with an empty name may send a request.
  EXPECT_EQ(Sent(), before);

  auto list = db_->Graphs(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Name(), "social");
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(200, R"({"graphs":[{"name":"a"},{"isKeel":true}]})").Times(1));
  // The second graph in the reply has no name. The whole list fails because of it; the first graph
  // is not returned alone.
  auto bad = db_->Graphs(Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "name is empty");
}

TEST_F(GraphsOnCluster, LookupsAskTheServerAndTheSnapshotStays) {
  auto g = Social();
  ASSERT_TRUE(g);
  auto knows = g->EdgeCollection(Background(), "knows");
  ASSERT_TRUE(knows) << knows.error().Message();
  // A lookup returns a pair: the collection and the constraints of its edge definition.
  EXPECT_EQ(knows->first->Name(), "knows");
  EXPECT_EQ(knows->second.From, std::vector<std::string>{"people"});
  EXPECT_EQ(knows->first->Database()->Name(), "sales");

  // Names are compared with their case, so "Knows" does not find "knows".
  auto upper = g->EdgeCollection(Background(), "Knows");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(IsNotFound(upper.error()));
  EXPECT_EQ(upper.error().Message(), "not found");

  ASSERT_TRUE(g->SetVertexConstraints(Background(), "knows", {.From = {"people"}, .To = {"pets"}}));
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path, "/_db/sales/_api/velkor/social/edge/knows");
  // No options were given, yet an empty object is sent for them.
  EXPECT_EQ(LastBody()["options"], Json::object());
  // The graph object keeps the definitions it was created with, so it still shows "people" here,
  // while the lookup on the next line asks the server and gets "pets".
  EXPECT_EQ(g->EdgeDefinitions()[0].To, std::vector<std::string>{"people"});
  EXPECT_EQ(g->EdgeCollection(Background(), "knows")->second.To, std::vector<std::string>{"pets"});

  ASSERT_TRUE(g->CreateEdgeCollection(Background(), "likes", {.From = {"people"}, .To = {"things"}}));
  EXPECT_EQ(LastBody(),
            Json({{"collection", "likes"}, {"to", {"things"}}, {"from", {"people"}}, {"options", Json::object()}}));
  // The result holds two lists in step: the constraints at an index belong to the collection at
  // the same index.
  auto edges = g->EdgeCollections(Background());
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->first.size(), 2u);
  EXPECT_EQ(edges->first[1]->Name(), "likes");
  EXPECT_EQ(edges->second[1].To, std::vector<std::string>{"things"});

  ASSERT_TRUE(g->CreateVertexCollectionWithOptions(Background(), "places", {}));
  EXPECT_EQ(LastBody(), Json({{"collection", "places"}, {"options", Json::object()}}));
  // Without the options variant the body has no "options" field at all, whereas the call above
  // sends an empty object.
  ASSERT_TRUE(g->CreateVertexCollection(Background(), "rooms"));
  EXPECT_EQ(LastBody(), Json({{"collection", "rooms"}}));
  EXPECT_TRUE(*g->VertexCollectionExists(Background(), "places"));
  EXPECT_FALSE(*g->VertexCollectionExists(Background(), "Places"));
  auto vertices = g->VertexCollections(Background());
  ASSERT_TRUE(vertices);
  std::vector<std::string> names;
  for (const auto& v : *vertices) names.push_back(v->Name());
  // "pets" comes from the changed constraint of "knows" and "things" from "likes"; "places" and
  // "rooms" were added by themselves. The order is checked too.
  EXPECT_EQ(names, (std::vector<std::string>{"people", "pets", "places", "rooms", "things"}));
  auto missing = g->VertexCollection(Background(), "cars");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // The context value becomes a query parameter of the removal. This has to be the last change in
  // the test, as the graph is gone afterwards.
  ASSERT_TRUE(g->Remove(WithValue(Background(), keyDropCollections, true)));
  EXPECT_EQ(Last().query, "dropCollections=true");
  // A graph that is gone is an error to the lookups, not a false answer.
  auto gone = g->EdgeCollectionExists(Background(), "knows");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(GraphsOnCluster, GraphScopedCollectionsHandTheirOperationsToThePlainOnes) {
  auto g = Social();
  ASSERT_TRUE(g);
  auto people = g->VertexCollection(Background(), "people");
  ASSERT_TRUE(people);
  // The same collection reached without the graph, to compare the requests of both.
  auto plain = db_->Collection(Background(), "people");
  ASSERT_TRUE(plain);

  auto viaGraph = (*people)->EnsureHashIndex(Background(), {"name"}, nullptr);
  ASSERT_TRUE(viaGraph) << viaGraph.error().Message();
  // The entry is copied, because Last() will refer to the next request once the plain call has
  // been made.
  const fakecluster::JournalEntry sentViaGraph = Last();
  auto direct = (*plain)->EnsureHashIndex(Background(), {"name"}, nullptr);
  ASSERT_TRUE(direct);
  EXPECT_EQ(Last().path, sentViaGraph.path);
  EXPECT_EQ(Last().query, sentViaGraph.query);
  EXPECT_EQ(Last().body, sentViaGraph.body);
  // The same index definition is asked for twice, and the second call has to give the index the
  // first one made.
  EXPECT_EQ(viaGraph->first->ID(), direct->first->ID());

  // Document writes go through the graph module; the existence test is the
  // plain collection's.
  ASSERT_TRUE((*people)->CreateDocument(Background(), Json{{"_key", "ann"}}));
  EXPECT_EQ(Last().path, "/_db/sales/_api/velkor/social/vertex/people");
  EXPECT_TRUE(*(*people)->DocumentExists(Background(), "ann"));
  EXPECT_EQ(Last().path, "/_db/sales/_api/document/people/ann");
  // The count sees the document written through the graph module, so both routes work on the same
  // data.
  EXPECT_EQ(*(*people)->Count(Background()), 1);

  // A collection of the graph that the database lacks: the plain error.
  ASSERT_TRUE(cluster_->documents().DropCollection("sales", "people", false));
  // The graph still names the collection, but the request goes to the database, which no longer
  // has it.
  auto props = (*people)->Properties(Background());
  ASSERT_FALSE(props);
  EXPECT_TRUE(IsNotFound(props.error()));

  // The lookup works from the graph's definition, so dropping "people" above does not affect it.
  auto knows = g->EdgeCollection(Background(), "knows");
  ASSERT_TRUE(knows);
  cluster_->journal().Clear();
  // Removal goes through the graph, with no options from the context.
  ASSERT_TRUE(knows->first->Remove(WithValue(Background(), keyWaitForSync, true)));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().path, "/_db/sales/_api/velkor/social/edge/knows");
  // keyWaitForSync was set in the context and must not show up as a query parameter.
  EXPECT_EQ(Last().query, "");
  // The made-up reply of 200 with an empty object stands in for one request, and the removal has
  // to report it as an error.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(200, "{}").Times(1));
  EXPECT_FALSE(knows->first->Remove(Background()));
}

TEST_F(GraphsOnCluster, GraphScopedNamesAreOneSegment) {
  // The graph is built from a definition without asking the server, so any name can be tried here.
  auto g = newGraph(graphDefinition{.Name = "my graph"}, db_);
  ASSERT_TRUE(g);
  auto c = newEdgeCollection("a/b", *g);
  ASSERT_TRUE(c);
  // The space becomes %20 and the slash %2F, so the graph and the collection each take up one
  // segment of the path.
  EXPECT_EQ(std::static_pointer_cast<graphCollection>(*c)->graphPath(), "_db/sales/_api/velkor/my%20graph/edge/a%2Fb");
  auto empty = newVertexCollection("", *g);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "name is empty");
  // A missing graph or database is reported as an error by the constructor, not at first use.
  auto nograph = newVertexCollection("v", nullptr);
  ASSERT_FALSE(nograph);
  EXPECT_EQ(nograph.error().Message(), "g is nil");
  EXPECT_EQ(newGraph(graphDefinition{}, db_).error().Message(), "name is empty");
  EXPECT_EQ(newGraph(graphDefinition{.Name = "g"}, nullptr).error().Message(), "db is nil");
}

}  // namespace
}  // namespace corvanesync::driver
