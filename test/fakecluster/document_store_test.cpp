/*
 * Exercises the simulated cluster's document store, both through HTTP requests to a coordinator
 * and through direct calls on the store. The fixture tests send requests to a small cluster and
 * check the answers, and beside them the store's counts and write-ahead logs. The large-write
 * tests call the store in process and compare what it answers, stores and logs with the documents
 * sent, or with the same writes made one by one. The parsing tests need no cluster: they print the
 * parsed documents as a line of text, and a reading in one piece is the measure for readings in
 * parts.
 */
#include "fakecluster/document_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"
#include "http/client/percent.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Client;

// GoogleTest builds a new fixture object for each test, so each one has a cluster of its own. That
// is why tests can reuse the names "shop" and "items" and can expect a log to hold nothing but
// their own changes.
class DocumentStoreTest : public ::testing::Test {
 protected:
  // The database is created over HTTP, since the later requests address it as "/_db/shop". A
  // failed ASSERT here is fatal for the set-up, and GoogleTest then skips the test's body.
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 1;
    opts.dbservers = 3;
    cluster_ = Cluster::Start(opts).value();
    ASSERT_EQ(Do("POST", "/_api/database", R"({"name":"shop"})").status, 201);
  }
  // The path is appended to the endpoint as it stands, so a caller whose key holds reserved
  // characters has to escape it first. The result is unwrapped with value(): a request that gets
  // no answer ends the test there, while an HTTP error status comes back as an ordinary reply.
  testing::Reply Do(std::string method, std::string_view path, std::string body = {}) {
    return client_
        .Send(std::move(method), cluster_->endpoints()[0] + std::string(path), cluster_->AuthorizationHeader(),
              std::move(body))
        .value();
  }
  // A collection of database "shop".
  void Create(std::string_view body) {
    // An ASSERT in a helper returns from the helper only. When a creation fails, the test is
    // marked as failed but still runs on, and its later expectations fail as a consequence.
    ASSERT_EQ(Do("POST", "/_db/shop/_api/collection", std::string(body)).status, 200);
  }

  // Reaches the same data the HTTP requests change, without going through a coordinator. The tests
  // use it for what they check beside the replies, such as log entries and shard servers.
  DocumentStore& store() { return cluster_->documents(); }

  // Members are destroyed in reverse order, so the client declared after the cluster goes first,
  // while the servers it talked to still exist.
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

// Follows one collection from creation to drop. Its middle part ties three views of the same 30
// documents together: the count over HTTP, the store's count per shard, and the entries in the
// servers' logs.
TEST_F(DocumentStoreTest, CollectionsAreCreatedCountedShardedTruncatedAndDropped) {
  Create(R"({"name":"items","numberOfShards":3,"replicationFactor":2})");
  // The name alone decides here: the second request leaves out the shard settings and is still
  // refused as a duplicate.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/collection", R"({"name":"items"})").json()["errorNum"], 1207);
  auto props = Do("GET", "/_db/shop/_api/collection/items/properties").json();
  EXPECT_EQ(props["numberOfShards"], 3);
  EXPECT_EQ(props["replicationFactor"], 2);
  EXPECT_EQ(props["keyOptions"]["allowUserKeys"], true);

  auto shards = Do("GET", "/_db/shop/_api/collection/items/shards?details=true").json()["shards"];
  ASSERT_EQ(shards.size(), 3u);
  for (const auto& [id, servers] : shards.items()) {
    // With a replication factor of 2 on three DB servers, each shard has a leader and one
    // follower, and the two must not be the same server.
    EXPECT_EQ(servers.size(), 2u) << id;
    EXPECT_NE(servers[0], servers[1]) << id;
  }
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/items/shards?details=false").json()["shards"].size(), 3u);

  std::string docs = "[";
  for (int i = 0; i < 30; ++i) docs += (i ? "," : "") + Json{{"_key", "k" + std::to_string(i)}, {"n", i}}.dump();
  // 202 is the status of a write that did not ask for waitForSync; with waitForSync=true the same
  // route answers 201, as the test of keys and revisions shows.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/items", docs + "]").status, 202);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/items/count").json()["count"], 30);
  // Hashing spreads 30 keys over every shard.
  std::map<std::string, int> per_shard;
  for (const auto& server : store().DBServers()) {
    // Reading from tick 0 gives the log from its start. A document is counted once per server
    // holding its shard, so the 30 documents add up to 60 over the three logs.
    for (const auto& c : store().Log(server).Since(0)) {
      if (c.data.op == WalEntry::Op::kDocument) ++per_shard[c.data.where->shard];
    }
  }
  EXPECT_EQ(per_shard.size(), 3u);
  const auto counts = store().ShardCounts("shop", "items");
  const auto ids = store().Shards("shop", "items");
  // Both results have to hold a value before the lines below dereference them.
  ASSERT_TRUE(counts && ids);
  ASSERT_EQ(counts->size(), ids->size());
  // Each server of a shard logs each of its changes.
  for (size_t i = 0; i < ids->size(); ++i) {
    const auto& [shard, servers] = (*ids)[i];
    // The keys are distinct and nothing was changed or removed yet, so documents stored and
    // documents logged must agree. A shard with 10 documents on 2 servers, for example, must have
    // been counted 20 times.
    EXPECT_EQ((*counts)[i] * static_cast<int64_t>(servers.size()), per_shard[shard]) << shard;
  }

  EXPECT_EQ(Do("PUT", "/_db/shop/_api/collection/items/truncate", "{}").status, 200);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/items/count").json()["count"], 0);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection").json()["result"][0]["name"], "items");
  EXPECT_EQ(Do("DELETE", "/_db/shop/_api/collection/items").status, 200);
  auto gone = Do("GET", "/_db/shop/_api/collection/items");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["errorNum"], 1203);
}

// A body of more than one part is read while it arrives; what is stored
// and answered is what one reading of the whole body gives, with a
// document longer than the look past a part's end and an element that is
// no document among the rest.
TEST_F(DocumentStoreTest, ALargeArrayBodyIsStoredAsSent) {
  Create(R"({"name":"items","numberOfShards":3})");
  constexpr int kDocs = 1500;
  const std::string pad(1000, 'p');
  const std::string big(700'000, 'b');
  std::vector<std::string> elements;
  for (int i = 0; i < kDocs; ++i) {
    // Element 700 is a bare number, which is valid JSON but no document. Element 100 carries
    // 700,000 bytes of padding, the others 1,000 each.
    elements.push_back(i == 700 ? "7" : Json{{"_key", "k" + std::to_string(i)}, {"pad", i == 100 ? big : pad}}.dump());
  }
  const std::string body = fmt::format("[{}]", fmt::join(elements, ","));
  // Guards the test's own premise, a body of more than 1,572,864 bytes. The long document is
  // needed for it: the rest comes to about 1.54 million bytes, and only with the extra 700,000
  // does the body reach about 2.2 million. Shrinking either padding can therefore defeat the test.
  ASSERT_GT(body.size(), size_t{3} << 19);

  auto reply = Do("POST", "/_db/shop/_api/document/items", body);
  ASSERT_EQ(reply.status, 202) << reply.body.substr(0, 200);
  const Json answers = reply.json();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kDocs));
  for (int i = 0; i < kDocs; ++i) {
    // An answer without "errorNum" counts as 0. Only element 700 may fail, and it has to fail at
    // its own index, so the documents after it keep their places in the answer.
    ASSERT_EQ(answers[i].value("errorNum", 0), i == 700 ? 1227 : 0) << i;
    if (i != 700) {
      ASSERT_EQ(answers[i]["_key"], "k" + std::to_string(i));
    }
  }
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/items/count").json()["count"], kDocs - 1);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/document/items/k100").json()["pad"], big);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/document/items/k1499").json()["pad"], pad);

  // A fault near the end is the fault a whole reading finds.
  const std::string broken = body.substr(0, body.size() - 1) + "x]";
  auto refused = Do("PUT", "/_db/shop/_api/document/items", broken);
  EXPECT_EQ(refused.status, 400);
  // The message contains the offset of the fault. Comparing it with that of a direct parse shows
  // that a reading in pieces reports the position in the whole body, not the position inside a
  // piece.
  EXPECT_EQ(refused.json()["errorMessage"], ParseDocuments(broken, false).error().errorMessage);
}

