// The document operations of collections reached through a graph, against
// the simulated cluster over loopback (and a recording connection where a
// reply must be one the cluster never gives): the graph module's paths and
// reply fields on both sides, one request per document, the keys taken
// from the documents, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/graph.h"
#include "driver/v1/graph_collection.h"
#include "driver/v1/recording_connection_testing.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {

// With omitempty an empty Key disappears from the JSON although the type still declares it. That
// is the case in which getKeyFromDocument returns an empty string instead of an error.
struct graphDocPerson {
  std::string Key{};
  int N = 0;
};
CS_RECORD(graphDocPerson, CS_FIELD(Key, "_key", omitempty), CS_FIELD(N, "n"))

struct graphDocKeyless {
  // The type declares no "_key" at all, so taking a key from it fails whatever its value is.
  std::string Name{};
};
CS_RECORD(graphDocKeyless, CS_FIELD(Name, "name"))

namespace {

using testing::DatabaseOnCluster;

class GraphDocumentsOnCluster : public DatabaseOnCluster {
 protected:
  // Each test starts with a graph "social" whose edges "knows" run from and to "people", and with
  // both collections held as graph-scoped objects.
  void SetUp() override {
    DatabaseOnCluster::SetUp();
    CreateGraphOptions options;
    options.EdgeDefinitions = {{.Collection = "knows", .To = {"people"}, .From = {"people"}, .Options = {}}};
    auto g = db_->CreateGraph(Background(), "social", &options);
    ASSERT_TRUE(g) << g.error().Message();
    // CreateGraph returns the interface, while the collection constructors below take the
    // implementing type.
    g_ = std::static_pointer_cast<graph>(*g);
    edges_ = newEdgeCollection("knows", g_).value();
    vertices_ = newVertexCollection("people", g_).value();
    // The requests made by the setup are dropped from the journal, so Sent() counts from zero in
    // each test.
    cluster_->journal().Clear();
  }
  // The collection of a side.
  std::shared_ptr<Collection> Side(std::string_view side) const { return side == "edge" ? edges_ : vertices_; }

  std::shared_ptr<graph> g_;
  std::shared_ptr<Collection> edges_, vertices_;
};

// The steps build on each other: the document "a" made by the first is read, patched, replaced and
// removed by the later ones, and the last read needs it gone. They cannot be reordered.
TEST_F(GraphDocumentsOnCluster, OneDocumentGoesThroughTheGraphModuleOnBothSides) {
  for (std::string side : {"edge", "vertex"}) {
    SCOPED_TRACE(side);
    const std::shared_ptr<Collection> col = Side(side);
    const std::string path = "/_db/sales/_api/velkor/social/" + side + "/" + col->Name();
    // An edge goes as given: nothing checks or fills in "_from" and "_to".
    const Json doc = {{"_key", "a"}, {"_from", "nowhere/1"}, {"n", 1}};
    Json created;
    auto meta = col->CreateDocument(WithReturnNew(Background(), Target::Of(created)), doc);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(Last().method, "POST");
    EXPECT_EQ(Last().path, path);
    // The whole body is compared, so a field added or dropped on the way would show as well.
    EXPECT_EQ(LastBody(), doc);
    EXPECT_EQ(meta->Key, "a");
    EXPECT_EQ(meta->ID.String(), col->Name() + "/a");
    EXPECT_EQ(created["n"], 1);

    // The read gives its result in two forms, the metadata as return value and the full document
    // in the map.
    JsonMap read;
    auto got = col->ReadDocument(Background(), "a", read);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Last().method, "GET");
    EXPECT_EQ(Last().path, path + "/a");
    // Equal revisions show that the metadata of the creation describes the document as stored.
    EXPECT_EQ(got->Rev, meta->Rev);
    EXPECT_EQ(read["n"], 1);

    Json old, updated;
    auto patched = col->UpdateDocument(WithReturnNew(WithReturnOld(Background(), Target::Of(old)), Target::Of(updated)),
                                       "a", Json{{"m", 2}});
    ASSERT_TRUE(patched) << patched.error().Message();
    EXPECT_EQ(Last().method, "PATCH");
    // The query is compared as text. returnNew stands first in it although the old slot was put
    // into the context first.
    EXPECT_EQ(Last().query, "returnNew=true&returnOld=true");
    // OldRev ties the patch to the revision the creation returned. The two slots then show both
    // states: "n" from before the patch and "m" after it.
    EXPECT_EQ(patched->OldRev, meta->Rev);
    EXPECT_EQ(old["n"], 1);
    EXPECT_EQ(updated["m"], 2);

    auto replaced = col->ReplaceDocument(Background(), "a", Json{{"r", 3}});
    // replaceOne accepts 201 and 202, so this also shows that the cluster does not answer a
    // replace with 200.
    ASSERT_TRUE(replaced) << replaced.error().Message();
    EXPECT_EQ(Last().method, "PUT");

    auto removed = col->RemoveDocument(Background(), "a");
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(Last().method, "DELETE");
    EXPECT_EQ(Last().path, path + "/a");
    EXPECT_EQ(removed->Key, "a");

    auto missing = col->ReadDocument(Background(), "a", read);
    ASSERT_FALSE(missing);
    // The read after the removal has to come back as a not-found error, which shows that the
    // removal took effect and was not merely answered.
    EXPECT_TRUE(IsNotFound(missing.error()));
  }
}

