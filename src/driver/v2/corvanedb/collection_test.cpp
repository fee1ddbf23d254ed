/*
 * Drives the collection, document and index calls of the driver against a fake cluster that is
 * started anew for each test of the fixture. Most tests look at both ends of a call: the value or
 * error the driver hands back, and the request the coordinator wrote to its journal. A test that
 * needs a failure the cluster would not give by itself plants it with `Answer` just before the
 * call. `Last` reads the newest journal entry, so a check on it must follow its call before any
 * other request is made. Record texts and option modifiers are checked without sending anything.
 */
#include "driver/v2/corvanedb/collection.h"

#include <gtest/gtest.h>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/shared/errors.h"
#include "driver/v2/shared/testing.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::corvanedb {
namespace {

using fakecluster::Fault;
using Json = nlohmann::json;
using shared::testing::Corvane;

// The call's error; a success is an error that no assertion accepts.
template <class T>
Error ErrorOf(Result<T> r) {
  // A successful result is dropped unread, so this fits only calls that are expected to fail. `r`
  // is taken by value, which lets the error be moved out.
  return r ? errors::New("succeeded") : std::move(r).error();
}

// Gives each test its own cluster with the database "shop" and the collection "items", so counts
// and journal totals start from a known state and no test sees the documents of another.
class CollectionTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the connection takes its address and authorization
  // from the running cluster, the client takes the connection, and the database and collection are
  // created through real requests. These requests are already in the journal when a test body
  // starts.
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    // With a single coordinator, `endpoints()[0]`, the target of the connection, and
    // `coordinator(0)`, where `Answer` plants its fault, are the same server.
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 2;
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(cluster_->endpoints()[0])})
                    .value();
    client_ = Client::NewClient(conn);
    db_ = client_->CreateDatabase(ctx(), "shop", nullptr).value();
    CreateCollectionProperties props;
    // The sharding test relies on this 2, both in the properties and in the size of the shard map.
    props.NumberOfShards = 2;
    coll_ = std::make_unique<Collection>(db_->CreateCollection(ctx(), "items", &props).value());
  }

  // Replaces the response to one request on `path`, which includes the "/_db/shop" prefix.
  // `Times(1)` uses the fault up, so later requests on that path get the cluster's own answers
  // again.
  void Answer(std::string_view path, int status, std::string body) {
    cluster_->coordinator(0).InjectFault(Fault::Respond(status, std::move(body)).OnPath(std::string(path)).Times(1));
  }
  // The last request the coordinator received.
  fakecluster::JournalEntry Last() { return cluster_->journal().Entries().back(); }
  const Context& ctx() { return ctx_.ctx(); }

  // Members are destroyed in reverse order, so the cluster declared first outlives the collection,
  // database and client that talk to it.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Collection> coll_;
  // The ten seconds start when the fixture is built and are shared by `SetUp` and all calls of the
  // test; they are not granted per call.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

// Takes one collection through its whole life, with each step building on the state the previous
// one left.
TEST_F(CollectionTest, CollectionsAreCreatedCountedShardedTruncatedAndRemoved) {
  EXPECT_TRUE(db_->CollectionExists(ctx(), "items").value());
  EXPECT_FALSE(db_->CollectionExists(ctx(), "nope").value());
  // The same absence has two forms: `CollectionExists` answers false, while `Collection` returns a
  // not-found error that carries the database's error number.
  auto missing = db_->Collection(ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(shared::IsNotFound(missing.error()));
  EXPECT_EQ(Corvane(missing.error()).ErrorNum, shared::ErrCorvaneDataSourceNotFound);
  // Only a missing collection may become false. A 500 has to come back as an error, or a failing
  // server would look like an absent collection.
  Answer("/_db/shop/_api/collection/items", 500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"x"})");
  auto failed = db_->CollectionExists(ctx(), "items");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Corvane(failed.error()).Code, 500);

  // The assertion covers the request as a whole, not the single documents. The count of 3 below
  // shows that all were stored, including the third, which has no key of its own.
  ASSERT_TRUE(coll_->CreateDocuments(ctx(), Json::parse(R"([{"_key":"a"},{"_key":"b"},{}])")));
  EXPECT_EQ(coll_->Count(ctx()).value(), 3);
  const CollectionProperties props = coll_->Properties(ctx()).value();
  EXPECT_EQ(props.Extended.NumberOfShards, 2);
  EXPECT_EQ(props.Extended.Info.Name, "items");
  EXPECT_FALSE(props.IsTethra());

  // The true flag is what puts `details=true` in the query. Each of the two shards lists one
  // server, since creation asked for no replication factor.
  const CollectionShards shards = coll_->Shards(ctx(), true).value();
  ASSERT_EQ(shards.Shards.size(), 2u);
  for (const auto& [id, servers] : shards.Shards) EXPECT_EQ(servers.size(), 1u) << id;
  EXPECT_EQ(Last().query, "details=true");

  SetCollectionPropertiesOptions change;
  // `WaitForSync` is the one option set here; reading the properties back shows that the change
  // reached the collection.
  change.WaitForSync = true;
  ASSERT_TRUE(coll_->SetProperties(ctx(), change));
  EXPECT_TRUE(coll_->Properties(ctx()).value().Extended.WaitForSync);

  ASSERT_TRUE(coll_->Truncate(ctx()));
  // Truncate has nothing to send, yet its body is an empty JSON object ended by a newline.
  EXPECT_EQ(Last().body, "{}\n");
  EXPECT_EQ(coll_->Count(ctx()).value(), 0);
  auto names = db_->Collections(ctx()).value();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].Name(), "items");
  ASSERT_TRUE(coll_->Remove(ctx()));
  // The `Collection` object stays usable after the removal, but its calls now fail with not found.
  EXPECT_TRUE(shared::IsNotFound(coll_->Count(ctx()).error()));
}