// A change request that mixes settable and fixed properties is not refused as a whole: the
// settable ones take effect and the others keep their values.
TEST_F(DocumentStoreTest, PropertiesChangeOnlyTheSettableOnes) {
  Create(R"({"name":"items","replicationFactor":"tethra"})");
  auto changed = Do("PUT", "/_db/shop/_api/collection/items/properties",
                    R"({"waitForSync":true,"numberOfShards":9,"schema":{"level":"strict"}})")
                     .json();
  EXPECT_EQ(changed["waitForSync"], true);
  // The creation body named no shard count, so the collection has one shard, and the 9 sent here
  // must leave it at one.
  EXPECT_EQ(changed["numberOfShards"], 1);
  EXPECT_EQ(changed["schema"]["level"], "strict");
  EXPECT_EQ(changed["replicationFactor"], "tethra");
  // A tethra collection has a copy on every DB server.
  auto shards = Do("GET", "/_db/shop/_api/collection/items/shards?details=true").json()["shards"];
  EXPECT_EQ(shards.begin()->size(), 3u);
}

// Takes document "a" through its life, each step relying on the state the previous one left: its
// first revision becomes outdated with the replace, and the member "m" that the replace stores is
// the one the update removes.
TEST_F(DocumentStoreTest, KeysRevisionsAndPreconditions) {
  Create(R"({"name":"items"})");
  // The body carries an "_id" and a "_rev" that cannot be right for this collection, to show that
  // an ordinary insert makes its own.
  auto created = Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a","_id":"x/y","n":1,"_rev":"zz"})");
  EXPECT_EQ(created.status, 202);
  const std::string rev = created.json()["_rev"];
  EXPECT_EQ(created.json()["_id"], "items/a");
  // The sent "_id" and "_rev" are not kept.
  auto read = Do("GET", "/_db/shop/_api/document/items/a").json();
  EXPECT_EQ(read, Json::parse(R"({"_key":"a","_id":"items/a","n":1,"_rev":")" + rev + R"("})"));

  auto generated = Do("POST", "/_db/shop/_api/document/items?waitForSync=true", R"({"n":2})");
  EXPECT_EQ(generated.status, 201);
  EXPECT_FALSE(generated.json()["_key"].get<std::string>().empty());

  auto conflict = Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a"})");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["errorNum"], 1210);

  auto stale = client_.Send("GET", cluster_->endpoints()[0] + "/_db/shop/_api/document/items/a",
                            cluster_->AuthorizationHeader());
  EXPECT_EQ(stale->status, 200);
  // A replace drops the members it does not name: "n" is in the old text and absent from the new
  // one. The answer also names the revision that was replaced, which must be the one the insert
  // returned.
  auto replaced = Do("PUT", "/_db/shop/_api/document/items/a?returnOld=true&returnNew=true", R"({"m":2})").json();
  EXPECT_EQ(replaced["_oldRev"], rev);
  EXPECT_EQ(replaced["old"]["n"], 1);
  EXPECT_EQ(replaced["new"]["m"], 2);
  EXPECT_FALSE(replaced["new"].contains("n"));

  // By now the replace has given "a" another revision, so `rev` is outdated. It is compared only
  // because ignoreRevs=false is sent; the body's "_rev" then has to match the stored one, and the
  // answer is 412 instead of a second replace.
  auto mismatch = Do("PUT", "/_db/shop/_api/document/items/a?ignoreRevs=false", R"({"_rev":")" + rev + R"("})");
  EXPECT_EQ(mismatch.status, 412);
  EXPECT_EQ(mismatch.json()["errorNum"], 1200);

  // With keepNull=false a null in the patch removes the member instead of storing a null, so the
  // stored "m" (2 since the replace) disappears while "o" is added.
  auto updated =
      Do("PATCH", "/_db/shop/_api/document/items/a?keepNull=false&returnNew=true", R"({"o":{"p":1},"m":null})").json();
  // The new revision is not known beforehand, so the expected document takes it from the answer.
  // The comparison is between parsed values, so the order of members does not matter.
  EXPECT_EQ(updated["new"],
            Json::parse(R"({"_key":"a","_id":"items/a","_rev":)" + updated["_rev"].dump() + R"(,"o":{"p":1}})"));

  auto bad = Do("POST", "/_db/shop/_api/document/items", R"({"_key":"x/y"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["errorNum"], 1221);

  auto removed = Do("DELETE", "/_db/shop/_api/document/items/a");
  EXPECT_EQ(removed.status, 202);
  auto missing = Do("GET", "/_db/shop/_api/document/items/a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["errorNum"], 1202);
  // HEAD has no body to carry an error number, so the status is what there is to check.
  EXPECT_EQ(Do("HEAD", "/_db/shop/_api/document/items/a").status, 404);
}

// Checks the precondition headers case by case against one stored document and its revision.
TEST_F(DocumentStoreTest, IfMatchAndIfNoneMatchGuardSingleDocuments) {
  Create(R"({"name":"items"})");
  const std::string rev = Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a"})").json()["_rev"];
  struct Case {
    std::string method, header, value;
    int status;
  };
  // The cases share one document, which works because none of them changes it: two only read it,
  // and the refused DELETE and PATCH must leave it as it was. The revision is accepted both in
  // quotes, as entity tags are written, and bare. If-None-Match with the current revision answers
  // 304, an If-Match that names another one 412.
  for (const auto& c : {Case{"GET", "If-None-Match", "\"" + rev + "\"", 304}, Case{"GET", "If-Match", "nope", 412},
                        Case{"GET", "If-Match", rev, 200}, Case{"DELETE", "If-Match", "nope", 412},
                        Case{"PATCH", "If-Match", "nope", 412}}) {
    // The request is built by hand because the fixture's helper has no parameter for further
    // headers.
    http::Request req{.method = c.method, .url = cluster_->endpoints()[0] + "/_db/shop/_api/document/items/a"};
    req.header.Set("Authorization", cluster_->AuthorizationHeader());
    req.header.Set(c.header, c.value);
    if (c.method == "PATCH") req.body = "{}";
    auto transport = http::NewTransport({}).value();
    auto resp = transport->Do(Background(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.header << ": " << c.value;
  }
}

// Runs the many-document routes one after another on the same keys. A failing element must neither
// fail the request nor shift the other answers, so each step mixes good and bad elements and
// checks them by index.
TEST_F(DocumentStoreTest, ManyDocumentsAnswerInPlaceWithInlineErrors) {
  Create(R"({"name":"items","numberOfShards":2})");
  // The second "a" conflicts with the first one of the same request, so documents of a request see
  // the effect of those before them. The 7 is no document and fails alone.
  auto created = Do("POST", "/_db/shop/_api/document/items", R"([{"_key":"a"},{"_key":"a"},{"_key":"b"},7])").json();
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0]["_key"], "a");
  // Compares the whole error object, so an additional member would fail the test. Only the
  // message's wording is left open, by copying it from the answer.
  EXPECT_EQ(created[1], Json::parse(R"({"error":true,"code":409,"errorNum":1210,"errorMessage":)" +
                                    created[1]["errorMessage"].dump() + "}"));
  EXPECT_EQ(created[2]["_key"], "b");
  EXPECT_EQ(created[3]["errorNum"], 1227);

  // The restore flow: conflicts on create, then a replace that keeps the
  // sent revisions.
  auto replaced = Do("PUT", "/_db/shop/_api/document/items?isRestore=true&ignoreRevs=true",
                     R"([{"_key":"a","_rev":"r-1","v":1},{"_key":"zz","_rev":"r-2"}])")
                      .json();
  // With isRestore the sent "_rev" becomes the document's revision instead of a new one. "zz" was
  // never stored, and a replace does not create it, hence 1202 for the second element.
  EXPECT_EQ(replaced[0]["_rev"], "r-1");
  EXPECT_EQ(replaced[1]["errorNum"], 1202);
  auto overwritten = Do("POST", "/_db/shop/_api/document/items?overwriteMode=update&returnNew=true",
                        R"([{"_key":"a","w":2},{"_key":"c"}])")
                         .json();
  // In update mode an insert of an existing key is merged into the stored document: "v" from the
  // replace stays and "w" is added. "c" is new and is simply inserted.
  EXPECT_EQ(overwritten[0]["new"]["v"], 1);
  EXPECT_EQ(overwritten[0]["new"]["w"], 2);
  // In ignore mode the existing document is kept, and the answer gives its present revision, which
  // is the one the previous request made.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/items?overwriteMode=ignore", R"([{"_key":"a"}])").json()[0]["_rev"],
            overwritten[0]["_rev"]);

  // With onlyget=true the PUT route reads instead of writing. Elements may be bare key strings or
  // objects with a "_key", and a key that is not found is an error in its place under an overall
  // 200.
  auto read = Do("PUT", "/_db/shop/_api/document/items?onlyget=true", R"(["a",{"_key":"nope"}])");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json()[0]["w"], 2);
  EXPECT_EQ(read.json()[1]["code"], 404);

  auto deleted = Do("DELETE", "/_db/shop/_api/document/items?returnOld=true", R"(["a",{"_key":"gone"},"c"])");
  EXPECT_EQ(deleted.status, 202);
  EXPECT_EQ(deleted.json()[0]["old"]["w"], 2);
  EXPECT_EQ(deleted.json()[1]["errorNum"], 1202);
  EXPECT_EQ(deleted.json()[2]["_key"], "c");
  // The inserts so far stored "a", "b" and "c", and the removal took "a" and "c". The elements
  // that failed left nothing behind.
  EXPECT_EQ(store().Count("shop", "items").value(), 1);  // "b"

  // A body that is not JSON fails the whole request, unlike an element that is no document.
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/items", "[{").status, 400);
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/nope", "[]").json()["errorNum"], 1203);
}

// Revisions are unique and sort in the order the changes were made, within
// one request (failures and overwrites among the documents) and across
// requests.
TEST_F(DocumentStoreTest, EveryChangeGetsItsOwnLaterRevision) {
  // Two shards, so that revisions are compared across shards as well as within one.
  Create(R"({"name":"items","numberOfShards":2})");
  std::vector<std::string> revs;
  const auto add = [&](const Json& results) {
    for (const auto& r : results) {
      // Failed elements are recognized by the absence of "_rev". The total below depends on it:
      // the first request yields 3 revisions (its second "a" and the 7 fail), the next two
      // requests 2 each, 7 together.
      if (r.contains("_rev")) revs.push_back(r["_rev"]);
    }
  };
  add(Do("POST", "/_db/shop/_api/document/items", R"([{"_key":"a"},{"_key":"a"},{"_key":"b"},7,{}])").json());
  add(Do("POST", "/_db/shop/_api/document/items?overwriteMode=replace", R"([{"_key":"a"},{"_key":"c"}])").json());
  add(Do("PATCH", "/_db/shop/_api/document/items", R"([{"_key":"b","x":1},{"_key":"a","x":2}])").json());
  ASSERT_EQ(revs.size(), 7u);
  // The revisions are compared as strings, the form in which clients see them. Sorted order with
  // no equal neighbours means that each is strictly greater than the one before.
  EXPECT_TRUE(std::ranges::is_sorted(revs));
  EXPECT_EQ(std::ranges::adjacent_find(revs), revs.end());
}

// A text that outgrows the space set aside for it must not be cut short or run into a neighbour's.
// Six documents per request give each text neighbours whose content is checked too.
TEST_F(DocumentStoreTest, TextsLargerThanTheWriteExpectedStayWhole) {
  // Long keys make every text larger than the write expects, and an update
  // grows a small patch into the whole stored document.
  Create(R"({"name":"items","numberOfShards":2})");
  const std::string big(3000, 'x');
  std::vector<std::string> keys;
  std::string docs = "[";
  std::string patches = "[";
  for (int i = 0; i < 6; ++i) {
    // At 250 bytes the keys stay within the limit of 254. A stored text contains the key twice, in
    // "_key" and in "_id", so it is some 500 bytes longer than its other members suggest.
    keys.push_back(std::string(250, static_cast<char>('a' + i)));
    docs += (i ? "," : "") + Json{{"_key", keys.back()}, {"n", i}, {"big", big}}.dump();
    patches += (i ? "," : "") + Json{{"_key", keys.back()}, {"m", i}}.dump();
  }
  ASSERT_EQ(Do("POST", "/_db/shop/_api/document/items", docs + "]").status, 202);
  ASSERT_EQ(Do("PATCH", "/_db/shop/_api/document/items", patches + "]").status, 202);
  for (int i = 0; i < 6; ++i) {
    auto read = Do("GET", "/_db/shop/_api/document/items/" + keys[i]).json();
    EXPECT_EQ(read["_key"], keys[i]);
    EXPECT_EQ(read["_id"], "items/" + keys[i]);
    // "n" and "big" come from the insert and "m" from the patch, so the stored text must hold both
    // writes.
    EXPECT_EQ(read["n"], i);
    EXPECT_EQ(read["m"], i);
    EXPECT_EQ(read["big"], big);
  }
}

// Sends each key in a JSON body first and then in a path, where it must survive being escaped and
// decoded.
TEST_F(DocumentStoreTest, KeysWithReservedCharactersReachTheirDocument) {
  Create(R"({"name":"items"})");
  // "100%25" shows whether the path is decoded exactly once: escaped it becomes "100%2525", one
  // decoding gives the key back, and a second one would look for "100%". "a+b" fails if the plus
  // sign is taken for a space, as form encoding does.
  for (std::string key : {"a b", "%", "100%25", "ü€", "a+b", "(x)"}) {
    auto created = Do("POST", "/_db/shop/_api/document/items", Json{{"_key", key}}.dump());
    ASSERT_EQ(created.status, 202) << key;
    auto read = Do("GET", "/_db/shop/_api/document/items/" + http::EscapePathSegment(key));
    EXPECT_EQ(read.json()["_key"], key);
  }
}

// Compares the logs of the servers, entry by entry, with the four requests made after the
// creation. One shard with two copies on three servers leaves one server without the shard, whose
// log must stay empty, even of the collection's creation.
TEST_F(DocumentStoreTest, EveryWriteIsLoggedOnItsShardsServersInOrder) {
  Create(R"({"name":"items","numberOfShards":1,"replicationFactor":2})");
  auto servers = Do("GET", "/_db/shop/_api/collection/items/shards?details=true")
                     .json()["shards"]
                     .begin()
                     ->get<std::vector<std::string>>();
  Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a","n":1})");
  Do("PATCH", "/_db/shop/_api/document/items/a", R"({"n":2})");
  Do("DELETE", "/_db/shop/_api/document/items/a");
  Do("PUT", "/_db/shop/_api/collection/items/truncate", "{}");
  for (const auto& server : store().DBServers()) {
    std::vector<WalEntry::Op> ops;
    uint64_t last = 0;
    for (const auto& c : store().Log(server).Since(0)) {
      // Ticks must rise strictly inside one log. Starting from 0 also requires the first tick to
      // be at least 1.
      EXPECT_GT(c.index, last);
      last = c.index;
      ops.push_back(c.data.op);
      EXPECT_EQ(c.data.where->database, "shop");
    }
    using enum WalEntry::Op;
    // The insert and the patch are both logged as kDocument, since an entry carries the whole new
    // document rather than the change. The truncate is logged although the removal before it had
    // already emptied the collection.
    const std::vector<WalEntry::Op> all = {kCreateCollection, kDocument, kDocument, kRemove, kTruncate};
    const bool holds = std::ranges::find(servers, server) != servers.end();
    EXPECT_EQ(ops, holds ? all : std::vector<WalEntry::Op>{}) << server;
  }
  // Starts after tick 1, the creation, and takes two entries: the insert and then the patch. The
  // second must hold the document after the patch, with "n" at 2.
  auto entries = store().Log(servers[0]).Since(1, 2);
  EXPECT_EQ(Json::parse(entries[1].data.document.View())["n"], 2);
  EXPECT_EQ(entries[1].data.key, "a");
}

