/*
 * Checks envelopes from construction to decoding without a queue, comparing exact wire text where
 * key order matters. Documents makes a message with a fixed time, Pieces runs the sending loop on
 * it, Header reads each envelope back, and Reassemble feeds the envelopes to one collector. The
 * expected sizes rest on the JSON framing of the text payload, which adds 11 bytes to plain ASCII
 * text: 9 before it and 2 after.
 */
#include "queue/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanesync::queue {
namespace {

struct TextPayload : Payload<TextPayload> {
  TextPayload() = default;
  explicit TextPayload(std::string text) : Text(std::move(text)) {}
  int GetType() const override { return 5003; }
  std::string Text;
};
CS_RECORD(TextPayload, CS_FIELD(Text, "text"))

struct Update : Payload<Update> {
  // Type 0 is the zero value that "omitempty" drops, so an envelope with this payload has no
  // "type" key.
  int GetType() const override { return 0; }
  std::string Version = "0.1";
};
CS_RECORD(Update, CS_FIELD(Version, "version"))

struct RawPayload : Payload<RawPayload> {
  // Carries raw JSON values, which lets a test see whose bytes the decoded documents point into.
  int GetType() const override { return 5010; }
  std::vector<json::RawMessage> Docs;
};
CS_RECORD(RawPayload, CS_FIELD(Docs, "docs"))

const json::Time kFixedTime = json::Time::Parse("2024-05-06T07:08:09.5+02:00").value();

std::unique_ptr<DataMessage> Documents(std::string text) {
  auto m = NewDataMessage("task-1", "recv-1", "act-1", 3, std::make_shared<TextPayload>(std::move(text)));
  // Replaces the stamped local time, whose text changes from run to run. Tests compare envelopes
  // byte for byte and also measure one message to choose the piece size for another, so equal
  // inputs must give equal lengths.
  m->Timestamp = kFixedTime;
  return m;
}

// The publisher's loop without a queue: every piece at size `size`.
std::vector<std::string> Pieces(DataMessage& m, uint64_t size) {
  std::vector<std::string> out;
  // ChunkSent must follow each build, because it advances the index and offset for the next one
  // and reports whether there is one.
  do {
    out.push_back(m.ChunkCreator(size).value());
  } while (m.ChunkSent());
  return out;
}

HeaderMessage Header(const std::string& bytes) { return CreateHeaderMessage(json::RawMessage(bytes)).value(); }

// Feeds pieces into one reassembly; the payload when it completes.
std::optional<std::string> Reassemble(const std::vector<std::string>& pieces) {
  DataMessage collector;
  auto out = std::make_shared<TextPayload>();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Collected c = collector.ChunkCollector(out, Header(pieces[i])).value();
    // Completing before the last piece counts as a failure, just like never completing, so both
    // give nullopt.
    if (c.complete) return i + 1 == pieces.size() ? std::optional(out->Text) : std::nullopt;
  }
  return std::nullopt;
}

TEST(Envelope, ControlMessageKeysInOrder) {
  auto m = NewControlMessage("task-1", "act-1", 7, std::make_shared<typedMessage>(1010));
  m->Timestamp = kFixedTime;
  m->SetCounter(42);
  // A size of 10 is far below the envelope's length, yet all of it comes back. Keys whose fields
  // are still zero, such as "type" and "index", are left out.
  EXPECT_EQ(m->ChunkCreator(10).value(),
            R"({"version":"0.3","ts":"2024-05-06T07:08:09.5+02:00","counter":42,"sender":"task-1",)"
            R"("sender-state":7,"action":"act-1","command":1010,"data":{}})");
  EXPECT_FALSE(m->ChunkSent());
}

TEST(Envelope, UnsplitAndSplitDataMessageKeysInOrder) {
  auto m = Documents("abcdefghijklmnopqrstuvwxyz");
  m->LastPart = true;
  m->SetCounter(1);
  const std::string head = R"({"version":"0.4","ts":"2024-05-06T07:08:09.5+02:00","counter":1,"sender":"task-1",)"
                           R"("sender-state":3,"action":"act-1","type":5003,"receiver":"recv-1","lastPart":true,)";
  EXPECT_EQ(m->ChunkCreator(1000).value(), head + R"("data":{"text":"abcdefghijklmnopqrstuvwxyz"}})");

  // The same object can be split after the whole build above, since that path changes no sending
  // state. The payload text is 37 bytes: the first piece takes 20, which is 9 of framing and 11
  // letters, and the second the other 17. The size counts payload bytes before the quotes are
  // escaped for the wire.
  const std::vector<std::string> pieces = Pieces(*m, 20);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], head + R"("hasMore":true,"dataChunk":"{\"text\":\"abcdefghijk"})");
  EXPECT_EQ(pieces[1], head + R"("index":1,"dataChunk":"lmnopqrstuvwxyz\"}"})");
}

