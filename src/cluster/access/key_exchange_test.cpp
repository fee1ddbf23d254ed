/*
 * Checks a key exchange at two levels. A stub in place of the replication client gives
 * DocumentsByOffset answers of a chosen length, which pins down the piece, the finished flag and
 * the error text for each combination of lists, answer and offset. The fixture tests let a fake
 * server return chosen bodies to the client's own calls, then look at the result or at the request
 * recorded in the server's journal.
 */
#include "cluster/access/key_exchange.h"

#include <gtest/gtest.h>

#include "fixtures/access_replication.h"

namespace corvanesync::access {
namespace {

using fakecluster::Fault;

// Answers Documents with a fixed number of documents and counts the calls.
class DocumentsStub final : public Replication {
 public:
  // Counted from the start of the chunk, whatever offset is passed: the stub ignores the offset,
  // so the code under test has to cut off the documents before it.
  int answer = 0;
  int calls = 0;
  std::optional<Error> fail;

  Result<std::vector<json::RawMessage>> Documents(const Context&, std::string_view, std::string_view, int,
                                                  std::string_view, int, const std::vector<int>&, int) override {
    // Counted before the failure check, so a request that fails shows up in the count too.
    ++calls;
    if (fail) return Fail(*fail);
    std::vector<json::RawMessage> docs;
    // Doubled braces are fmt's escape for a single one, so i = 0 gives {"_key":"k0"}, the key that
    // Pairs puts at the same position.
    for (int i = 0; i < answer; ++i) docs.emplace_back(fmt::format(R"({{"_key":"k{}"}})", i));
    return docs;
  }
  // This and the following overrides fail with a fixed text, so a test that strays into one gets
  // an error instead of an invented result.
  Result<std::shared_ptr<Batch>> CreateBatch(const Context&, const ::corvanesync::corvanedb::Database&, int64_t,
                                             Duration) override {
    return Fail(errors::New("unused"));
  }
  Result<DatabaseInventory> DatabaseInventoryEx(const Context&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<ShardChecksum> GetChecksum(const Context&, std::string_view, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<KeysChunkList> KeyChunks(const Context&, std::string_view, std::string_view, int) override {
    return Fail(errors::New("unused"));
  }
  Result<std::vector<std::vector<std::string>>> Keys(const Context&, std::string_view, std::string_view, int,
                                                     std::string_view, int) override {
    return Fail(errors::New("unused"));
  }
  Result<KeysMetadata> OpenKeyExchange(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<WALTailResult> WALTail(const Context&, int64_t, std::string_view, std::string_view, std::string_view,
                                int) override {
    return Fail(errors::New("unused"));
  }
};

// For n = 2 the result is {"k0","r0"}, {"k1","r1"}.
KeyRevPairs Pairs(int n) {
  KeyRevPairs out;
  for (int i = 0; i < n; ++i) out.push_back({fmt::format("k{}", i), fmt::format("r{}", i)});
  return out;
}

TEST(KeyExchange, DocumentsByOffsetTable) {
  struct Case {
    std::string name;
    int indices;
    int pairs;
    int answer;
    int offset;
    bool finished;
    std::vector<std::string> keys;  // of the documents and pairs returned
    std::string error;
    // One request per row, except where the lists differ in length: that is detected before
    // anything is sent, so the row expects 0.
    int calls = 1;
  };
  // The short answer and the row after it form one sequence: 3 of 5 documents leave the chunk
  // unfinished, and the call from offset 3 then yields k3 and k4 and ends it. An answer that
  // reaches no further than the offset is a final error, since an empty unfinished piece would
  // make the caller repeat the same offset forever.
  const std::vector<Case> cases = {
      {"lists of different length",
       3,
       2,
       0,
       0,
       true,
       {},
       "indicies and key revs should have the same quantity, indicies: 3, key revs 2",
       0},
      {"whole answer from offset 2", 5, 5, 5, 2, true, {"k2", "k3", "k4"}, ""},
      {"short answer", 5, 5, 3, 0, false, {"k0", "k1", "k2"}, ""},
      {"the rest after a short answer", 5, 5, 5, 3, true, {"k3", "k4"}, ""},
      {"offset at the answer's end",
       5,
       5,
       2,
       2,
       true,
       {},
       "invalid response from corvaned, offset: 2, document length: 2"},
      {"empty answer", 5, 5, 0, 0, true, {}, "invalid response from corvaned, offset: 0, document length: 0"},
      {"longer answer than asked",
       5,
       5,
       6,
       0,
       true,
       {},
       "invalid response from corvaned, key revs length: 5, document length: 6"},
  };
  const Context ctx = Background();
  for (const Case& tc : cases) {
    auto stub = std::make_shared<DocumentsStub>();
    stub->answer = tc.answer;
    const KeyExchange kx(stub, "db", nullptr, "kx1", 5);
    // The indices are all 0 because the stub ignores them; only their number matters here.
    const auto [piece, st] =
        kx.DocumentsByOffset(ctx, Pairs(tc.pairs), 10, "a", 0, std::vector<int>(tc.indices, 0), tc.offset);
    EXPECT_EQ(stub->calls, tc.calls) << tc.name;
    EXPECT_EQ(piece.finished, tc.finished) << tc.name;
    if (!tc.error.empty()) {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.name;
      // Even the answer with 6 documents for 5 pairs hands none of them out.
      EXPECT_TRUE(piece.documents.empty()) << tc.name;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful status.
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Message();
    ASSERT_EQ(piece.documents.size(), tc.keys.size()) << tc.name;
    ASSERT_EQ(piece.keyRevPairs.size(), tc.keys.size()) << tc.name;
    for (size_t i = 0; i < tc.keys.size(); ++i) {
      EXPECT_EQ(piece.documents[i].View(), fmt::format(R"({{"_key":"{}"}})", tc.keys[i])) << tc.name;
      EXPECT_EQ(piece.keyRevPairs[i][0], tc.keys[i]) << tc.name;
    }
  }
}

TEST(KeyExchange, AFailedRequestIsNotFinalAndNamesTheChunk) {
  auto stub = std::make_shared<DocumentsStub>();
  stub->fail = errors::New("connection reset");
  const KeyExchange kx(stub, "db", nullptr, "kx1", 5);
  // An unfinished piece with an error tells the caller that offset 1 may be asked for again.
  const auto [piece, st] = kx.DocumentsByOffset(Background(), Pairs(2), 10, "abc", 3, {0, 1}, 1);
  EXPECT_FALSE(piece.finished);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "can not get documents, chunkIndex: 3, low: abc, length chunk indicies: 2, offset: 1: connection reset");
}

class KeyAnswersTest : public testing::DBServerTest {};

TEST_F(KeyAnswersTest, MalformedChunksAndPairsAreErrors) {
  const std::string path = "/_db/db1/_api/replication/keys/kx1";
  // In turn: a second chunk without a hash, a missing low, a missing high, a hash that is a
  // number, and an object in place of the list. One bad chunk spoils the whole answer.
  const std::vector<std::string> badChunks = {
      R"([{"low":"a","high":"b","hash":"1"},{"low":"c","high":"d"}])",
      R"([{"high":"b","hash":"1"}])",
      R"([{"low":"a","hash":"1"}])",
      R"([{"low":"a","high":"b","hash":1}])",
      R"({"low":"a"})",
  };
  for (const std::string& body : badChunks) {
    Answer(Fault::Respond(200, body), path);
    EXPECT_FALSE(replication_->KeyChunks(ctx(), "db1", "kx1", 100)) << body;
  }
  // Empty strings pass where an absent member does not.
  Answer(Fault::Respond(200, R"([{"low":"","high":"","hash":""}])"), path);
  EXPECT_EQ(replication_->KeyChunks(ctx(), "db1", "kx1", 100).value().size(), 1u);

  for (const std::string body : {R"([["a","1"],["b"]])", R"([[]])", R"([["a",1]])", R"(["a"])"}) {
    Answer(Fault::Respond(200, body), path);
    EXPECT_FALSE(replication_->Keys(ctx(), "db1", "kx1", 100, "a", 0)) << body;
  }
  Answer(Fault::Respond(200, R"([["a","1"],["b","2"]])"), path);
  EXPECT_EQ(replication_->Keys(ctx(), "db1", "kx1", 100, "a", 0).value().size(), 2u);
}

TEST_F(KeyAnswersTest, DocumentsSendsTheOffsetOnlyWhenNotNegative) {
  const std::string path = "/_db/db1/_api/replication/keys/kx1";
  // 0 is the boundary: it is sent as offset=0, and only -1 leaves the parameter out.
  for (int offset : {-1, 0, 4}) {
    Answer(Fault::Respond(200, R"([{"_key":"a"}])"), path);
    ASSERT_TRUE(replication_->Documents(ctx(), "db1", "kx1", 100, "a", 2, {3, 5}, offset));
    // back() picks the request just made, after any that earlier rounds left in the journal.
    const auto entry = cluster_->journal().EntriesFor("dbserver-0", path).back();
    EXPECT_EQ(entry.method, "PUT");
    EXPECT_EQ(entry.body, "[3,5]\n");
    const std::string off = offset < 0 ? "" : fmt::format("&offset={}", offset);
    // Offset 4 gives chunk=2&chunkSize=100&low=a&offset=4&type=docs.
    EXPECT_EQ(entry.query, "chunk=2&chunkSize=100&low=a" + off + "&type=docs") << offset;
  }
}

}  // namespace
}  // namespace corvanesync::access