// A plan can put a shard on a server that is gone: the shard is still
// written, and logged by the servers that are there.
TEST_F(DocumentStoreTest, AShardOnAServerThatIsGoneIsLoggedByTheRest) {
  Create(R"({"name":"items","numberOfShards":1})");
  const auto shards = store().Shards("shop", "items").value();
  const std::string& shard = shards[0].first;
  const std::string& there = store().DBServers().back();
  // Notes the log's end before the shard is moved, so that the creation, which this server may or
  // may not have logged, does not count below.
  const uint64_t before = store().Log(there).LastIndex();
  // The server that is gone comes first and is therefore the leader. The write still has to
  // succeed and be logged by the follower.
  ASSERT_TRUE(store().SetShardServers("shop", "items", shard, {"PRMR-gone", there}));
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a"})").status, 202);
  const auto logged = store().Log(there).Since(before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].data.key, "a");

  // Now no server the cluster has holds the shard. The document is stored all the same, so the
  // count below reaches 2. An empty server list, in contrast, is refused with 400.
  ASSERT_TRUE(store().SetShardServers("shop", "items", shard, {"PRMR-gone"}));
  EXPECT_EQ(Do("POST", "/_db/shop/_api/document/items", R"({"_key":"b"})").status, 202);
  EXPECT_EQ(store().Count("shop", "items").value(), 2);
  EXPECT_EQ(store().SetShardServers("shop", "items", shard, {}).error().code, 400);
}

