// A collection's document operations against the simulated cluster over
// loopback: one document, many in one request with an error per document,
// the bodies that keys and revisions make, and the bulk import.
#include <gtest/gtest.h>

#include <functional>

#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

using testing::DatabaseOnCluster;

// Gives each test a handle on a new collection orders in the database sales, with the cluster's
// record of requests emptied.
class DocumentsOnCluster : public DatabaseOnCluster {
 protected:
  void SetUp() override {
    DatabaseOnCluster::SetUp();
    MakeCollection("orders");
    col_ = newCollection("orders", db_).value();
    // Whatever the setup sent is dropped from the journal, so that Sent() and Last() speak of the
    // test's own requests.
    cluster_->journal().Clear();
  }
  std::shared_ptr<collection> col_;
};

TEST_F(DocumentsOnCluster, ExistenceIsFalseOnlyForA404) {
  ASSERT_TRUE(col_->CreateDocument(Background(), Json{{"_key", "a"}}));
  EXPECT_TRUE(*col_->DocumentExists(Background(), "a"));
  EXPECT_EQ(Last().method, "HEAD");
  EXPECT_EQ(Last().path, "/_db/sales/_api/document/orders/a");
  EXPECT_FALSE(*col_->DocumentExists(Background(), "b"));
  // The document a exists throughout, so a failure here can come from the injected status alone.
  // None of these may be turned into false.
  for (int status : {401, 500, 503}) {
    SCOPED_TRACE(status);
    // Times(1) uses the fault up on one request, so it does not leak into the next status.
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(status, "").OnPath("/_db/sales/_api/document/orders/a").Times(1));
    auto failed = col_->DocumentExists(Background(), "a");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsCorvaneErrorWithCode(failed.error(), status));
  }
  // Counting before and after shows that the empty key was refused without a request.
  const size_t before = Sent();
  auto empty = col_->DocumentExists(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "key is empty");
  EXPECT_EQ(Sent(), before);
}

