// A document must not change in transit: bytes that are not UTF-8 in a
// write-ahead-log event's data read as U+FFFD, as the decoder reads every
// string of a peer, before the event's message is built. So the message
// carries the same bytes whether it goes whole or split into pieces (each
// a JSON string, whose writer would replace such bytes), and no piece
// grows past its size bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/access_replication.h"
#include "queue/message.h"
#include "tasks/shard/messages.h"

namespace corvanesync::shard {
namespace {

using fakecluster::Fault;

struct Reassembled {
  std::vector<queue::HeaderMessage> pieces;
  std::shared_ptr<WriteAheadLogEvent> payload;
};

// The publisher's loop and the receiver's reassembly, with pieces of `size`.
Reassembled SendAndReceive(const std::vector<access::LoggerEvent>& events, uint64_t size) {
  auto sent = std::make_shared<WriteAheadLogEvent>();
  sent->Events = events;
  auto m = queue::NewDataMessage("task-1", "recv-1", "act-1", 3, sent);
  Reassembled r{.pieces = {}, .payload = std::make_shared<WriteAheadLogEvent>()};
  queue::DataMessage collector;
  for (bool more = true; more;) {
    r.pieces.push_back(queue::CreateHeaderMessage(json::RawMessage(m->ChunkCreator(size).value())).value());
    more = m->ChunkSent();
    const queue::Collected c = collector.ChunkCollector(r.payload, r.pieces.back()).value();
    EXPECT_EQ(c.complete, !more);
  }
  return r;
}

class WALEventMessage : public access::testing::DBServerTest {};

TEST_F(WALEventMessage, InvalidUTF8InTheDataTravelsAsTheSameBytesWholeAndSplit) {
  // A stray byte and a cut three-byte character in a value, a stray byte
  // in a key.
  const std::string data = "{\"_key\":\"a\",\"s\":\"x\xffy\xe2\x82\",\"k\xfe\":1}";
  const std::string replaced = "{\"_key\":\"a\",\"s\":\"x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\",\"k\xef\xbf\xbd\":1}";
  Answer(Fault::Respond(200, R"({"tick":"11","type":2300,"db":"shop","cuid":"c1","data":)" + data + "}")
             .WithHeader("x-corvane-replication-lastscanned", "11")
             .WithHeader("x-corvane-replication-frompresent", "true"),
         "/_db/shop/_api/wal/tail");
  auto tail = replication_->WALTail(ctx(), 77, "shop", "10", "", 4096);
  ASSERT_TRUE(tail) << tail.error().Message();
  ASSERT_EQ(tail->events.size(), 1u);
  EXPECT_EQ(tail->events[0].Data.View(), replaced);

  const Reassembled whole = SendAndReceive(tail->events, 1 << 20);
  ASSERT_EQ(whole.pieces.size(), 1u);
  ASSERT_EQ(whole.payload->Events.size(), 1u);
  EXPECT_EQ(whole.payload->Events[0].Data.View(), replaced);

  constexpr uint64_t kPiece = 16;
  const Reassembled split = SendAndReceive(tail->events, kPiece);
  ASSERT_GT(split.pieces.size(), 2u);
  ASSERT_EQ(split.payload->Events.size(), 1u);
  EXPECT_EQ(split.payload->Events[0].Data.View(), replaced);
  // The pieces are the payload's text cut up, byte for byte, each within
  // the bound (plus the rest of a character cut by it).
  WriteAheadLogEvent sent;
  sent.Events = tail->events;
  std::string joined;
  for (const auto& p : split.pieces) {
    EXPECT_LE(p.DataChunk.size(), kPiece + 3);
    joined += p.DataChunk;
  }
  EXPECT_EQ(joined, json::Marshal(sent).value());
}

}  // namespace
}  // namespace corvanesync::shard