// The same definition is sent twice: the first time it creates the index (201), the second time it
// finds it (200) and returns the same ID.
TEST_F(DocumentStoreTest, IndexesAreEnsuredOnceListedAndDropped) {
  Create(R"({"name":"items"})");
  const std::string def = R"({"type":"persistent","fields":["a","b"],"unique":true})";
  auto created = Do("POST", "/_db/shop/_api/index?collection=items", def);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.json()["isNewlyCreated"], true);
  const std::string id = created.json()["id"];
  EXPECT_TRUE(id.starts_with("items/"));
  auto again = Do("POST", "/_db/shop/_api/index?collection=items", def);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["id"], id);
  EXPECT_EQ(again.json()["isNewlyCreated"], false);

  auto list = Do("GET", "/_db/shop/_api/index?collection=items").json();
  // The listing includes the primary index, which no request created, so one created index makes
  // two entries. "identifiers" holds the same descriptions again, keyed by index ID.
  ASSERT_EQ(list["indexes"].size(), 2u);
  EXPECT_EQ(list["indexes"][0]["type"], "primary");
  EXPECT_EQ(list["identifiers"][id]["fields"], Json::parse(R"(["a","b"])"));
  // The route takes the collection and the index number as separate path segments, so the number
  // is cut out of "items/<number>".
  const std::string number = id.substr(id.find('/') + 1);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/index/items/" + number).json()["id"], id);
  EXPECT_EQ(Do("DELETE", "/_db/shop/_api/index/items/" + number).status, 200);
  auto gone = Do("GET", "/_db/shop/_api/index/items/" + number);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["errorNum"], 1212);
}

// A synchronization creates the source's indexes under their IDs, so that
// both sides' index lists compare equal; an ID the collection has, or one
// that is no number, gets a new one.
TEST_F(DocumentStoreTest, AnIndexKeepsTheIDItIsCreatedWith) {
  Create(R"({"name":"items"})");
  // Each call has to name a field of its own: an equal definition would be answered with the
  // existing index, and the wanted ID would play no part.
  const auto ensure = [&](const std::string& field, const std::string& id) {
    return Do("POST", "/_db/shop/_api/index?collection=items",
              R"({"type":"persistent","fields":[")" + field + R"("],"id":")" + id + R"("})")
        .json()["id"]
        .get<std::string>();
  };
  EXPECT_EQ(ensure("a", "900001"), "items/900001");
  // Only the number of the wanted ID counts. The collection name in front of it is replaced by
  // that of the collection the index is made in.
  EXPECT_EQ(ensure("b", "orders/900002"), "items/900002");
  const std::string taken = ensure("c", "900001");
  const std::string notANumber = ensure("d", "x1");
  for (const std::string& id : {taken, notANumber}) {
    EXPECT_TRUE(id.starts_with("items/")) << id;
    EXPECT_NE(id, "items/900001");
    EXPECT_NE(id, "items/x1");
  }
  EXPECT_NE(taken, notANumber);
  // Later IDs stay clear of the ones asked for.
  EXPECT_GT(std::stoull(ensure("e", "").substr(6)), 900002u);
}

TEST_F(DocumentStoreTest, DroppingADatabaseDropsItsCollections) {
  Create(R"({"name":"items"})");
  Do("POST", "/_db/shop/_api/document/items", R"({"_key":"a"})");
  EXPECT_EQ(Do("DELETE", "/_api/database/shop").status, 200);
  // The database is created again before looking for the collection. Otherwise the 404 below could
  // come from the database being gone and would say nothing about its collections.
  EXPECT_EQ(Do("POST", "/_api/database", R"({"name":"shop"})").status, 201);
  EXPECT_EQ(Do("GET", "/_db/shop/_api/collection/items").status, 404);
}

// Stands outside the fixture, whose cluster has three DB servers. A shard needs a server to hold
// it, so creating a collection here fails with 1477 rather than making one without servers.
TEST(DocumentStoreNoServers, CollectionsNeedDBServers) {
  auto cluster = Cluster::Start({.coordinators = 1, .agents = 0}).value();
  auto reply = Client().Send("POST", cluster->endpoints()[0] + "/_api/collection", cluster->AuthorizationHeader(),
                             R"({"name":"c"})");
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->json()["errorNum"], 1477);
}