TEST_F(CollectionTest, CreationSendsTheNameAndTheKeyOptionsAsSet) {
  CreateCollectionProperties props;
  // Sets the plain flag, not `AllowUserKeysPtr`. The key shows up in the body only because `Init`
  // copies the flag before the properties are written.
  props.KeyOptions = CollectionKeyOptions{.AllowUserKeys = true};
  props.ReplicationFactor = ReplicationFactorTethra;
  CreateCollectionOptions options{.EnforceReplicationFactor = false};
  auto tethra = db_->CreateCollectionWithOptions(ctx(), "t", &props, &options).value();
  // Comparing parsed JSON leaves the key order open. It also proves that the enforce option stays
  // out of the body; it appears in the query instead, where false is sent as a value.
  EXPECT_EQ(Json::parse(Last().body),
            Json::parse(R"({"name":"t","keyOptions":{"allowUserKeys":true},"replicationFactor":"tethra"})"));
  EXPECT_EQ(Last().query, "enforceReplicationFactor=false");
  EXPECT_TRUE(tethra.Properties(ctx()).value().IsTethra());
  // Null properties are allowed, and the body then holds just the name.
  ASSERT_TRUE(db_->CreateCollection(ctx(), "plain", nullptr));
  EXPECT_EQ(Last().body, "{\"name\":\"plain\"}\n");
}