// The graph module honours the revision and merge options as the plain
// document routes do: no lost update through a graph's collection.
TEST_F(GraphDocumentsOnCluster, WritesHonourTheRevisionAndMergeOptions) {
  for (std::string side : {"edge", "vertex"}) {
    SCOPED_TRACE(side);
    const std::shared_ptr<Collection> col = Side(side);
    auto first = col->CreateDocument(Background(), Json{{"_key", "r"}, {"n", 1}, {"sub", {{"a", 1}}}});
    ASSERT_TRUE(first) << first.error().Message();
    // This write gives the document a new revision, which makes first->Rev out of date for the
    // three attempts that follow.
    auto second = col->UpdateDocument(Background(), "r", Json{{"n", 2}});
    ASSERT_TRUE(second) << second.error().Message();

    // A replace or removal expecting the first revision comes too late.
    auto stale = col->ReplaceDocument(WithRevision(Background(), first->Rev), "r", Json{{"n", 3}});
    ASSERT_FALSE(stale);
    EXPECT_TRUE(IsPreconditionFailed(stale.error())) << stale.error().Message();
    // The revision from the context travels in the If-Match header, not in the body.
    EXPECT_EQ(Last().header.Get("If-Match"), first->Rev);
    // Here the old revision stands in the document itself, and keyIgnoreRevs set to false asks the
    // server to compare it. No revision is put into the context.
    auto staleInBody =
        col->ReplaceDocument(WithValue(Background(), keyIgnoreRevs, false), "r", Json{{"_rev", first->Rev}, {"n", 3}});
    ASSERT_FALSE(staleInBody);
    EXPECT_TRUE(IsPreconditionFailed(staleInBody.error())) << staleInBody.error().Message();
    // The removal has to be refused too, since the update further down still needs the document.
    auto staleRemoval = col->RemoveDocument(WithRevision(Background(), first->Rev), "r");
    ASSERT_FALSE(staleRemoval);
    EXPECT_TRUE(IsPreconditionFailed(staleRemoval.error())) << staleRemoval.error().Message();

    // Null members removed, objects replaced instead of merged.
    const Context plain = WithValue(WithValue(Background(), keyKeepNull, false), keyMergeObjects, false);
    // The document still holds n = 2 and sub = {"a":1}, as the three stale writes changed nothing.
    // The null then takes "n" away, and "sub" becomes {"b":2}; a merge would have left
    // {"a":1,"b":2}.
    ASSERT_TRUE(col->UpdateDocument(plain, "r", Json{{"n", nullptr}, {"sub", {{"b", 2}}}}));
    JsonMap read;
    ASSERT_TRUE(col->ReadDocument(Background(), "r", read));
    EXPECT_FALSE(read.contains("n"));
    EXPECT_EQ(read["sub"], Json({{"b", 2}}));
  }
}

TEST_F(GraphDocumentsOnCluster, ExistenceAndImportArePlainCollectionRequests) {
  ASSERT_TRUE(vertices_->CreateDocument(Background(), Json{{"_key", "a"}}));
  // The creation is taken out of the journal, so the count at the end covers the existence test
  // and the import alone.
  cluster_->journal().Clear();
  EXPECT_TRUE(*vertices_->DocumentExists(Background(), "a"));
  // The path has no graph in it: the existence test goes to the plain document route even though
  // the collection was reached through the graph.
  EXPECT_EQ(Last().path, "/_db/sales/_api/document/people/a");
  auto stats =
      edges_->ImportDocuments(Background(), std::vector<Json>{{{"_from", "people/a"}, {"_to", "people/a"}}}, nullptr);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->Created, 1);
  EXPECT_EQ(Last().path, "/_db/sales/_api/import");
  // One request for the existence test and one for the import make two.
  EXPECT_EQ(Sent(), 2u);
}