// Large writes copy their texts into blocks that come back for later
// writes once the logs (here small) drop the last entries sharing them:
// every round reuses the blocks of an earlier one, and each document still
// reads as it was written.
TEST(DocumentStoreSmallLog, LargeWritesReuseTheBlocksOfDroppedEntriesAndKeepTheirTexts) {
  // Each log is bounded to 1,048,576 bytes. With roughly 550 KB of texts per server and round,
  // about two rounds fill it, and the five rounds go well past that. No coordinator is started,
  // since the test calls the store directly.
  auto cluster = Cluster::Start({.coordinators = 0, .agents = 0, .dbservers = 2, .wal_max_bytes = 1 << 20}).value();
  DocumentStore& store = cluster->documents();
  ASSERT_TRUE(store.CreateCollection("shop", {{"name", "items"}, {"numberOfShards", 2}}));
  const std::string pad(500, 'p');
  // About 1.1 MB of texts a round, half of it in each server's log.
  constexpr int kDocs = 2000;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The input documents only hold views of the strings in `members`, so that vector must outlive
    // the write and must not change once the views are taken.
    std::vector<std::string> keys, members;
    for (int i = 0; i < kDocs; ++i) {
      keys.push_back("k" + std::to_string(i));
      members.push_back(R"("round":)" + std::to_string(round) + R"(,"i":)" + std::to_string(i) + R"(,"pad":")" + pad +
                        '"');
    }
    std::vector<InputDocument> docs;
    for (int i = 0; i < kDocs; ++i) docs.push_back({.key = keys[i], .rev = {}, .members = {members[i]}, .error = {}});
    // The rounds use the same keys, and a plain insert of an existing key is a conflict, so the
    // collection is emptied first. This also takes the previous round's documents out of the
    // store, while the logs still hold their texts.
    ASSERT_TRUE(store.Truncate("shop", "items"));
    const auto written = store.Write("shop", "items", WriteOp::kInsert, docs, {}).value();
    for (const auto& r : written) ASSERT_TRUE(r);
    const auto stored = store.Documents("shop", "items").value();
    ASSERT_EQ(stored.size(), static_cast<size_t>(kDocs));
    // Each text is tied to its key, its number and its round. A block reused while a document
    // still needed it would show as a wrong round, a number that does not fit the key, or text
    // that no longer parses.
    for (const StoredDocument& d : stored) {
      const Json text = Json::parse(d.text.View());
      ASSERT_EQ(text["_key"], d.key);
      ASSERT_EQ(text["round"], round);
      ASSERT_EQ("k" + std::to_string(text["i"].get<int>()), d.key);
      ASSERT_EQ(text["pad"], pad);
    }
  }
}

// A large write applies its shards side by side, each shard's documents in
// their order, in the store and in every log that holds the shard; every
// answer is at its document's place, keys are made and revisions given in
// the documents' order, as a write one by one would.
TEST(DocumentStoreLargeWrite, AppliesEachShardsDocumentsInTheirOrder) {
  // Two servers and a replication factor of 2 put every shard on both, so each of the two logs
  // must contain the complete write.
  auto cluster = Cluster::Start({.coordinators = 0, .agents = 0, .dbservers = 2}).value();
  DocumentStore& store = cluster->documents();
  // More shards than this machine has cores share the lanes of a write.
  for (const size_t shards : {size_t{3}, size_t{40}}) {
    SCOPED_TRACE(shards);
    // Both passes use one cluster and one database, so the shard count becomes part of the
    // collection's name to keep them apart.
    const std::string name = "items" + std::to_string(shards);
    ASSERT_TRUE(store.CreateCollection("shop", {{"name", name}, {"numberOfShards", shards}, {"replicationFactor", 2}}));
    // About 1.3 MB of texts: the write is prepared and applied in parts.
    constexpr int kDocs = 3000;
    const std::string pad(400, 'p');
    // Sized in advance, so the strings stay in place while the documents take views of them.
    std::vector<std::string> members(kDocs);
    std::vector<InputDocument> docs(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      members[i] = fmt::format(R"("i":{},"pad":"{}")", i, pad);
      docs[i].members = {members[i]};
      // The last digit of i decides the key. Document 13 gets none and has one made, 17 asks for
      // "k10", which document 10 has taken, 19 has a key with a slash, and 12 is simply "k12". Of
      // the 3000 documents 300 are refused as taken and 300 for their key, so 2400 are stored.
      switch (i % 10) {
        case 3:
          break;  // a key is made
        case 7:
          docs[i].key = "k" + std::to_string(i - 7);
          break;  // taken by an earlier one
        case 9:
          docs[i].key = "a/b";
          break;  // refused
        default:
          docs[i].key = "k" + std::to_string(i);
      }
    }
    const auto results = store.Write("shop", name, WriteOp::kInsert, docs, {}).value();
    ASSERT_EQ(results.size(), static_cast<size_t>(kDocs));
    std::vector<std::string> revs;
    std::vector<uint64_t> made;
    std::map<std::string, int> written;  // key -> i
    for (int i = 0; i < kDocs; ++i) {
      SCOPED_TRACE(i);
      if (i % 10 == 7 || i % 10 == 9) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().errorNum, i % 10 == 7 ? kErrUniqueConstraintViolated : kErrDocumentKeyBad);
        continue;
      }
      ASSERT_TRUE(results[i]);
      // Keys made by the store are numbers. They are compared as numbers, because as text a longer
      // one could sort before a shorter one.
      if (i % 10 == 3) made.push_back(std::stoull(results[i]->key));
      revs.push_back(results[i]->rev);
      written[results[i]->key] = i;
    }
    EXPECT_TRUE(std::ranges::is_sorted(made));
    // `revs` is filled in the documents' order, not in the order the shards finished. Rising
    // revisions therefore show that they follow the request even where shards are applied side by
    // side.
    EXPECT_TRUE(std::ranges::is_sorted(revs));
    EXPECT_EQ(std::ranges::adjacent_find(revs), revs.end());
    const auto stored = store.Documents("shop", name).value();
    for (const StoredDocument& d : stored) {
      // Checked before the lookup below because operator[] adds a key it does not find. That would
      // hide a document that should not exist and change the size compared with the count.
      ASSERT_TRUE(written.contains(d.key)) << d.key;
      EXPECT_EQ(Json::parse(d.text.View())["i"], written[d.key]) << d.key;
    }
    EXPECT_EQ(store.Count("shop", name).value(), static_cast<int64_t>(written.size()));
    for (const std::string& server : store.DBServers()) {
      std::map<std::string, std::vector<int>> by_shard;
      for (const auto& c : store.Log(server).Since(0)) {
        // The log also holds the creations and, in the second pass, the entries of the first
        // collection.
        if (c.data.op != WalEntry::Op::kDocument || c.data.where->collection != name) continue;
        by_shard[c.data.where->shard].push_back(Json::parse(c.data.document.View())["i"]);
      }
      EXPECT_EQ(by_shard.size(), shards) << server;
      size_t logged = 0;
      for (const auto& [shard, order] : by_shard) {
        // "i" is the document's place in the request, so sorted numbers mean request order within
        // a shard. Nothing is required of how entries of different shards interleave.
        EXPECT_TRUE(std::ranges::is_sorted(order)) << server << " " << shard;
        logged += order.size();
      }
      // Order alone would not notice a lost entry. The sum over the shards must reach the number
      // of successful inserts in each log.
      EXPECT_EQ(logged, written.size()) << server;
    }
  }
}

// What a write did, with every revision named by the document that made
// it ("pre" for those stored before), so that two stores compare.
struct WriteTrace {
  // Two runs cannot produce the same revisions, so comparing them directly would always fail.
  // Naming a revision after the document that made it, "d5" for the sixth, keeps what matters:
  // which write a revision came from.
  std::map<std::string, std::string> rev_names;
  std::string out;

