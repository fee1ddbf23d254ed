/*
 * Checks that a replication batch is a fixed picture of its database and that the log from its
 * tick supplies exactly what came later. The fixture writes through a coordinator, reads batches,
 * key exchanges and the log tail from the DB server, and takes the expected state straight from
 * the document store. Results are compared as maps from key to revision, so a replaced document
 * shows up as a difference even though its key stays.
 */
#include <gtest/gtest.h>

#include <map>

#include "fakecluster/document_store.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Client;

// Key -> revision.
using Keys = std::map<std::string, std::string>;

// A one-shard collection on a DB server, changed through a coordinator and
// read through the DB server's replication routes, as the sync tasks read it.
class ReplicationBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 1;
    // Time moves only when a test advances this clock, so a batch cannot expire because a test
    // runs slowly.
    opts.clock = &clock_;
    cluster_ = Cluster::Start(opts).value();
  }

  // value() insists that a reply arrived; its HTTP status is left for the caller to check.
  testing::Reply Do(const std::string& base, std::string method, const std::string& path, std::string body = {}) {
    return client_.Send(std::move(method), base + path, cluster_->AuthorizationHeader(), std::move(body)).value();
  }
  testing::Reply Coordinator(std::string method, const std::string& path, std::string body = {}) {
    return Do(cluster_->endpoints()[0], std::move(method), path, std::move(body));
  }
  testing::Reply DBServer(std::string method, const std::string& path, std::string body = {}) {
    return Do(cluster_->urls(Role::kDBServer)[0], std::move(method), path, std::move(body));
  }

  // Makes the collection with documents a, b and c; answers its shard.
  std::string Seed(const std::string& name) {
    EXPECT_EQ(Coordinator("POST", "/_api/collection", Json{{"name", name}}.dump()).status, 200);
    const auto docs = Json::array({{{"_key", "a"}, {"v", 1}}, {{"_key", "b"}, {"v", 1}}, {{"_key", "c"}, {"v", 1}}});
    EXPECT_EQ(Coordinator("POST", "/_api/document/" + name, docs.dump()).status, 202);
    // The collection has a single shard, so the first entry's name is the one that the replication
    // routes and the log events use.
    return cluster_->documents().Shards("_system", name).value().front().first;
  }
  // A batch's ID and last tick.
  std::pair<std::string, uint64_t> CreateBatch() {
    auto r = DBServer("POST", "/_api/replication/batch?serverId=7", R"({"ttl":30})");
    EXPECT_EQ(r.status, 200) << r.body;
    // The tick travels as a decimal string in the JSON, hence the conversion.
    return {r.json()["id"], std::stoull(r.json()["lastTick"].get<std::string>())};
  }
  // The keys of the shard that a key exchange on the batch lists, checked
  // against the documents it hands out.
  Keys KeysOf(const std::string& batch, const std::string& shard) {
    // Opening the exchange fixes its list of documents; the requests after it name only the
    // exchange's ID.
    auto opened = DBServer("POST", "/_api/replication/keys?collection=" + shard + "&batchId=" + batch);
    EXPECT_EQ(opened.status, 200) << opened.body;
    const std::string id = opened.json()["id"];
    // The three seeded documents fit in one chunk of 100. The later requests must repeat the same
    // chunkSize, because the server cuts the chunk anew from size and number.
    auto chunks = DBServer("GET", "/_api/replication/keys/" + id + "?chunkSize=100").json();
    Keys keys;
    for (size_t n = 0; n < chunks.size(); ++n) {
      // `low` has to be the first key of chunk n, or the server refuses the request with 400.
      const std::string query =
          "?chunkSize=100&chunk=" + std::to_string(n) + "&low=" + chunks[n]["low"].get<std::string>();
      auto pairs = DBServer("PUT", "/_api/replication/keys/" + id + query + "&type=keys").json();
      // Asks for the documents by their position within the chunk: three pairs give [0,1,2]. A
      // chunk of at most 100 stays below the 500 documents an answer may hold, so no paging by
      // offset is needed.
      Json indices = Json::array();
      for (size_t i = 0; i < pairs.size(); ++i) indices.push_back(i);
      auto docs = DBServer("PUT", "/_api/replication/keys/" + id + query + "&type=docs", indices.dump()).json();
      EXPECT_EQ(docs.size(), pairs.size());
      // The size check above does not stop the test when it fails, so the loop is bounded by both
      // lists.
      for (size_t i = 0; i < pairs.size() && i < docs.size(); ++i) {
        EXPECT_EQ(docs[i]["_key"], pairs[i][0]);
        EXPECT_EQ(docs[i]["_rev"], pairs[i][1]);
        keys[pairs[i][0]] = pairs[i][1];
      }
    }
    // The map merges repeated keys, so a key listed twice would make it smaller than the count and
    // fail here.
    EXPECT_EQ(opened.json()["count"], keys.size());
    return keys;
  }
  // The shard's documents now.
  Keys Stored(const std::string& name) {
    Keys keys;
    const auto docs = cluster_->documents().Documents("_system", name).value();
    for (const StoredDocument& d : docs) keys[d.key] = d.rev;
    return keys;
  }
  // `keys` with the shard's events of the log after `tick` applied, as the
  // send task applies its tail after the key comparison.
  Keys FollowTail(Keys keys, const std::string& shard, uint64_t tick) {
    // "from" is exclusive, and without a chunkSize the answer is not cut short, so one request
    // reads the rest of the log.
    auto tail = DBServer("GET", "/_api/wal/tail?from=" + std::to_string(tick) + "&serverId=7");
    std::istringstream events(tail.body);
    // Each line is one event object. A 204 answer has an empty body, and the keys come back
    // unchanged.
    for (std::string line; std::getline(events, line);) {
      const Json e = Json::parse(line);
      EXPECT_GT(std::stoull(e["tick"].get<std::string>()), tick);
      // The tail covers the whole database, so events of other shards have to be skipped.
      if (e["cuid"] != shard) continue;
      switch (e["type"].get<int>()) {
        // Insert, replace and update all arrive as this one type, and the assignment either adds
        // the key or overwrites its revision. 2302 removes one key and 2004 empties the shard.
        case 2300:
          keys[e["data"]["_key"]] = e["data"]["_rev"];
          break;
        case 2302:
          keys.erase(e["data"]["_key"].get<std::string>());
          break;
        case 2004:
          keys.clear();
          break;
      }
    }
    return keys;
  }

  // Declared before cluster_ and so destroyed after it, since the cluster is given a pointer to
  // this clock.
  ManualClock clock_;
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