TEST_F(GraphDocumentsOnCluster, RemovalRefusesAReturnOldSlotBeforeSending) {
  Json old;
  struct Case {
    std::string side;
    std::string message;
  };
  for (const Case& c : {Case{"edge", "ReturnOld is not supported when removing edges"},
                        Case{"vertex", "ReturnOld is not support when removing vertices"}}) {
    SCOPED_TRACE(c.side);
    // Neither side holds a document "a" here. The refusal is still an argument error and not a
    // not-found one, because the slot is looked at before a request is built.
    auto one = Side(c.side)->RemoveDocument(WithReturnOld(Background(), Target::Of(old)), "a");
    ASSERT_FALSE(one);
    EXPECT_TRUE(IsInvalidArgument(one.error()));
    EXPECT_EQ(one.error().Message(), c.message);
    // An operation on many documents takes a list with one slot per document, here two for the
    // keys "a" and "b".
    const std::vector<std::any> slots = {Target::Of(old), Target::Of(old)};
    auto many = Side(c.side)->RemoveDocuments(WithReturnOld(Background(), slots), std::vector<std::string>{"a", "b"});
    // The call itself succeeds, since the refusal comes from the worker of each element. It shows
    // up once per key in Errors.
    ASSERT_TRUE(many);
    ASSERT_EQ(many->Errors.errors().size(), 2u);
    for (const Error& e : many->Errors.errors()) EXPECT_EQ(e.Message(), c.message);
  }
  // The count covers both sides, with the single removals and the lists.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(GraphDocumentsOnCluster, ManyDocumentsSendOneRequestEachInOrder) {
  // The same key twice: the second creation meets the document the first one has just written.
  auto created = vertices_->CreateDocuments(Background(), std::vector<Json>{{{"_key", "a"}}, {{"_key", "a"}}});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(created->Meta[0].Key, "a");
  // An Error that converts to false stands for no error, so the first element succeeded.
  EXPECT_FALSE(created->Errors.errors()[0]);
  EXPECT_TRUE(IsConflict(created->Errors.errors()[1]));
  EXPECT_TRUE(created->Meta[1].Key.empty());

  std::vector<JsonMap> read(2);
  // The missing key comes first on purpose: the second read still has to run and fill the target
  // at its own index.
  auto got = vertices_->ReadDocuments(Background(), std::vector<std::string>{"nope", "a"}, read);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(IsNotFound(got->Errors.errors()[0]));
  EXPECT_EQ(read[1]["_key"], "a");

  // An empty list is a success with empty lists, not an argument error.
  auto none = vertices_->CreateDocuments(Background(), std::vector<Json>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Meta.empty());
  // Two creations and two reads make four; the empty list added none.
  EXPECT_EQ(Sent(), 4u);

  // Silent: no lists once something was sent, even with a refused element.
  auto silent =
      vertices_->RemoveDocuments(WithValue(Background(), keySilent, true), std::vector<std::string>{"missing", "a"});
  ASSERT_TRUE(silent);
  // The removal of "missing" fails, yet its error is not listed, as its outcome carries the silent
  // flag too.
  EXPECT_TRUE(silent->Meta.empty());
  EXPECT_TRUE(silent->Errors.errors().empty());
  // The removal of "a" was carried out although the result says nothing about it, and although the
  // element before it failed.
  EXPECT_FALSE(*vertices_->DocumentExists(Background(), "a"));
}