  // An unknown revision is printed with a question mark and its raw value instead of being hidden,
  // so it shows up in the comparison as a difference. An empty one, as for a document without a
  // predecessor, becomes "-".
  std::string Rev(const std::string& rev) {
    if (rev.empty()) return "-";
    auto it = rev_names.find(rev);
    return it == rev_names.end() ? "?" + rev : it->second;
  }
  // The text is parsed and printed again with the revision's name in place of the revision. An
  // empty text has to be caught first because parsing it would throw. The printing sorts the
  // members, so their order in the stored text is not compared.
  std::string Text(const corvanesync::json::RawMessage& text) {
    if (text.View().empty()) return "-";
    Json j = Json::parse(text.View());
    j["_rev"] = Rev(j["_rev"]);
    return j.dump();
  }
};

// Writes `docs` to db/items (three shards on two servers, made for the
// occasion with `pre` in it): at once, or one document per write.
WriteTrace WriteAndTrace(DocumentStore& store, const std::string& db, WriteOp op, std::span<const InputDocument> pre,
                         std::span<const InputDocument> docs, const WriteOptions& opts, bool at_once) {
  EXPECT_TRUE(store.CreateCollection(db, {{"name", "items"}, {"numberOfShards", 3}, {"replicationFactor", 2}}));
  WriteTrace t;
  WriteOptions restore;
  // Restoring keeps the revisions given with `pre`. The documents written afterwards can then name
  // them and match.
  restore.is_restore = true;
  const auto stored_before = store.Write(db, "items", WriteOp::kInsert, pre, restore).value();
  for (const auto& r : stored_before) t.rev_names.emplace(r.value().rev, "pre");
  std::map<std::string, uint64_t> seen;
  // Marks each log's end after the set-up, so that the trace leaves out the collection's creation
  // and the documents stored beforehand.
  for (const std::string& server : store.DBServers()) seen[server] = store.Log(server).LastIndex();
  std::vector<ApiResult<WriteResult>> results;
  if (at_once) {
    results = store.Write(db, "items", op, docs, opts).value();
  } else {
    // Each document is a write of its own, a span of one element, which gives the order the large
    // write is measured against.
    for (const InputDocument& d : docs) results.push_back(store.Write(db, "items", op, {&d, 1}, opts).value()[0]);
  }
  for (size_t i = 0; i < results.size(); ++i) {
    // emplace keeps a name already given. An insert in ignore mode answers with the stored
    // revision, which so remains "pre" or keeps the name of the earlier document that made it.
    if (results[i]) t.rev_names.emplace(results[i]->rev, "d" + std::to_string(i));
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (!r) {
      // Code and error number are compared, the message is not.
      t.out += fmt::format("{} {}\n", r.error().code, r.error().errorNum);
      continue;
    }
    t.out += fmt::format("{} {} {} {} {}\n", r->key, t.Rev(r->rev), t.Rev(r->old_rev), t.Text(r->old_text),
                         t.Text(r->new_text));
  }
  const auto stored = store.Documents(db, "items").value();
  // The stored documents are added to the trace as well, so that a write that answers correctly
  // but stores something else is noticed.
  for (const StoredDocument& d : stored) t.out += d.key + " " + t.Text(d.text) + "\n";
  const auto shards = store.Shards(db, "items").value();
  for (const auto& [shard, servers] : shards) {
    for (const std::string& server : servers) {
      // The line names neither shard nor server, since those belong to the collection being
      // traced. Shards are compared by position, which works because a key's shard depends only on
      // the key and the shard count.
      t.out += "log of a shard:";
      for (const auto& c : store.Log(server).Since(seen[server])) {
        if (c.data.where->shard != shard) continue;
        // Nothing but document writes follows the marked log position, so whatever is not a
        // removal is a stored document.
        const char* op = c.data.op == WalEntry::Op::kRemove ? "-" : "+";
        t.out += fmt::format(" {}{}@{}", op, c.data.key, t.Rev(c.data.rev));
      }
      t.out += "\n";
    }
  }
  return t;
}

// A large write answers, stores and logs what the same writes one document
// at a time do, whatever the operation: existing and repeated keys,
// revisions that match or not, bad keys and elements in between.
TEST(DocumentStoreLargeWrite, EveryOperationDoesWhatWritesOneByOneDo) {
  auto cluster = Cluster::Start({.coordinators = 0, .agents = 0, .dbservers = 2}).value();
  DocumentStore& store = cluster->documents();
  constexpr int kKeys = 60;
  std::vector<std::string> pre_members, members;
  std::vector<InputDocument> pre;
  // Only the even keys are stored beforehand, so half of the 60 keys exist when the writes begin
  // and the other half do not.
  for (int k = 0; k < kKeys; k += 2) pre_members.push_back(fmt::format(R"("i":-{},"o":{{"a":1,"b":2}})", k));
  // A loop of its own, run once `pre_members` is complete: a view taken while that vector still
  // grows could be left dangling when its strings move.
  for (int k = 0; k < kKeys; k += 2) {
    const std::string n = std::to_string(k);
    pre.push_back({.key = "k" + n, .rev = "_pre" + n, .members = {pre_members[k / 2]}, .error = {}});
  }
  // About 1.2 MB: written in parts.
  constexpr int kDocs = 2000;
  const std::string pad(500, 'p');
  std::vector<InputDocument> docs(kDocs);
  for (int i = 0; i < kDocs; ++i) {
    members.push_back(fmt::format(R"("i":{},"o":{{"b":null,"c":{}}},"pad":"{}")", i, i, pad));
  }
  for (int i = 0; i < kDocs; ++i) {
    // 7 and 60 share no factor, so any 60 documents in a row touch each key once, and over the
    // whole write a key comes up about 33 times. The first documents use k0, k7, k14 and so on,
    // and document 9 wraps around to k3.
    const int k = i * 7 % kKeys;
    docs[i] = {.key = "k" + std::to_string(k), .rev = {}, .members = {members[i]}, .error = {}};
    // "_pre<k>" matches only an even key that no earlier document has changed. Document 6 is the
    // first to use k42 and matches "_pre42"; document 66 names the same revision, which is
    // outdated if document 6 replaced the document.
    if (i % 3 == 0) docs[i].rev = "_pre" + std::to_string(k);
    // The conditions overlap and the later line wins: document 15 is divisible by 3 and 5 and ends
    // up with "_x15", which matches nothing stored.
    if (i % 5 == 0) docs[i].rev = "_x" + std::to_string(i);
    if (i % 41 == 0) docs[i].key = "a/b";
    if (i % 43 == 0) docs[i].error = ApiError{400, kErrDocumentTypeInvalid, "invalid document type"};
  }
  // The defaults repeat those of WriteOptions, so a case below names only the settings it changes.
  struct Case {
    WriteOp op;
    std::string overwrite_mode = "conflict";
    bool ignore_revs = true;
    bool is_restore = false;
    bool keep_null = true;
    bool merge_objects = true;
  };
  const Case cases[] = {
      {.op = WriteOp::kInsert},
      {.op = WriteOp::kInsert, .overwrite_mode = "ignore"},
      {.op = WriteOp::kInsert, .overwrite_mode = "replace", .ignore_revs = false},
      {.op = WriteOp::kInsert, .overwrite_mode = "update", .is_restore = true},
      {.op = WriteOp::kReplace, .ignore_revs = false},
      {.op = WriteOp::kUpdate, .ignore_revs = false, .keep_null = false},
      {.op = WriteOp::kUpdate, .merge_objects = false},
      {.op = WriteOp::kRemove, .ignore_revs = false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    WriteOptions opts;
    opts.overwrite_mode = c.overwrite_mode;
    opts.ignore_revs = c.ignore_revs;
    opts.is_restore = c.is_restore;
    opts.keep_null = c.keep_null;
    opts.merge_objects = c.merge_objects;
    // Each run gets a database of its own, numbered by the case, so both start from the same
    // stored documents and never see each other's.
    const WriteTrace at_once = WriteAndTrace(store, fmt::format("at_once{}", n), c.op, pre, docs, opts, true);
    const WriteTrace one_by_one = WriteAndTrace(store, fmt::format("one_by_one{}", n), c.op, pre, docs, opts, false);
    EXPECT_EQ(at_once.out, one_by_one.out);
    ++n;
  }
}

TEST(ParseDocuments, SplitsSystemAttributesFromMembers) {
  // The body mixes the ways of splitting: system attributes at the front and in the middle, a
  // "_key" inside a nested value that must stay part of its member, uneven spaces, a bare key and
  // an empty object.
  const std::string body = R"([ {"_key":"k", "a": [1,{"_key":2}] ,"_id":"x","_rev":"r","b":"s", "c":3} , "k2", {} ])";
  auto docs = ParseDocuments(body, false).value();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].key, "k");
  EXPECT_EQ(docs[0].rev, "r");
  // Adjacent members make one run; a system attribute ends a run.
  EXPECT_EQ(std::vector(docs[0].members.begin(), docs[0].members.end()),
            (std::vector<std::string_view>{R"("a": [1,{"_key":2}])", R"("b":"s", "c":3)"}));
  EXPECT_EQ(docs[1].key, "k2");
  EXPECT_FALSE(docs[2].key);
  EXPECT_TRUE(docs[2].members.empty());
  EXPECT_FALSE(ParseDocuments(R"({"a":1})", false));
  EXPECT_FALSE(ParseDocuments(R"([{"a":1}] x)", false));
  // A key of the wrong type is an error of that document, not of the body, so the parse succeeds
  // and the error is found in the element.
  EXPECT_EQ(ParseDocuments(R"({"_key":5})", true).value()[0].error->errorNum, kErrDocumentKeyBad);
}