TEST(CollectionRecords, WriteTheKeysTheirTablesFix) {
  // A plain false flag cannot be told from an unset one, so `Init` leaves the optional empty. The
  // key options are present but hold nothing, hence `{}` in place of a missing key.
  CreateCollectionProperties plain_false;
  plain_false.KeyOptions = CollectionKeyOptions{};
  plain_false.Init();
  CollectionExtendedInfo tethra;
  tethra.ReplicationFactor = ReplicationFactorTethra;
  // Each text is marshalled while the table is built; the loop below only compares, and prints the
  // case name on a mismatch.
  const struct {
    std::string name;
    Result<std::string> text;
    std::string want;
  } cases[] = {
      {"extended info without key options", corvanesync::json::Marshal(CollectionExtendedInfo{}),
       R"({"keyOptions":{}})"},
      {"tethra", corvanesync::json::Marshal(tethra), R"({"keyOptions":{},"replicationFactor":"tethra"})"},
      {"plain allow flag false", corvanesync::json::Marshal(plain_false), R"({"keyOptions":{}})"},
      {"replication factor 0 left out", corvanesync::json::Marshal(SetCollectionPropertiesOptions{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.value(), c.want) << c.name;
}

// Results come in the order of the input, one per `Read`, and a failed document does not end the
// reading.
TEST_F(CollectionTest, ManyDocumentsAreReadOneResultAtATime) {
  // The second "a" collides with the first. The request still succeeds, and the conflict appears
  // only when the second result is read.
  auto reader = coll_->CreateDocuments(ctx(), Json::parse(R"([{"_key":"a"},{"_key":"a"},{"_key":"b"}])")).value();
  CollectionDocumentCreateResponse r;
  ASSERT_TRUE(reader.Read(r));
  EXPECT_EQ(r.Key, "a");
  EXPECT_EQ(r.ID, "items/a");
  EXPECT_FALSE(r.Rev.empty());
  auto st = reader.Read(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(shared::IsConflict(st.error()));
  EXPECT_EQ(Corvane(st.error()).ErrorNum, shared::ErrCorvaneUniqueConstraintViolated);
  // The response is filled in on a failed read too, so the caller can inspect it beside the
  // returned error.
  EXPECT_TRUE(r.Error.value_or(false));
  ASSERT_TRUE(reader.Read(r));
  EXPECT_EQ(r.Key, "b");
  // Reading past the end is repeatable: the second call gives the same no-more-documents error.
  EXPECT_TRUE(shared::IsNoMoreDocuments(reader.Read(r).error()));
  EXPECT_TRUE(shared::IsNoMoreDocuments(reader.Read(r).error()));

  // Many-document requests carry no driver header; single ones do.
  EXPECT_FALSE(Last().header.Has("x-corvane-driver"));
  ASSERT_TRUE(coll_->DocumentExists(ctx(), "a"));
  EXPECT_EQ(Last().header.Get("x-corvane-driver"), "corvanedb-driver/1.6.0");

  // A single object is refused, because a many-document call needs a JSON list even for one
  // document.
  auto refused = coll_->CreateDocuments(ctx(), Json::parse(R"({"_key":"c"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Input documents should be list");
}

TEST_F(CollectionTest, TheRestorerReplacesWhatACreateFindsExisting) {
  ASSERT_TRUE(coll_->CreateDocument(ctx(), Json{{"_key", "k"}, {"v", 1}}));
  // The restored copy brings its own `_rev`, which differs from the one the cluster gave the
  // existing document.
  const Json restored = {{"_key", "k"}, {"_rev", "_restored-1"}, {"v", 2}};
  // Either error kind is accepted, as the test only needs the plain create to refuse an existing
  // key.
  auto conflict = coll_->CreateDocument(ctx(), restored);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(shared::IsConflict(conflict.error()) || shared::IsPreconditionFailed(conflict.error()));

  // With these two options the replace goes through despite the differing revision, and the stored
  // document keeps the `_rev` of the body.
  CollectionDocumentReplaceOptions options{.IgnoreRevs = true, .IsRestore = true};
  Json old_doc;
  // The target receives the document as it was before the replace, so `v` is 1 there and 2 in the
  // later read. `old_doc` must live until the call is done.
  options.OldObject = JSONTarget(old_doc);
  auto replaced = coll_->ReplaceDocumentWithOptions(ctx(), "k", restored, &options).value();
  EXPECT_EQ(replaced.Rev, "_restored-1");
  EXPECT_EQ(old_doc["v"], 1);
  Json now;
  EXPECT_EQ(coll_->ReadDocument(ctx(), "k", newUnmarshalInto(&now)).value().Rev, "_restored-1");
  EXPECT_EQ(now["v"], 2);

  // Many at once, as a shard task restores a batch.
  CollectionDocumentCreateOptions create{.Overwrite = true, .IgnoreRevs = true, .IsRestore = true};
  // One batch covers both cases: "k" exists and is overwritten with its given revision, while "n"
  // is new and has no `_rev` to compare.
  auto reader =
      coll_->CreateDocumentsWithOptions(ctx(), Json::parse(R"([{"_key":"k","_rev":"_r-2"},{"_key":"n"}])"), &create)
          .value();
  CollectionDocumentCreateResponse r;
  ASSERT_TRUE(reader.Read(r));
  EXPECT_EQ(r.Rev, "_r-2");
  ASSERT_TRUE(reader.Read(r));
  EXPECT_EQ(r.Key, "n");
}

TEST_F(CollectionTest, DeleteAndReadOfManyReportMissingDocumentsInPlace) {
  ASSERT_TRUE(coll_->CreateDocuments(ctx(), Json::parse(R"([{"_key":"a","v":1},{"_key":"b","v":2}])")));
  // "zz" was never stored. The call succeeds anyway, and the absence is reported by the second
  // `Read`, in the place of that key.
  auto read = coll_->ReadDocuments(ctx(), {"b", "zz"}).value();
  CollectionDocumentReadResponse rr;
  Json doc;
  ASSERT_TRUE(read.Read(rr, newUnmarshalInto(&doc)));
  EXPECT_EQ(doc["v"], 2);
  auto missing = read.Read(rr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(shared::IsNotFound(missing.error()));
  // No option was passed, so `ReadDocuments` adds this parameter by itself.
  EXPECT_EQ(Last().query, "onlyget=true");

  CollectionDocumentDeleteOptions options{.ReturnOld = true};
  // The missing key stands in the middle to show that the deletes around it still happen and that
  // the reader moves on to "b" afterwards.
  auto deleted = coll_->DeleteDocumentsWithOptions(ctx(), std::vector<std::string>{"a", "gone", "b"}, &options).value();
  CollectionDocumentDeleteResponse d;
  ASSERT_TRUE(deleted.Read(d));
  EXPECT_EQ(d.Old["v"], 1);
  auto gone = deleted.Read(d);
  EXPECT_EQ(Corvane(gone.error()).ErrorNum, shared::ErrCorvaneDocumentNotFound);
  EXPECT_EQ(Corvane(gone.error()).Code, 404);
  ASSERT_TRUE(deleted.Read(d));
  EXPECT_EQ(d.Key, "b");
  EXPECT_TRUE(shared::IsNoMoreDocuments(deleted.Read(d).error()));
  EXPECT_EQ(coll_->Count(ctx()).value(), 0);
}

// When the whole request fails, all five operations report the status. Delete and read also pass
// on the error number from the body, whereas create, update and replace leave it at 0.
TEST_F(CollectionTest, AFailedManyDocumentRequestTellsItsStatusAsTheOperationDefines) {
  const std::string envelope = R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"gone"})";
  const std::vector<std::string> keys = {"a"};
  struct Case {
    std::string name;
    std::function<Error()> call;
    int64_t errorNum;
  };
  // The calls are wrapped in lambdas so that each runs after its own fault is planted, not while
  // the table is built.
  const Case cases[] = {
      {"create", [&] { return ErrorOf(coll_->CreateDocuments(ctx(), keys)); }, 0},
      {"update", [&] { return ErrorOf(coll_->UpdateDocuments(ctx(), keys)); }, 0},
      {"replace", [&] { return ErrorOf(coll_->ReplaceDocuments(ctx(), keys)); }, 0},
      {"delete", [&] { return ErrorOf(coll_->DeleteDocuments(ctx(), keys)); }, 1203},
      {"read", [&] { return ErrorOf(coll_->ReadDocuments(ctx(), keys)); }, 1203},
  };
  for (const auto& c : cases) {
    // Planted anew in each round because a fault serves one request; all five operations use this
    // same path.
    Answer("/_db/shop/_api/document/items", 404, envelope);
    const Error err = c.call();
    EXPECT_EQ(Corvane(err).Code, 404) << c.name;
    EXPECT_EQ(Corvane(err).ErrorNum, c.errorNum) << c.name;
  }
}

TEST_F(CollectionTest, DocumentExistsTellsMissingFromFailing) {
  ASSERT_TRUE(coll_->CreateDocument(ctx(), Json{{"_key", "a"}}));
  EXPECT_TRUE(coll_->DocumentExists(ctx(), "a").value());
  EXPECT_FALSE(coll_->DocumentExists(ctx(), "b").value());
  // The check is a HEAD request, which has no response body, so only the status can be reported
  // and the error number stays 0.
  Answer("/_db/shop/_api/document/items/a", 500, "");
  auto failed = coll_->DocumentExists(ctx(), "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Corvane(failed.error()).Code, 500);
  EXPECT_EQ(Corvane(failed.error()).ErrorNum, 0);
  EXPECT_EQ(Last().method, "HEAD");
}

// Applies the modifiers to bare requests, so the expected text is exactly what the options add.
TEST_F(CollectionTest, OptionsBecomeTheQueryAndHeadersTheTableLists) {
  Json target;
  struct Case {
    std::string name;
    connection::RequestModifier modifier;
    std::string url;
    std::map<std::string, std::string> headers;
  };
  // Unset options add nothing, while an optional set to false is sent as false. Giving a target
  // for the new or old object turns into `returnNew` or `returnOld`. An empty `IfMatch` adds no
  // header, and the query keys come out in alphabetical order.
  const Case cases[] = {
      {"create, all",
       CollectionDocumentCreateOptions{.WithWaitForSync = true,
                                       .Overwrite = false,
                                       .OverwriteMode = CollectionDocumentCreateOverwriteMode{"update"},
                                       .Silent = false,
                                       .NewObject = JSONTarget(target),
                                       .OldObject = JSONTarget(target),
                                       .RefillIndexCaches = true,
                                       .KeepNull = false,
                                       .MergeObjects = true,
                                       .IgnoreRevs = true,
                                       .IsRestore = true}
           .modifyRequest(),
       "ignoreRevs=true&isRestore=true&keepNull=false&mergeObjects=true&overwrite=false&overwriteMode=update&"
       "refillIndexCaches=true&returnNew=true&returnOld=true&silent=false&waitForSync=true",
       {}},
      {"create, none", CollectionDocumentCreateOptions{}.modifyRequest(), "", {}},
      {"update",
       CollectionDocumentUpdateOptions{.IfMatch = "r1", .KeepNull = true}.modifyRequest(),
       "keepNull=true",
       {{"If-Match", "r1"}}},
      {"replace",
       CollectionDocumentReplaceOptions{.IfMatch = "", .IsRestore = false}.modifyRequest(),
       "isRestore=false",
       {}},
      {"delete", CollectionDocumentDeleteOptions{.ReturnOld = false}.modifyRequest(), "returnOld=false", {}},
      {"read",
       CollectionDocumentReadOptions{
           .IfNoneMatch = "r2", .IgnoreRevs = true, .AllowDirtyReads = false, .TransactionID = "t9"}
           .modifyRequest(),
       "ignoreRevs=true",
       {{"If-None-Match", "r2"}, {"x-corvane-allow-dirty-read", "false"}, {"x-corvane-trx-id", "t9"}}},
  };
  for (const auto& c : cases) {
    connection::Request req("GET", "http://h", "p", "http://h");
    ASSERT_TRUE(c.modifier(req)) << c.name;
    const std::string url = req.URL();
    // For "keepNull=true" the part after the question mark is compared; a URL without one counts
    // as an empty query.
    const size_t q = url.find('?');
    EXPECT_EQ(q == std::string::npos ? "" : url.substr(q + 1), c.url) << c.name;
    // The whole header map is compared, so an unexpected extra header fails the case too.
    EXPECT_EQ(req.Headers(), c.headers) << c.name;
  }
}

TEST_F(CollectionTest, KeysWithReservedCharactersReachTheirDocument) {
  // Each key breaks a path that is not escaped properly: "?" and "#" would end it, "." and ".."
  // could be resolved away, and "100%25" would turn into "100%" if decoded once too often.
  for (std::string key : {"a b", "%", "100%25", "ü€", "a+b?c#d", ".", ".."}) {
    ASSERT_TRUE(coll_->CreateDocument(ctx(), Json{{"_key", key}, {"k", key}})) << key;
    Json doc;
    ASSERT_TRUE(coll_->ReadDocument(ctx(), key, newUnmarshalInto(&doc))) << key;
    // The document holds its own key as a value, which proves that the right document was read.
    EXPECT_EQ(doc["k"], key);
    ASSERT_TRUE(coll_->UpdateDocument(ctx(), key, Json{{"u", 1}})) << key;
    EXPECT_TRUE(coll_->DocumentExists(ctx(), key).value()) << key;
    ASSERT_TRUE(coll_->DeleteDocument(ctx(), key)) << key;
  }
  auto refused = coll_->CreateDocument(ctx(), Json{{"_key", "x/y"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Corvane(refused.error()).ErrorNum, 1221);
  // In a path the "/" stays inside the key, which then names no document.
  EXPECT_FALSE(coll_->DocumentExists(ctx(), "x/y").value());
  // An empty key would address the collection itself (a DELETE of it
  // reads as a many-document delete): refused before anything is sent.
  const uint64_t before = cluster_->journal().TotalHits();
  EXPECT_FALSE(coll_->DeleteDocument(ctx(), ""));
  EXPECT_FALSE(coll_->ReplaceDocument(ctx(), "", Json::object()));
  // An unchanged total shows that both calls failed inside the driver.
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
}

TEST_F(CollectionTest, IndexesAreEnsuredOnceReadBackAsTheHashedBytesAndDeleted) {
  const std::vector<std::string> fields = {"a", "b<c"};
  CreatePersistentIndexOptions options{.Name = "idx_1", .Sparse = true, .Unique = false};
  const EnsuredIndex made = coll_->EnsurePersistentIndex(ctx(), &fields, &options).value();
  EXPECT_TRUE(made.Created);
  EXPECT_EQ(Json::parse(Last().body),
            Json::parse(R"({"type":"persistent","fields":["a","b<c"],"name":"idx_1","sparse":true,"unique":false})"));
  // Ensuring the same definition again returns the existing index with its ID and reports that
  // nothing was created.
  const EnsuredIndex again = coll_->EnsurePersistentIndex(ctx(), &fields, &options).value();
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Index.Shared.ID, made.Index.Shared.ID);

  // The text the sync master hashes, read back from the cluster.
  const IndexResponse read = coll_->Index(ctx(), made.Index.Shared.ID.substr(6)).value();
  // Compared as exact text: key order, escaping and the null for `invertedIndexes` all change the
  // hash.
  EXPECT_EQ(corvanesync::json::Marshal(read).value(),
            R"({"name":"idx_1","type":"persistent","id":")" + made.Index.Shared.ID +
                R"(","unique":false,"sparse":true,"indexes":{"fields":["a","b\u003cc"]},"invertedIndexes":null})");
  EXPECT_EQ(coll_->Indexes(ctx()).value().size(), 2u);

  ASSERT_TRUE(coll_->DeleteIndex(ctx(), "idx_1"));
  EXPECT_EQ(Last().method, "DELETE");
  // The index was named by "idx_1", yet the DELETE addresses it by ID, so the driver resolves the
  // name first.
  EXPECT_EQ(Last().path, "/_db/shop/_api/index/" + made.Index.Shared.ID);
  EXPECT_FALSE(coll_->IndexExists(ctx(), "idx_1").value());
  auto gone = coll_->Index(ctx(), "idx_1");
  EXPECT_EQ(Corvane(gone.error()).Code, 404);
  // A missing index is told by its 404 alone; the error number stays 0.
  EXPECT_EQ(Corvane(gone.error()).ErrorNum, 0);
}

TEST_F(CollectionTest, EnsureBodiesFollowTheirKind) {
  const std::vector<std::string> fields = {"t"};
  // An expiry of 0 is a real value and must be written, not dropped as empty.
  ASSERT_TRUE(coll_->EnsureTTLIndex(ctx(), &fields, 0, nullptr));
  EXPECT_EQ(Last().body, "{\"type\":\"ttl\",\"fields\":[\"t\"],\"expireAfter\":0}\n");
  // Null fields are written as `null` and not left out.
  ASSERT_TRUE(coll_->EnsurePersistentIndex(ctx(), nullptr, nullptr));
  EXPECT_EQ(Last().body, "{\"type\":\"persistent\",\"fields\":null}\n");
  CreateZKDIndexOptions zkd;
  ASSERT_TRUE(coll_->EnsureZKDIndex(ctx(), &fields, &zkd));
  EXPECT_EQ(Last().body, "{\"type\":\"zkd\",\"fields\":[\"t\"],\"fieldValueTypes\":\"\"}\n");

  const uint64_t before = cluster_->journal().TotalHits();
  // An inverted index without fields, or without options at all, is refused before a request is
  // made, as the hit count confirms.
  InvertedIndexOptions empty;
  EXPECT_EQ(coll_->EnsureInvertedIndex(ctx(), &empty).error().Message(),
            "InvertedIndexOptions with non-empty Fields are required");
  EXPECT_FALSE(coll_->EnsureInvertedIndex(ctx(), nullptr));
  EXPECT_EQ(cluster_->journal().TotalHits(), before);

  InvertedIndexOptions inverted;
  inverted.Fields.emplace_back();
  inverted.Fields.back().Name = "body";
  const EnsuredIndex made = coll_->EnsureInvertedIndex(ctx(), &inverted).value();
  EXPECT_EQ(Last().body, "{\"type\":\"inverted\",\"fields\":[{\"name\":\"body\"}]}\n");
  // The kind decides which half of the response is filled: an inverted index leaves `RegularIndex`
  // empty.
  ASSERT_TRUE(made.Index.InvertedIndex);
  EXPECT_FALSE(made.Index.RegularIndex);
  EXPECT_EQ(made.Index.InvertedIndex->Fields[0].Name, "body");
  EXPECT_TRUE(made.Index.InvertedIndex->Name.empty());

  Answer("/_db/shop/_api/index", 400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"bad"})");
  auto bad = coll_->EnsureGeoIndex(ctx(), &fields, nullptr);
  EXPECT_EQ(Corvane(bad.error()).ErrorNum, 10);
}

}  // namespace
}  // namespace corvanesync::corvanedb