TEST(Envelope, InventoryUpdateHasNoCodeAndNoSender) {
  auto m = NewDataMessage("", "", "", 0, std::make_shared<Update>());
  const std::string text = m->ChunkCreator(1000).value();
  EXPECT_EQ(text.find("\"type\""), std::string::npos);
  EXPECT_EQ(text.find("\"command\""), std::string::npos);
  // "sender" has no "omitempty", so it stays on the wire even when empty.
  EXPECT_NE(text.find(R"("sender":"")"), std::string::npos);
}

TEST(Envelope, NullPayloadMakesNoMessage) {
  EXPECT_EQ(NewDataMessage("t", "r", "a", 0, nullptr), nullptr);
  EXPECT_EQ(NewControlMessage("t", "a", 0, nullptr), nullptr);
}

TEST(Envelope, SplitsOnlyAboveThePieceSize) {
  // The exact envelope length, so the two sizes below sit on either side of the limit: `whole`
  // still goes in one envelope, and one byte less forces a split.
  const std::size_t whole = Documents(std::string(200, 'x'))->ChunkCreator(1 << 20).value().size();
  EXPECT_EQ(Pieces(*Documents(std::string(200, 'x')), whole).size(), 1u);
  const std::vector<std::string> split = Pieces(*Documents(std::string(200, 'x')), whole - 1);
  EXPECT_GT(split.size(), 1u);
  EXPECT_EQ(Reassemble(split), std::string(200, 'x'));
}