// What ParseDocuments answered, as one line.
std::string Parsed(const ApiResult<std::vector<InputDocument>>& docs) {
  // A failed parse is printed with its message, so comparing two lines compares offsets as well.
  if (!docs) return fmt::format("{} {} {}", docs.error().code, docs.error().errorNum, docs.error().errorMessage);
  std::string out;
  for (const InputDocument& d : *docs) {
    // "-" stands for an absent key or revision, so absent differs from empty. The bars between the
    // members show where one run ends and the next begins, which a comparison of the joined text
    // would miss.
    out += fmt::format("key={} rev={} err={} members={};", d.key.value_or("-"), d.rev.value_or("-"),
                       d.error ? d.error->errorNum : 0, fmt::join(d.members, "|"));
  }
  return out;
}

// Documents are read the same whether they are plain (read in one pass)
// or not (escapes in system attributes, deep nesting, faults): the
// answers below are those of reading every member in turn.
TEST(ParseDocuments, UnusualAndMalformedBodiesAreReadAsMemberByMember) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // With the document around them, 1000 levels and one more.
  const std::string deepest = std::string(999, '[') + std::string(999, ']');
  const std::string too_deep = "[" + deepest + "]";
  // Two kinds of failure are told apart here. A syntax fault rejects the whole body with a
  // zero-based offset: in [{"a":1,}] the stray brace is byte 8. A bad key, an element that is no
  // document, or too deep a nesting in an array marks only its own element. An error once found
  // stays, as with the "_key" that is first 1 and then "k": the later key is read, but 1221
  // remains.
  const struct {
    std::string body;
    bool single;
    std::string parsed;
  } cases[] = {
      {R"([{"_key":"a\"b","x":1}])", false, "key=a\"b rev=- err=0 members=\"x\":1;"},
      {R"([{"_k\u0065y":"k","x":1}])", false, "key=k rev=- err=0 members=\"x\":1;"},
      {R"([{"_key":"\u00e9t\u00e9","x":1}])", false, "key=\xc3\xa9t\xc3\xa9 rev=- err=0 members=\"x\":1;"},
      {"[{\"_key\":\"\xc3\xa9\",\"x\":1}]", false, "key=\xc3\xa9 rev=- err=0 members=\"x\":1;"},
      {"[{\"_key\":\"\xff\"}]", false, "key=\xef\xbf\xbd rev=- err=0 members=;"},
      {R"([{"_key":1,"_key":"k"}])", false, "key=k rev=- err=1221 members=;"},
      {R"([{"_rev":null,"_id":{"a":[1]},"_key":"k","_rev":"r\/"}])", false, "key=k rev=r/ err=0 members=;"},
      {R"([{ "a" : 1 , "_key" : "k" , "b" : [ ] , "c" : { } } ])", false,
       "key=k rev=- err=0 members=\"a\" : 1|\"b\" : [ ] , \"c\" : { };"},
      {"[{},{ },{\n\"a\"\t:\r1\n}]", false,
       "key=- rev=- err=0 members=;key=- rev=- err=0 members=;key=- rev=- err=0 members=\"a\"\t:\r1;"},
      {R"([{"a":{"b":{"c":[1,2,{"d":null}]}},"e":true,"f":false}])", false,
       "key=- rev=- err=0 members=\"a\":{\"b\":{\"c\":[1,2,{\"d\":null}]}},\"e\":true,\"f\":false;"},
      {R"([{"a":{"_id":1,"_key":2},"b":[{"_rev":3}]}])", false,
       "key=- rev=- err=0 members=\"a\":{\"_id\":1,\"_key\":2},\"b\":[{\"_rev\":3}];"},
      {R"([{"a":"x\u0000y","b":-0.5e-3,"c":0,"d":1E+2}])", false,
       "key=- rev=- err=0 members=\"a\":\"x\\u0000y\",\"b\":-0.5e-3,\"c\":0,\"d\":1E+2;"},
      {R"([{"a":1},{"_key":"k"},"k2",3,null,[1]])", false,
       "key=- rev=- err=0 members=\"a\":1;key=k rev=- err=0 members=;key=k2 rev=- err=0 members=;key=- rev=- err=1227 "
       "members=;key=- rev=- err=1227 members=;key=- rev=- err=1227 members=;"},
      {"[{\"a\":" + deep + ",\"_key\":\"k\"}]", false, "key=k rev=- err=0 members=\"a\":" + deep + ";"},
      // A document's depth counts from the document, not from the body.
      {"[{\"a\":" + deepest + "}]", false, "key=- rev=- err=0 members=\"a\":" + deepest + ";"},
      {"{\"a\":" + deepest + "}", true, "key=- rev=- err=0 members=\"a\":" + deepest + ";"},
      {"[{\"a\":" + too_deep + ",\"_key\":\"k\"},{\"_key\":\"j\"}]", false,
       "key=k rev=- err=400 members=\"a\":" + too_deep + ";key=j rev=- err=0 members=;"},
      {R"({"_key":"k","a":1})", true, "key=k rev=- err=0 members=\"a\":1;"},
      {R"( {"_key":"k","a":1} )", true, "key=k rev=- err=0 members=\"a\":1;"},
      {R"([{"a":1,}])", false,
       "400 400 invalid JSON body: json: invalid character '}' looking for beginning of object key string at offset 8"},
      {R"([{"a" 1}])", false, "400 400 invalid JSON body: json: invalid character '1' after object key at offset 6"},
      {R"([{"a":1 "b":2}])", false,
       "400 400 invalid JSON body: json: invalid character '\"' after object key:value pair at offset 8"},
      {R"([{"a":tru}])", false,
       "400 400 invalid JSON body: json: invalid character '}' in literal true (expecting 'e') at offset 9"},
      {R"([{"a":01}])", false,
       "400 400 invalid JSON body: json: invalid character '1' after object key:value pair at offset 7"},
      {R"([{"a":"\q"}])", false,
       "400 400 invalid JSON body: json: invalid character 'q' in string escape code at offset 8"},
      {R"([{"a":[1,2}])", false,
       "400 400 invalid JSON body: json: invalid character '}' after array element at offset 10"},
      {"[{\"_key\":\"k\x01\"}]", false,
       "400 400 invalid JSON body: json: invalid character '\\x01' in string literal at offset 11"},
      {R"([{"_key":"\u12g4"}])", false,
       "400 400 invalid JSON body: json: invalid character 'g' in \\u hexadecimal character escape at offset 14"},
      {R"([{"a":1}])" + std::string("x"), false,
       "400 400 invalid JSON body: json: invalid character 'x' after top-level value at offset 9"},
      {R"([{"a":1})", false, "400 400 invalid JSON body: json: unexpected end of JSON input at offset 8"},
      {R"([{"a":1)", false, "400 400 invalid JSON body: json: unexpected end of JSON input at offset 7"},
      {R"([{"a)", false, "400 400 invalid JSON body: json: unexpected end of JSON input at offset 4"},
      {R"([{)", false, "400 400 invalid JSON body: json: unexpected end of JSON input at offset 2"},
      {R"([{1:2}])", false,
       "400 400 invalid JSON body: json: invalid character '1' looking for beginning of object key string at offset 2"},
      {R"([{"a":1}}])", false,
       "400 400 invalid JSON body: json: invalid character '}' after array element at offset 8"},
      {R"([{"a":-}])", false, "400 400 invalid JSON body: json: invalid character '}' in numeric literal at offset 7"},
      {R"([{"a":1.}])", false,
       "400 400 invalid JSON body: json: invalid character '}' after decimal point in numeric literal at offset 8"},
      {R"([{"a":"x)", false, "400 400 invalid JSON body: json: unexpected end of JSON input at offset 8"},
      {R"({"a":1})", false,
       "400 400 invalid JSON body: json: invalid character '{' looking for beginning of array at offset 0"},
      {R"({"a":1,})", true,
       "400 400 invalid JSON body: json: invalid character '}' looking for beginning of object key string at offset 7"},
      {R"([1])", true, "400 1227 invalid document type"},
      {R"({"a":{"b":[}})", true,
       "400 400 invalid JSON body: json: invalid character '}' looking for beginning of value at offset 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(ParseDocuments(c.body, c.single)), c.parsed) << c.body;
  }
}