// The steps build on each other: the document a is created, updated, replaced, read, silently
// updated and removed, and each step relies on the revision or the content that the one before it
// left.
TEST_F(DocumentsOnCluster, OneDocumentWritesFillTheOldAndNewSlots) {
  Json created;
  auto meta = col_->CreateDocument(WithReturnNew(Background(), Target::Of(created)), Json{{"_key", "a"}, {"n", 1}});
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Key, "a");
  EXPECT_EQ(meta->ID.String(), "orders/a");
  EXPECT_EQ(Last().query, "returnNew=true");
  EXPECT_EQ(created["n"], 1);

  Json old, updated;
  Context ctx = WithReturnNew(WithReturnOld(Background(), Target::Of(old)), Target::Of(updated));
  auto patched = col_->UpdateDocument(ctx, "a", Json{{"m", 2}});
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(Last().method, "PATCH");
  // The update names the revision it replaced, which is the one the create returned.
  EXPECT_EQ(patched->OldRev, meta->Rev);
  // The old slot holds the document before the update, so m is not in it yet.
  EXPECT_FALSE(old.contains("m"));
  EXPECT_EQ(updated["m"], 2);
  // n was not part of the update and is still there, which shows that PATCH merges.
  EXPECT_EQ(updated["n"], 1);

  // A revision that no longer holds is refused.
  auto stale = col_->ReplaceDocument(WithRevision(Background(), meta->Rev), "a", Json{{"n", 3}});
  // The update moved the document on from the revision of the create, so that one is out of date.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsPreconditionFailed(stale.error()));
  // The same replacement goes through with the revision that the update returned.
  ASSERT_TRUE(col_->ReplaceDocument(WithRevision(Background(), patched->Rev), "a", Json{{"n", 3}}));

  // A whole reply decodes into a record or a map.
  JsonMap read;
  auto r = col_->ReadDocument(Background(), "a", read);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read["n"], 3);
  // The replacement did not name m, so the member is gone; a merge would have kept it.
  EXPECT_FALSE(read.contains("m"));

  // Silent: nothing is decoded.
  auto silent = col_->UpdateDocument(WithValue(Background(), keySilent, true), "a", Json{{"n", 4}});
  ASSERT_TRUE(silent);
  // An empty key shows that the reply was not read; that the write took place is seen in the
  // removal below, which returns n as 4.
  EXPECT_TRUE(silent->Key.empty());

  Json removed;
  auto gone = col_->RemoveDocument(WithReturnOld(Background(), Target::Of(removed)), "a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(removed["n"], 4);
  auto missing = col_->ReadDocument(Background(), "a", read);
  ASSERT_FALSE(missing);
  // The removal left nothing behind, so the read fails with a 404 and not with an empty document.
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// The write takes place; a slot that cannot take the document fails the
// call, and the error still carries the new revision.
TEST_F(DocumentsOnCluster, AnUndecodableSlotKeepsTheMetadataBesideTheError) {
  // An int cannot take a JSON object, so decoding a document into it fails while the request
  // itself succeeds.
  int notADocument = 0;
  // Both slots are set for all writes. The create decodes "new", the removal "old", and the update
  // and the replacement fail at "old" first.
  const Context ctx = WithReturnOld(WithReturnNew(Background(), Target::Of(notADocument)), Target::Of(notADocument));
  struct Case {
    std::string name;
    std::function<Result<DocumentMeta>()> call;
    int stored;  // "n" of the document afterwards; 0: gone
  };
  // The order matters, since the cases share the document a: n goes from 1 to 2 to 3, stays 3 over
  // the read, and the removal leaves nothing.
  const Case cases[] = {
      {"create",
       [&] {
         return col_->CreateDocument(ctx, Json{{"_key", "a"}, {"n", 1}});
       },
       1},
      {"update",
       [&] {
         return col_->UpdateDocument(ctx, "a", Json{{"n", 2}});
       },
       2},
      {"replace",
       [&] {
         return col_->ReplaceDocument(ctx, "a", Json{{"n", 3}});
       },
       3},
      {"read", [&] { return col_->ReadDocument(Background(), "a", notADocument); }, 3},
      {"remove", [&] { return col_->RemoveDocument(ctx, "a"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got);
    // The pointer is looked up in the error held by got, which therefore has to stay alive while
    // meta is used.
    const DocumentMeta* meta = DocumentMetaOf(got.error());
    ASSERT_NE(meta, nullptr) << got.error().Message();
    EXPECT_EQ(meta->Key, "a");
    EXPECT_EQ(meta->ID.String(), "orders/a");
    EXPECT_FALSE(meta->Rev.empty());
    JsonMap doc;
    // A separate read with a good target shows what the server holds. A failed read counts as 0,
    // the value that stands for a removed document.
    auto stored = col_->ReadDocument(Background(), "a", doc);
    EXPECT_EQ(stored ? doc["n"].get<int>() : 0, c.stored);
  }
  // A failed request carries none.
  EXPECT_EQ(DocumentMetaOf(col_->ReadDocument(Background(), "a", notADocument).error()), nullptr);
}

TEST_F(DocumentsOnCluster, ArgumentChecksComeFirstAndSendNothing) {
  // A null pointer is passed as the document and gives a body value for which IsNull holds.
  const Json* none = nullptr;
  // Three slots against the two keys used below provoke the count error.
  std::vector<Json> slots(3);
  int notAList = 0;
  struct Case {
    std::string name;
    std::function<corvanesync::Status()> call;
    std::string message;
  };
  // The calls return different Result types; this reduces them to a Status so that one table can
  // hold them all.
  auto st = [](auto r) { return r ? corvanesync::Status(Ok()) : corvanesync::Status(Fail(r.error())); };
  // Some cases break two rules at once to pin the order of the checks: the key comes before the
  // document, and the kind of the results before the missing keys.
  const Case cases[] = {
      {"create nil", [&] { return st(col_->CreateDocument(Background(), none)); }, "document nil"},
      {"update key first", [&] { return st(col_->UpdateDocument(Background(), "", none)); }, "key is empty"},
      {"update nil", [&] { return st(col_->UpdateDocument(Background(), "a", none)); }, "update nil"},
      {"replace nil", [&] { return st(col_->ReplaceDocument(Background(), "a", none)); }, "document nil"},
      {"read slots per key",
       [&] {
         return st(col_->ReadDocuments(Background(), std::vector<std::string>{"a", "b"}, slots));
       },
       "expected 3 keys, got 2"},
      {"read keys nil", [&] { return st(col_->ReadDocuments(Background(), std::nullopt, slots)); }, "keys nil"},
      {"read not a list", [&] { return st(col_->ReadDocuments(Background(), std::nullopt, notAList)); },
       "results data must be of kind Array, got int"},
      {"create not a list",
       [&] {
         return st(col_->CreateDocuments(Background(), Json{{"a", 1}}));
       },
       "documents data must be of kind Array, got map"},
      {"keys against revisions",
       [&] {
         return st(col_->UpdateDocuments(WithValue(Background(), keyRevisions, std::vector<std::string>{"r1", "r2"}),
                                         std::vector<std::string>{"a"}, std::vector<Json>{Json::object()}));
       },
       "#keys must be equal to #revs, got 1, 2"},
      {"fewer revisions than documents",
       [&] {
         return st(col_->UpdateDocuments(WithValue(Background(), keyRevisions, std::vector<std::string>{"r1"}),
                                         std::nullopt, std::vector<Json>{Json{{"_key", "a"}}, Json{{"_key", "b"}}}));
       },
       "mergeArray must be a slice with at least one entry per element"},
      {"remove empty key",
       [&] {
         return st(col_->RemoveDocuments(Background(), std::vector<std::string>{"a", ""}));
       },
       "key is empty"},
      // The revisions would name no document to remove.
      {"remove revisions without keys",
       [&] {
         return st(col_->RemoveDocuments(WithValue(Background(), keyRevisions, std::vector<std::string>{"r1"}),
                                         std::nullopt));
       },
       "keys nil while revisions are given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsInvalidArgument(got.error()));
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Checked once after all the cases, so a request from any of them would show. This includes the
  // mismatches that are found while the body is being prepared.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(DocumentsOnCluster, ManyDocumentsReportAnErrorPerElement) {
  Json first, second;
  // One slot per document, in the order of the documents; decodeListSlot picks them by index.
  const std::vector<std::any> news = {Target::Of(first), Target::Of(second)};
  auto created = col_->CreateDocuments(WithReturnNew(Background(), news),
                                       std::vector<Json>{{{"_key", "a"}, {"n", 1}}, {{"_key", "b"}, {"n", 2}}});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Meta.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(created->Errors.FirstNonNil());
  EXPECT_EQ(first["n"], 1);
  EXPECT_EQ(second["n"], 2);

  // The unknown key stands in the middle, so the test also shows that the documents after a failed
  // one are still handled and keep their positions.
  auto removed = col_->RemoveDocuments(Background(), std::vector<std::string>{"a", "missing", "b"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(LastBody(), Json::parse(R"([{"_key":"a"},{"_key":"missing"},{"_key":"b"}])"));
  ASSERT_EQ(removed->Errors.errors().size(), 3u);
  EXPECT_FALSE(removed->Errors.errors()[0]);
  // The call succeeded as a whole; the 404 sits at index 1 alone.
  EXPECT_TRUE(IsNotFound(removed->Errors.errors()[1]));
  // The metadata list has an entry for the failed document too, left empty, so that b is still
  // found at index 2.
  EXPECT_TRUE(removed->Meta[1].Key.empty());
  EXPECT_EQ(removed->Meta[2].Key, "b");

  // Silent: no lists, even though an element failed on the server.
  auto silent =
      col_->RemoveDocuments(WithValue(Background(), keySilent, true), std::vector<std::string>{"a", "missing"});
  ASSERT_TRUE(silent);
  // The lists are empty rather than filled with two blank entries.
  EXPECT_TRUE(silent->Meta.empty());
  EXPECT_TRUE(silent->Errors.errors().empty());
}

TEST_F(DocumentsOnCluster, KeysAndRevisionsAreMergedIntoTheBody) {
  auto created = col_->CreateDocuments(Background(), std::vector<Json>{{{"_key", "a"}}, {{"_key", "b"}}});
  ASSERT_TRUE(created);
  // The revisions are the ones just created, so the update below is expected to pass the server's
  // check.
  const Context ctx = WithValue(Background(), keyRevisions, created->Meta.Revs());
  // The first update carries a "_key" of its own, x, to show that the key from the list replaces
  // it; the second has none and gets b.
  auto updated = col_->UpdateDocuments(ctx, std::vector<std::string>{"a", "b"},
                                       std::vector<Json>{{{"_key", "x"}, {"n", 1}}, {{"n", 2}}});
  ASSERT_TRUE(updated) << updated.error().Message();
  // The setting comes from the revisions in the context and tells the server to compare them.
  EXPECT_EQ(Last().query, "ignoreRevs=false");
  const Json body = LastBody();
  ASSERT_EQ(body.size(), 2u);
  // All three sources meet in one element: the key from the list, the revision from the context
  // and n from the update.
  EXPECT_EQ(body[0], Json({{"_key", "a"}, {"_rev", created->Meta[0].Rev}, {"n", 1}}));
  EXPECT_EQ(body[1]["_key"], "b");
  EXPECT_FALSE(updated->Errors.FirstNonNil());

  // Without keys or revisions the updates go as they are.
  auto plain = col_->ReplaceDocuments(Background(), std::nullopt, std::vector<Json>{{{"_key", "a"}, {"n", 5}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(LastBody(), Json::parse(R"([{"_key":"a","n":5}])"));

  // The list is given two elements beforehand, as there must be one slot per key.
  std::vector<JsonMap> read(2);
  auto got = col_->ReadDocuments(Background(), std::vector<std::string>{"a", "nope"}, read);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Last().query, "onlyget=1");
  // A read sends the bare keys, not objects with "_key" as the removal does.
  EXPECT_EQ(LastBody(), Json::parse(R"(["a","nope"])"));
  EXPECT_EQ(read[0]["n"], 5);
  EXPECT_TRUE(IsNotFound(got->Errors.errors()[1]));

  // A list that is present but empty is a valid request and goes out as an empty array.
  ASSERT_TRUE(col_->RemoveDocuments(Background(), std::vector<std::string>{}));
  EXPECT_EQ(Last().body, "[]");
  // Absent keys without revisions: a null body, which the server refuses.
  EXPECT_FALSE(col_->RemoveDocuments(Background(), std::nullopt));
  EXPECT_EQ(Last().body, "null");
}

TEST_F(DocumentsOnCluster, RevisionsAloneAreMergedByPosition) {
  auto created = col_->CreateDocuments(Background(), std::vector<Json>{{{"_key", "a"}}, {{"_key", "b"}}});
  ASSERT_TRUE(created);
  // The first revision is current and the second is made up, so one element has to pass and the
  // other to fail.
  const Context ctx = WithValue(Background(), keyRevisions, std::vector<std::string>{created->Meta[0].Rev, "stale"});
  auto replaced =
      col_->ReplaceDocuments(ctx, std::nullopt, std::vector<Json>{{{"_key", "a"}, {"n", 1}}, {{"_key", "b"}}});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  // The revision is added beside the document's own "_key", which stays because no key list was
  // given.
  EXPECT_EQ(LastBody()[1], Json({{"_key", "b"}, {"_rev", "stale"}}));
  EXPECT_FALSE(replaced->Errors.errors()[0]);
  // Failing at index 1 while index 0 succeeds shows that revisions are matched by position.
  EXPECT_TRUE(IsPreconditionFailed(replaced->Errors.errors()[1]));
}

TEST_F(DocumentsOnCluster, ReadsTellWhetherAFollowerAnswered) {
  bool dirty = false;
  // The answer is injected because the document does not exist yet; the header in it marks the
  // reply as a possibly dirty read.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(200, R"({"_key":"a","_rev":"1"})")
                                           .WithHeader("X-Corvane-Potential-Dirty-Read", "true")
                                           .Times(1));
  JsonMap doc;
  auto read = col_->ReadDocument(WithAllowDirtyReads(Background(), &dirty), "a", doc);
  ASSERT_TRUE(read) << read.error().Message();
  // The request has to announce that a dirty read is acceptable; the header in the reply then
  // tells whether it was one.
  EXPECT_EQ(Last().header.Get("x-corvane-allow-dirty-read"), "true");
  EXPECT_TRUE(dirty);
  // The fault is used up, so the document must really exist for the next read.
  ASSERT_TRUE(col_->CreateDocument(Background(), Json{{"_key", "a"}}));
  std::vector<JsonMap> docs(1);
  ASSERT_TRUE(col_->ReadDocuments(WithAllowDirtyReads(Background(), &dirty), std::vector<std::string>{"a"}, docs));
  // The flag was true from the first read. Finding it false shows that a reply without the header
  // resets it, and that reading many documents sets it as well.
  EXPECT_FALSE(dirty);
}

TEST_F(DocumentsOnCluster, AReplyShorterThanTheDocumentsIsAnError) {
  // The reply has an accepted status and a well-formed element, so its length is the one thing
  // wrong with it.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(202, R"([{"_key":"a","_id":"orders/a","_rev":"1"}])").Times(1));
  auto short_reply = col_->CreateDocuments(Background(), std::vector<Json>{{{"_key", "a"}}, {{"_key", "b"}}});
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().Message(), "expected 2 elements in the reply, got 1");
}

TEST_F(DocumentsOnCluster, ImportSendsLinesAndReadsStatisticsAndDetails) {
  const Json* absent = nullptr;
  std::vector<const Json*> docs;
  const Json a = {{"_key", "a"}}, b = {{"_key", "b"}};
  // The null in the middle has to keep its place as an empty line instead of being dropped.
  docs = {&a, absent, &b};
  auto stats = col_->ImportDocuments(Background(), docs, nullptr);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(Last().path, "/_db/sales/_api/import");
  EXPECT_EQ(Last().query, "collection=orders&type=documents");
  // Two documents and a null make three lines, each ended by a line break, the middle one empty.
  EXPECT_EQ(Last().body, "{\"_key\":\"a\"}\n\n{\"_key\":\"b\"}\n");
  EXPECT_EQ(stats->Created, 2);
  // The empty line is counted apart and is neither a created document nor an error.
  EXPECT_EQ(stats->Empty, 1);

  std::vector<std::string> details;
  // The document a is already stored, so with these options its second import is counted as an
  // error.
  const ImportDocumentOptions options{.OnDuplicate = "error", .Complete = true};
  auto again =
      col_->ImportDocuments(WithValue(Background(), keyImportDetails, &details), std::vector<Json>{a}, &options);
  ASSERT_TRUE(again);
  // details=true comes from the context and not from the options.
  EXPECT_EQ(Last().query, "collection=orders&complete=true&details=true&onDuplicate=error&type=documents");
  EXPECT_EQ(again->Errors, 1);
  EXPECT_EQ(details.size(), 1u);
  // The details went to the list in the context; the statistics record does not repeat them.
  EXPECT_TRUE(again->Details.empty());

  // The body is a valid one, but the import accepts 201 alone, so a 200 is a failure.
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(200, R"({"created":1})").Times(1));
  EXPECT_FALSE(col_->ImportDocuments(Background(), std::vector<Json>{a}, nullptr));
}

}  // namespace
}  // namespace corvanesync::driver