// Each case seeds a collection, makes a batch, applies one change and then compares three
// readings: the old batch, the old keys with the tail applied, and a new batch.
TEST_F(ReplicationBatchTest, AKeyExchangeListsTheShardAsTheBatchFoundItAndTheTailFromItsTickTheRest) {
  const struct {
    const char* name;
    const char* method;
    const char* path;  // after "/_api/document/<collection>"
    const char* body;
  } cases[] = {
      {"insert", "POST", "", R"({"_key":"d"})"},
      {"replace", "PUT", "/b", R"({"v":2})"},
      {"update", "PATCH", "/b", R"({"w":2})"},
      {"remove", "DELETE", "/b", ""},
      {"truncate", "PUT", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run against the same cluster, so each needs a collection name of its own.
    const std::string name = std::string("items_") + c.name;
    const std::string shard = Seed(name);
    const Keys before = Stored(name);
    const auto [batch, tick] = CreateBatch();
    // Truncate is marked by PUT with an empty path and goes to the collection route; insert has an
    // empty path too, but is a POST.
    const std::string path = c.method == std::string("PUT") && *c.path == '\0'
                                 ? "/_api/collection/" + name + "/truncate"
                                 : "/_api/document/" + name + c.path;
    const auto changed = Coordinator(c.method, path, c.body);
    ASSERT_LT(changed.status, 300) << changed.body;
    // Without a visible change, the comparisons below would hold even for a batch that showed the
    // current state.
    ASSERT_NE(Stored(name), before);

    EXPECT_EQ(KeysOf(batch, shard), before);
    // Starting from the keys before the change, the tail alone must lead to the present state; a
    // missing event would leave the two maps different.
    EXPECT_EQ(FollowTail(before, shard, tick), Stored(name));
    // A batch made after the change lists it.
    EXPECT_EQ(KeysOf(CreateBatch().first, shard), Stored(name));
  }
}

// One batch covers every collection of the database, so changes to two of them must both stay
// hidden from it. The second half checks that deletion and expiry each end the batch.
TEST_F(ReplicationBatchTest, ABatchSeesOtherCollectionsAsTheyWereAndLetsGoWhenItEnds) {
  const std::string first = Seed("first");
  const std::string second = Seed("second");
  const Keys seeded = Stored("first");
  const Keys seededSecond = Stored("second");
  const auto [batch, tick] = CreateBatch();
  ASSERT_EQ(Coordinator("DELETE", "/_api/document/second/a").status, 202);
  ASSERT_EQ(Coordinator("PUT", "/_api/collection/first/truncate").status, 200);
  // A collection made after the batch holds nothing in it.
  const std::string later = Seed("later");

  // Opened while the batch is alive and left unused until the batch is deleted, to show that the
  // exchange ends with it.
  auto opened = DBServer("POST", "/_api/replication/keys?collection=" + first + "&batchId=" + batch);
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(KeysOf(batch, second), seededSecond);
  EXPECT_EQ(KeysOf(batch, first), seeded);
  // A shard the batch does not know is listed as empty, not refused: KeysOf also expects status
  // 200 on opening.
  EXPECT_EQ(KeysOf(batch, later), Keys{});

  ASSERT_EQ(DBServer("DELETE", "/_api/replication/batch/" + batch).status, 204);
  EXPECT_EQ(
      DBServer("GET", "/_api/replication/keys/" + opened.json()["id"].get<std::string>() + "?chunkSize=10").status,
      404);
  EXPECT_EQ(DBServer("POST", "/_api/replication/keys?collection=" + first + "&batchId=" + batch).status, 404);

  // An expired batch goes the same way.
  const std::string expiring = CreateBatch().first;
  // One second past the 30 s ttl from CreateBatch. No timer runs; the next request finds the batch
  // expired.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(DBServer("POST", "/_api/replication/keys?collection=" + first + "&batchId=" + expiring).status, 404);
}

}  // namespace
}  // namespace corvanesync::fakecluster