// Documents whose array bodies trip up a reading in parts: "},{" inside
// strings and nested arrays, a document that spans several parts, elements
// that are no objects.
std::vector<std::string> SplitTestDocs() {
  std::vector<std::string> docs;
  // Each of these strings contains "},{", which looks exactly like the border between two
  // documents. A part that starts its search inside such a string finds a false start.
  for (int i = 0; i < 40; ++i) docs.push_back(fmt::format(R"({{"_key":"k{}","n":{},"s":"a}},{{b"}})", i, i));
  // Here the sequence occurs once between real objects of a nested array, and once in a string
  // where escaped quotes stand on both sides of it.
  docs[7] = R"({"_key":"k7","nested":[{},{"x":1},{}],"t":"\"},{\""})";
  // The string repeats the sequence 30 times, which makes the document 111 bytes long. Cut into 24
  // parts the whole body gives less than 60 bytes to each, so this document is longer than a part
  // and full of false starts.
  docs[12] = fmt::format(R"({{"_key":"big","s":"{}"}})", fmt::join(std::vector<std::string>(30, "},{"), ""));
  // These two elements have no braces, so no object start marks them. The string is read as a key,
  // and the number becomes an element with an error.
  docs[20] = R"("k20")";
  docs[21] = "3";
  return docs;
}

// Array bodies of them, whole and broken in various places.
std::vector<std::string> SplitTestBodies() {
  const std::string good = "[" + fmt::format("{}", fmt::join(SplitTestDocs(), ",")) + "]";
  // The first body has to remain the unbroken one, since a test takes it by its index to count the
  // documents.
  return {
      good,
      "[]",
      " [" + good.substr(1) + " ",
      good.substr(0, good.size() - 1),                                       // no end
      good.substr(0, good.size() - 1) + ",]",                                // a comma before the end
      good.substr(0, good.size() / 2) + "}" + good.substr(good.size() / 2),  // a stray brace midway
      good.substr(0, 200) + "\x01" + good.substr(200),                       // an error early on
      good + "},{",                                                          // bytes after the end
      good.substr(0, good.size() - 3) + "},{}]",
      R"( {"_key":"k","a":1} )",
  };
}

// An array read in parts side by side answers what one reading does,
// whatever the parts' starts turn out to be: object starts, a "},{"
// inside a string or a nested array, past a document that spans several
// parts, with the first error wherever it lies.
TEST(ParseDocuments, AnArrayReadInPartsAnswersAsOneReading) {
  for (const std::string& body : SplitTestBodies()) {
    // Reading in a single piece involves no cuts and serves as the measure, for errors and their
    // offsets as much as for documents.
    const std::string whole = Parsed(ParseArrayInPieces(body, 1));
    // Each count moves the cuts to other bytes, so together they hit strings, nested arrays and
    // borders between documents without the test having to aim.
    for (size_t count = 2; count <= 24; ++count) {
      EXPECT_EQ(Parsed(ParseArrayInPieces(body, count)), whole) << count << " parts of " << body;
    }
  }
  // The comparison above would also hold if both readings dropped the same documents, so the
  // number of documents is checked once against the list they were built from.
  EXPECT_EQ(ParseArrayInPieces(SplitTestBodies()[0], 8).value().size(), SplitTestDocs().size());
}

// The same when the parts are read while the body arrives, whatever the
// stretches it arrives in: a part that meets the end of what has arrived,
// or the end of the array before the rest of the body is there, is read
// again.
TEST(ParseDocuments, AnArrayReadWhileItArrivesAnswersAsOneReading) {
  for (const std::string& body : SplitTestBodies()) {
    const std::string whole = Parsed(ParseArrayInPieces(body, 1));
    for (size_t count : {2, 3, 8, 24}) {
      // From one byte at a time, where a part nearly always meets the end of what is there, up to
      // the whole body at once.
      for (size_t stretch : {size_t{1}, size_t{7}, size_t{100}, body.size()}) {
        httpserver::Request req;
        req.body = body;
        // The watcher is told the full size before any byte arrives, as the pieces are laid out
        // from it.
        req.body_watcher = ReadArrayAhead(body.size(), count);
        for (size_t n = 0; n < body.size();) {
          n = std::min(n + stretch, body.size());
          // Each call passes the whole stretch from the body's start, not just the new bytes. With
          // 100 bytes at a time the lengths are 100, 200 and so on, and std::min makes the last
          // one exactly the body's size. The views point into req.body, the string ParseMany reads
          // afterwards, so it must not change in between.
          req.body_watcher->Arrived(std::string_view(req.body).substr(0, n));
        }
        auto pieces = ParseMany(req);
        // The pieces are joined so that the result can be printed by the same function as the
        // single reading; an error is passed on unchanged.
        const auto docs = pieces ? ApiResult<std::vector<InputDocument>>(Flatten(std::move(*pieces)))
                                 : std::unexpected(pieces.error());
        EXPECT_EQ(Parsed(docs), whole) << count << " parts, " << stretch << " bytes at a time, of " << body;
      }
    }
  }
}

}  // namespace
}  // namespace corvanesync::fakecluster