TEST(Envelope, PiecesConcatenateToThePayloadAndReassemble) {
  struct Case {
    std::string name;
    std::string text;
    uint64_t size;
  };
  // Characters of 1 to 4 bytes laid so that piece boundaries fall inside them.
  const std::vector<Case> cases = {
      {"ascii", std::string(1000, 'a'), 64},
      {"two-byte", "a" + std::string(300, ' ') + std::string(40, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9", 10},
      {"three-byte",
       std::string(7, 'c') +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xe2\x82\xac";
             return s;
           }(),
       16},
      {"four-byte",
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }(),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Documents(c.text);
    const std::string payload = json::Marshal(TextPayload(c.text)).value();
    // The ascii case has a 1011-byte payload text, so at size 64 it makes 15 full pieces and a
    // last one of 51 bytes.
    const std::vector<std::string> pieces = Pieces(*m, c.size);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const HeaderMessage h = Header(pieces[i]);
      EXPECT_EQ(h.Index, static_cast<int>(i));
      EXPECT_EQ(h.HasMore, i + 1 < pieces.size());
      // The closing quote in the search keeps "dataChunk" from matching; only a payload key would.
      EXPECT_EQ(pieces[i].find("\"data\""), std::string::npos);
      // The worst case is a 4-byte character with only its first byte inside the boundary, which
      // pulls in 3 more bytes.
      EXPECT_LE(h.DataChunk.size(), c.size + 3);
      // Every piece is valid UTF-8 on its own: no character is cut.
      EXPECT_EQ(h.DataChunk.find("\xef\xbf\xbd"), std::string::npos);
      joined += h.DataChunk;
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(Reassemble(pieces), c.text);
  }
}

TEST(Envelope, BoundaryExtendsToTheEndOfACutCharacter) {
  const std::string text =
      "ab\xe2\x82\xac"
      "cd\xf0\x9f\x98\x80";
  EXPECT_EQ(ChunkBoundary(text, 0, 2), 2u);  // ends before the euro sign
  EXPECT_EQ(ChunkBoundary(text, 0, 3), 5u);  // cuts the euro sign after 1 byte
  EXPECT_EQ(ChunkBoundary(text, 0, 4), 5u);
  EXPECT_EQ(ChunkBoundary(text, 0, 5), 5u);
  // Sizes are relative to the offset: from byte 5, "cd" and the 4-byte character make 6, ending at
  // byte 11 of the text.
  EXPECT_EQ(ChunkBoundary(text, 5, 3), 6u);  // cuts the 4-byte character after 1 byte
  EXPECT_EQ(ChunkBoundary(text, 0, 0), 0u);
}

// An envelope just above the piece size whose payload alone fits must not
// go as a lone piece 0 carrying "dataChunk": receivers read that form as a
// whole message and take the absent "data" as an empty payload.
TEST(Envelope, EnvelopeJustAboveThePieceSizeKeepsItsPayload) {
  const std::string text(500, 'z');
  const std::size_t envelope = Documents(text)->ChunkCreator(1 << 20).value().size();
  const std::size_t payload = json::Marshal(TextPayload(text)).value().size();
  // The payload text is 511 bytes. At `envelope` the message goes whole; the other three sizes
  // hold the payload but not the envelope around it, so each must give two pieces, of 255 and 256
  // bytes.
  for (const std::size_t size : {envelope, envelope - 1, payload, payload + 1}) {
    SCOPED_TRACE(size);
    const std::vector<std::string> pieces = Pieces(*Documents(text), size);
    if (size < envelope) {
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_TRUE(Header(pieces[0]).HasMore);
    }
    EXPECT_EQ(Reassemble(pieces), text);
  }
}

TEST(Envelope, LonePieceZeroCarryingTheChunkIsReadAsWhole) {
  // The form an older sender produces for such an envelope.
  auto m = Documents("payload");
  m->DataChunk = json::Marshal(TextPayload("payload")).value();
  // Without Data the "data" key is omitted, and Index 0 with HasMore false makes this a lone piece
  // 0, whose payload is found only in "dataChunk".
  m->Data.reset();
  const std::string piece = json::Marshal(static_cast<const DataMessage&>(*m)).value();
  TextPayload out;
  ASSERT_TRUE(Header(piece).DecodeDataMessage(out));
  EXPECT_EQ(out.Text, "payload");
}

TEST(Envelope, RefusedPieceIsRebuiltAtTheSameOffsetAndIndex) {
  auto m = Documents(std::string(100, 'q'));
  ASSERT_TRUE(m->ChunkCreator(40));
  ASSERT_TRUE(m->ChunkSent());
  const HeaderMessage first = Header(m->ChunkCreator(40).value());
  // No ChunkSent comes between these two builds, so both start at byte 40 of the payload text and
  // the shorter piece is a prefix of the longer.
  const HeaderMessage smaller = Header(m->ChunkCreator(20).value());
  EXPECT_EQ(first.Index, 1);
  EXPECT_EQ(smaller.Index, 1);
  EXPECT_EQ(first.DataChunk.substr(0, 20), smaller.DataChunk);
}

TEST(Envelope, HeaderOnlyEnvelopeThatDoesNotFitFails) {
  auto m = Documents("x");
  // With no payload there is nothing to split, so an envelope longer than the size can only be
  // refused.
  m->Data.reset();
  Result<std::string> r = m->ChunkCreator(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chunk size is too small to send header");
}

TEST(Envelope, ReassemblyOrderErrorKeepsStateAndFirstPieceRestarts) {
  // The 111-byte payload text gives pieces of 30, 30, 30 and 21 bytes, enough to skip one and
  // still have others left.
  const std::vector<std::string> pieces = Pieces(*Documents(std::string(100, 'k')), 30);
  ASSERT_GE(pieces.size(), 4u);
  DataMessage collector;
  auto out = std::make_shared<TextPayload>();
  ASSERT_FALSE(collector.ChunkCollector(out, Header(pieces[0])).value().complete);
  Result<Collected> skipped = collector.ChunkCollector(out, Header(pieces[2]));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(), "the order of messages is broken, expected index=1, got index=2");
  // The right piece still follows; then a new piece 0 drops what was collected.
  ASSERT_FALSE(collector.ChunkCollector(out, Header(pieces[1])).value().complete);
  // Starts over with two pieces already collected. Had piece 0 not cleared them, the joined text
  // would be longer than the 111 bytes expected at the end.
  for (const std::string& p : pieces) {
    Collected c = collector.ChunkCollector(out, Header(p)).value();
    if (&p == &pieces.back()) {
      EXPECT_TRUE(c.complete);
      EXPECT_EQ(c.size, json::Marshal(TextPayload(std::string(100, 'k'))).value().size());
    }
  }
  EXPECT_EQ(out->Text, std::string(100, 'k'));
}

TEST(Envelope, WholeMessageReportsTheEnvelopeLength) {
  const std::string bytes = Documents("hello")->ChunkCreator(1000).value();
  DataMessage collector;
  auto out = std::make_shared<TextPayload>();
  Collected c = collector.ChunkCollector(out, Header(bytes)).value();
  EXPECT_TRUE(c.complete);
  // An unsplit message counts its header too, so this is more than the 16 bytes of the payload
  // text.
  EXPECT_EQ(c.size, bytes.size());
  EXPECT_EQ(out->Text, "hello");
}

// A large batch of documents is read without a copy of each: its raw
// values view the bytes received, whole or reassembled.
TEST(Envelope, RawValuesOfThePayloadViewTheReceivedBytes) {
  auto payload = std::make_shared<RawPayload>();
  payload->Docs = {json::RawMessage(std::string(R"({"_key":"a"})")), json::RawMessage(std::string("[1,2]"))};
  auto sent = NewDataMessage("task-1", "recv-1", "act-1", 4, payload);
  const std::string whole = sent->ChunkCreator(1000).value();
  const HeaderMessage header = Header(whole);
  DataMessage collector;
  auto out = std::make_shared<RawPayload>();
  ASSERT_TRUE(collector.ChunkCollector(out, header).value().complete);
  ASSERT_EQ(out->Docs.size(), 2u);
  const std::string_view received = header.encodedMsg.View();
  for (const json::RawMessage& d : out->Docs) {
    // Pointers are compared, not contents: a copied document would hold equal text but lie outside
    // the received envelope.
    EXPECT_GE(d.View().data(), received.data());
    EXPECT_LE(d.View().data() + d.size(), received.data() + received.size());
  }

  auto reassembled = std::make_shared<RawPayload>();
  {
    // The collector ends with this block, so the documents checked afterwards must keep the joined
    // text alive themselves. At size 8 the 29-byte payload text makes four pieces and both
    // documents straddle a boundary, so no single piece could back them.
    DataMessage split;
    for (const std::string& piece : Pieces(*NewDataMessage("task-1", "recv-1", "act-1", 4, payload), 8)) {
      ASSERT_TRUE(split.ChunkCollector(reassembled, Header(piece)));
    }
  }
  ASSERT_EQ(reassembled->Docs.size(), 2u);
  EXPECT_EQ(reassembled->Docs[0].View(), R"({"_key":"a"})");
  EXPECT_EQ(reassembled->Docs[1].View(), "[1,2]");
  EXPECT_NE(reassembled->Docs[0].Owner(), nullptr);
  EXPECT_EQ(reassembled->Docs[0].Owner(), reassembled->Docs[1].Owner()) << "one reassembled text, not a copy each";
}

TEST(Envelope, DecodeDataMessageRefusesTheFirstPieceOfASplitMessage) {
  const std::vector<std::string> pieces = Pieces(*Documents(std::string(100, 'k')), 30);
  TextPayload out;
  // The collector accepts this piece as the start of a series; the refusal comes from
  // DecodeDataMessage, which needs a complete message after one envelope.
  Status s = Header(pieces[0]).DecodeDataMessage(out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "message should not be chunked");
}

TEST(Envelope, ControlMessageRoundTrip) {
  auto m = NewControlMessage("task-2", "", 9999, std::make_shared<StringMessage>(9999, "shard gone"));
  const HeaderMessage h = Header(m->ChunkCreator(1).value());
  // Command is taken from the payload's GetType, not from the state argument, though both are 9999
  // here.
  EXPECT_EQ(h.Command, 9999);
  EXPECT_EQ(h.MessageVersion, "0.3");
  StringMessage out;
  ASSERT_TRUE(h.DecodeControlMessage(out));
  EXPECT_EQ(out.Value, "shard gone");
}

TEST(Envelope, HeaderAcceptsAnyZoneOffsetAndReportsBrokenEnvelopes) {
  const HeaderMessage h =
      Header(R"({"version":"0.4","ts":"2024-01-01T00:00:00-07:30","counter":5,"type":5998,"data":{}})");
  EXPECT_EQ(h.Counter, 5);
  EXPECT_EQ(h.Type, 5998);
  EXPECT_FALSE(CreateHeaderMessage(json::RawMessage(std::string(R"({"version":)"))));
}

}  // namespace
}  // namespace corvanesync::queue