TEST_F(GraphDocumentsOnCluster, KeysComeFromTheDocumentsWhenNoneAreGiven) {
  // Both documents the updates below aim at have to exist, or their elements would fail with not
  // found.
  ASSERT_TRUE(vertices_->CreateDocuments(Background(), std::vector<Json>{{{"_key", "a"}}, {{"_key", "c"}}}));
  cluster_->journal().Clear();

  // Records: an empty "_key" reaches the worker, which refuses it alone.
  const std::vector<const graphDocPerson*> people = {new graphDocPerson{"a", 1}, new graphDocPerson{"", 2},
                                                     new graphDocPerson{"c", 3}};
  // With std::nullopt for the keys each key is read from its document. The elements are pointers
  // to records, which count as records, not as references.
  auto updated = vertices_->UpdateDocuments(Background(), std::nullopt, people);
  // The records are freed before the result is examined; it holds metadata and errors, nothing
  // that points into them.
  for (const auto* p : people) delete p;
  ASSERT_TRUE(updated) << updated.error().Message();
  // Three elements but two requests: the one with the empty key was refused before sending.
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(updated->Meta[0].Key, "a");
  EXPECT_EQ(updated->Errors.errors()[1].Message(), "key is empty");
  EXPECT_TRUE(updated->Meta[1].Key.empty());
  // The last request is for "c", which shows that the loop went on after the refused element.
  EXPECT_EQ(Last().path, "/_db/sales/_api/velkor/social/vertex/people/c");

  // Maps: a map without "_key" fails for its element only.
  auto replaced = vertices_->ReplaceDocuments(Background(), std::nullopt,
                                              std::vector<JsonMap>{{{"_key", "a"}, {"n", 1}}, {{"n", 2}}});
  // The call succeeds although one of its elements has no key.
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_FALSE(replaced->Errors.errors()[0]);
  EXPECT_EQ(replaced->Errors.errors()[1].Message(), "Document contains no '_key' entry");

  // Requests were sent above, so the count is taken here and compared at the end to show that none
  // of the cases adds to it.
  const size_t before = Sent();
  graphDocPerson held{"a", 1};
  // The address of this pointer is a pointer to a pointer, which is refused, while a single
  // pointer to a record would be accepted.
  const graphDocPerson* inner = &held;
  struct Case {
    std::string name;
    BodyValue document;
    std::string message;
  };
  const Case cases[] = {
      {"record without _key", BodyValue::Of(graphDocKeyless{"x"}), "Document contains no '_key' field"},
      {"reference to a reference", BodyValue::Of(&inner), "Document must be struct or map. Got ptr"},
      {"absent", BodyValue::Of(static_cast<const graphDocPerson*>(nullptr)), "Document is nil"},
      {"text", BodyValue::Of(std::string("a")), "Document must be struct or map. Got string"},
      {"number", BodyValue::Of(7), "Document must be struct or map. Got int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is built by hand so that its element can be of a kind refused as a document.
    // Because is_list is true, the check of the list passes and the element itself is what gets
    // judged.
    BodyArray one{.is_list = true, .kind = {}, .elements = {c.document}};
    auto r = vertices_->UpdateDocumentsValues(Background(), std::nullopt, one);
    // The refusal belongs to the element: the call returns a result, and the message is found at
    // index 0.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(IsInvalidArgument(r->Errors.errors()[0]));
    EXPECT_EQ(r->Errors.errors()[0].Message(), c.message);
  }
  // None of the refused documents led to a request.
  EXPECT_EQ(Sent(), before);
}

// A write that took place keeps its metadata beside the error of a slot
// that cannot take the document, alone or as an element of many.
TEST_F(GraphDocumentsOnCluster, AnUndecodableSlotKeepsTheMetadataBesideTheError) {
  for (std::string side : {"edge", "vertex"}) {
    SCOPED_TRACE(side);
    const std::shared_ptr<Collection> col = Side(side);
    // An integer cannot take a JSON object, so filling this target fails after the server has
    // already answered.
    int notADocument = 0;
    auto one = col->CreateDocument(WithReturnNew(Background(), Target::Of(notADocument)), Json{{"_key", "a"}});
    // The creation is reported as an error although the document now exists. The rest of the test
    // depends on it having been stored.
    ASSERT_FALSE(one);
    const DocumentMeta* meta = DocumentMetaOf(one.error());
    // The check stops the test on null, as the metadata is read through this pointer from here on.
    ASSERT_NE(meta, nullptr) << one.error().Message();
    EXPECT_EQ(meta->ID.String(), col->Name() + "/a");
    EXPECT_FALSE(meta->Rev.empty());
    // A read behaves alike: its metadata is parsed before the target is filled, so the error
    // carries it.
    auto read = col->ReadDocument(Background(), "a", notADocument);
    ASSERT_FALSE(read);
    ASSERT_NE(DocumentMetaOf(read.error()), nullptr) << read.error().Message();
    EXPECT_EQ(DocumentMetaOf(read.error())->Rev, meta->Rev);

    const std::vector<std::any> slots = {Target::Of(notADocument), Target::Of(notADocument)};
    // Element 0 is written and fails on its slot, while element 1 fails in the request itself. The
    // two kinds of failure stand side by side in one result.
    auto many = col->UpdateDocuments(WithReturnOld(Background(), slots), std::vector<std::string>{"a", "missing"},
                                     std::vector<Json>{{{"n", 1}}, {{"n", 2}}});
    ASSERT_TRUE(many) << many.error().Message();
    ASSERT_EQ(many->Errors.errors().size(), 2u);
    EXPECT_TRUE(many->Errors.errors()[0]);
    EXPECT_EQ(many->Meta[0].Key, "a");
    // The old revision is that of the creation, which shows that the patch was applied despite its
    // error.
    EXPECT_EQ(many->Meta[0].OldRev, meta->Rev);
    EXPECT_TRUE(IsNotFound(many->Errors.errors()[1]));
    // Nothing was written for the missing document, so there is no metadata beside its error.
    EXPECT_TRUE(many->Meta[1].Key.empty());
  }
}

TEST_F(GraphDocumentsOnCluster, ArgumentChecksEndTheOperationBeforeSending) {
  // Three targets are set against two keys, which is one key too few for the count check.
  std::vector<JsonMap> three(3);
  JsonMap notAList;
  const std::vector<std::string> two = {"a", "b"};
  struct Case {
    std::string name;
    // The call is stored and run later inside the loop, so that a failure is reported under the
    // name of its case.
    std::function<Result<ManyDocuments>()> call;
    std::string message;
  };
  const Case cases[] = {
      {"results no list", [&] { return edges_->ReadDocuments(Background(), two, notAList); },
       "results data must be of kind Array, got map"},
      {"keys nil", [&] { return edges_->ReadDocuments(Background(), std::nullopt, three); }, "keys nil"},
      {"fewer keys", [&] { return edges_->ReadDocuments(Background(), two, three); }, "expected 3 keys, got 2"},
      {"updates no list", [&] { return edges_->UpdateDocuments(Background(), std::nullopt, notAList); },
       "updates data must be of kind Array, got map"},
      {"documents no list", [&] { return edges_->CreateDocuments(Background(), notAList); },
       "documents data must be of kind Array, got map"},
      {"empty key",
       [&] {
         // The first key is valid, but the empty second one refuses the whole list, so "a" is not
         // replaced either.
         return edges_->ReplaceDocuments(Background(), std::vector<std::string>{"a", ""},
                                         std::vector<Json>{{{"n", 1}}, {{"n", 2}}});
       },
       "key is empty"},
      {"empty removal key", [&] { return edges_->RemoveDocuments(Background(), std::vector<std::string>{""}); },
       "key is empty"},
      {"removal revisions without keys",
       [&] {
         // Missing keys alone would be an empty success for a removal; the revisions beside them
         // turn it into an error.
         return edges_->RemoveDocuments(WithValue(Background(), keyRevisions, std::vector<std::string>{"1"}),
                                        std::nullopt);
       },
       "keys nil while revisions are given"},
      // Refused whole: element 1 would fail only after element 0 was written.
      {"revisions short",
       [&] {
         // One revision is given for two documents, so checkRevisionCount refuses the call before
         // element 0 is sent.
         return edges_->UpdateDocuments(WithValue(Background(), keyRevisions, std::vector<std::string>{"1"}), two,
                                        std::vector<Json>{{{"n", 1}}, {{"n", 2}}});
       },
       "Index out of range: revisions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    // Here the Result itself is the failure. In the tests with refused elements it succeeds and
    // the errors are in its list.
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArgument(r.error()));
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The count spans the whole table: no case sent anything, not even for its valid elements.
  EXPECT_EQ(Sent(), 0u);
}

TEST(GraphDocumentsRecorded, AReplaceAnsweredWith200IsAnErrorAnUpdateIsNotAndKeysAreOneSegment) {
  // This connection returns the replies queued with Answer and keeps the requests, so a status can
  // be tried that the cluster does not give to a replace.
  auto conn = std::make_shared<testing::RecordingConnection>();
  auto db = newDatabase("sales", conn).value();
  auto g = newGraph(graphDefinition{.Name = "social"}, db).value();
  auto col = newEdgeCollection("knows", g).value();
  conn->Answer(200, R"({"edge":{"_key":"a/b","_rev":"2"}})");
  // The key stays one path segment.
  auto updated = col->UpdateDocument(Background(), "a/b", Json{{"n", 1}});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->Rev, "2");
  // The same status as for the update above, so the different outcome comes from the accepted
  // statuses of the two operations and not from the reply.
  conn->Answer(200, R"({"edge":{"_key":"a","_rev":"3"}})");
  auto replaced = col->ReplaceDocument(Background(), "a", Json{{"n", 1}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Message(), "Unexpected status code 200");
  ASSERT_EQ(conn->requests().size(), 2u);
  // The slash in the key is escaped to %2F. These paths have no leading slash, as they are
  // recorded the way the driver builds them, unlike those in the cluster's journal.
  EXPECT_EQ(conn->requests()[0].path, "_db/sales/_api/velkor/social/edge/knows/a%2Fb");
  EXPECT_EQ(conn->requests()[1].path, "_db/sales/_api/velkor/social/edge/knows/a");
}

}  // namespace
}  // namespace corvanesync::driver
