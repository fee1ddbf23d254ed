/*
 * Pins the wire form of the shard tasks' payloads and shows that a large one survives being split.
 * The first test compares codes and JSON text with fixed values, the second reads a request whose
 * index is absent, and the third sends a documents answer through the envelope's splitting and
 * collecting. Peers exchange these codes and keys, so a changed expectation here means a changed
 * protocol.
 */
#include "tasks/shard/messages.h"

#include <gtest/gtest.h>

#include "queue/message.h"

namespace corvanesync::shard {
namespace {

TEST(ShardMessages, GoldenJSONAndCodes) {
  struct Case {
    std::string name;
    // Held through the base type, so GetType and EncodeJSON are called virtually, including the
    // EncodeJSON override that reserves room for the documents.
    std::shared_ptr<queue::DataBuilder> payload;
    int code;
    std::string json;
  };
  auto chunk = access::KeysChunk{.Low = "a", .High = "k", .Hash = "123"};
  auto keys = std::make_shared<ChunkKeysRequestMessage>();
  // ChunkIndex stays 0 here, and omitempty then drops "chunk-index" from the expected text.
  keys->Chunk = chunk;
  auto some = std::make_shared<UpdateDocsRequestMessage>();
  some->Chunk = chunk;
  some->ChunkIndex = 2;
  // Omission applies to the list as a whole: the 0 inside it is a real position and must be
  // written.
  some->DocumentIndices = {0, 3};
  auto chunks = std::make_shared<IncrementalSyncResponseMessage>();
  chunks->KeysChunks = {chunk};
  chunks->KeyCount = 40;
  chunks->ChunkSize = 10;
  chunks->AvoidFailureHandshake = true;
  auto docs = std::make_shared<DocumentsResponseMessage>();
  docs->Documents = {json::RawMessage(std::string(R"({"_key":"a","_rev":"1","v":[1,2]})"))};
  docs->KeyRevPairs = {{"a", "1"}};
  auto wal = std::make_shared<WriteAheadLogEvent>();
  wal->Events = {{.Tick = "42",
                  .Type = access::LoggerEventTypeDeletion,
                  .DatabaseName = "db",
                  .CollectionUID = "c1",
                  .TransactionID = "",
                  .Data = json::RawMessage(std::string(R"({"_key":"a"})"))}};
  wal->DatabaseReadOnly = true;

  // The first case shows that "avoidFailureHandshake" is written even when false, while the unset
  // chunk size is left out. In the events case the empty transaction ID leaves no key.
  const std::vector<Case> cases = {
      {"start", std::make_shared<IncrementalSyncRequestMessage>(), 1001, R"({"avoidFailureHandshake":false})"},
      {"keys of the first chunk", keys, 1002, R"({"chunk":{"low":"a","high":"k","hash":"123"}})"},
      {"some docs", some, 1004,
       R"({"chunk":{"low":"a","high":"k","hash":"123"},"chunk-index":2,"document-indices":[0,3]})"},
      {"data ping", NewDataPingMessage(), 5998, "{}"},
      {"control ping", NewControlPingMessage(true), 2001, R"({"outOfSyncRestart":true})"},
      {"key chunks", chunks, 5001,
       R"({"keys-chunks":[{"low":"a","high":"k","hash":"123"}],"key-count":40,"chunkSize":10,"avoidFailureHandshake":true})"},
      {"empty key revs", std::make_shared<ChunkKeysResponseMessage>(), 5002, "{}"},
      {"documents", docs, 5003, R"({"documents":[{"_key":"a","_rev":"1","v":[1,2]}],"keyRevs":[["a","1"]]})"},
      {"events", wal, 5010,
       R"({"events":[{"tick":"42","type":2302,"db":"db","cuid":"c1","data":{"_key":"a"}}],"database-readonly":true})"},
      {"restart", std::make_shared<queue::typedMessage>(DataTypeRestart), 5999, "{}"},
      {"fail", std::make_shared<queue::StringMessage>(commandFail, "gone"), 9999, R"({"value":"gone"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload->GetType(), c.code);
    json::Writer w;
    ASSERT_TRUE(c.payload->EncodeJSON(w));
    EXPECT_EQ(w.Buffer(), c.json);
  }
}

// A request for chunk 0 travels without its index, so the reader depends on the member's default
// of 0.
TEST(ShardMessages, FirstChunkRequestHasNoIndexAndReadsAsZero) {
  ChunkKeysRequestMessage fresh;
  json::Decoder d2(R"({"chunk":{"low":"a","high":"b","hash":"h"}})");
  ASSERT_TRUE(fresh.DecodeJSON(d2));
  EXPECT_EQ(fresh.ChunkIndex, 0);
  ASSERT_TRUE(fresh.Chunk);
  EXPECT_EQ(fresh.Chunk->High, "b");
}

TEST(ShardMessages, SplitDocumentsAnswerReassembles) {
  auto docs = std::make_shared<DocumentsResponseMessage>();
  // Keys k0 to k49 make documents of 36 or 37 bytes, 10 * 36 + 40 * 37 = 1840 in all, over six
  // times the limit of 300 used below, so the answer must be split.
  for (int i = 0; i < 50; ++i) {
    docs->Documents.emplace_back(std::string(R"({"_key":"k)") + std::to_string(i) + R"(","text":"\u00e9t\u00e9"})");
    docs->KeyRevPairs.push_back({"k" + std::to_string(i), "r"});
  }
  auto m = queue::NewDataMessage("send", "recv", "act", 2, docs);
  // One collector and one target serve the whole loop, because the parts gathered so far have to
  // last from piece to piece.
  queue::DataMessage collector;
  auto out = std::make_shared<DocumentsResponseMessage>();
  bool complete = false;
  do {
    const std::string piece = m->ChunkCreator(300).value();
    const auto header = queue::CreateHeaderMessage(json::RawMessage(piece)).value();
    // Overwritten on each pass, so the check after the loop concerns the last piece.
    complete = collector.ChunkCollector(out, header).value().complete;
  } while (m->ChunkSent());
  ASSERT_TRUE(complete);
  ASSERT_EQ(out->Documents.size(), 50u);
  // The escapes must come back as written, not decoded, because documents are kept as their JSON
  // text.
  EXPECT_EQ(out->Documents[49].View(), R"({"_key":"k49","text":"\u00e9t\u00e9"})");
  EXPECT_EQ(out->KeyRevPairs.size(), 50u);
}

}  // namespace
}  // namespace corvanesync::shard
