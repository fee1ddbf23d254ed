/*
 * Builds message envelopes, cuts an oversized payload's JSON text into pieces and joins such
 * pieces again on the receiving side. A sender gets a stamped message from one of the factory
 * functions; ChunkCreator then builds bytes from the current offset, and only ChunkSent moves that
 * offset, so a build can be repeated. A receiver decodes the header first and keeps the envelope
 * bytes, from which a second decode fills the payload. The progress of a split or a reassembly
 * lives in the DataMessage itself.
 */
#include "queue/message.h"

#include <ctime>

#include "base/metrics/register.h"
#include "base/runtime/clock.h"
#include "base/utils/utf8.h"

namespace corvanesync::queue {

namespace {

const std::shared_ptr<metrics::Counter> inefficientMessages = metrics::MustRegisterCounter(
    "worker", "inefficient_messages",
    "A quantity of messages which are to big to send with one round. Such kind of messages requires more allocations");

// Envelopes carry their making time in the local zone.
json::Time LocalNow() {
  const WallTime now = RealClock().Now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // tm_gmtoff is the offset in force at this very instant, summer time included, so it is looked
  // up for each stamp.
  localtime_r(&tt, &tm);
  return json::Time::FromWall(now, std::chrono::seconds(tm.tm_gmtoff));
}

void Stamp(HeaderMessage& h, std::string_view version, std::string taskID, std::string actionID, int state) {
  h.MessageVersion = version;
  h.Timestamp = LocalNow();
  h.SenderID = std::move(taskID);
  h.SenderState = state;
  h.ActionID = std::move(actionID);
}

// A payload object the caller owns, lent to a message for one decode.
std::shared_ptr<DataBuilder> Borrow(DataBuilder& output) {
  // The aliasing constructor with an empty owner gives a pointer that neither deletes `output` nor
  // keeps it alive, so it must not be used after the caller's object ends.
  return std::shared_ptr<DataBuilder>(std::shared_ptr<void>(), &output);
}

Result<std::string> MarshalPayload(const DataBuilder& payload) {
  json::Writer w;
  CS_CHECK(payload.EncodeJSON(w));
  return w.Take();
}

Status UnmarshalPayload(json::Decoder d, DataBuilder& output) {
  CS_CHECK(output.DecodeJSON(d));
  return d.ExpectEnd();
}

}  // namespace

std::size_t ChunkBoundary(std::string_view text, std::size_t offset, std::size_t size) {
  if (size == 0 || offset + size > text.size()) return size;
  if (static_cast<unsigned char>(text[offset + size - 1]) < 0x80) return size;
  // Steps back to the start of the last character. Decoding sees the text beyond the piece, so a
  // cut character is still read whole: for "ab" plus a euro sign and size 4, p = 3 is a
  // continuation byte, p = 2 decodes as 3 bytes, and the result is 5.
  for (std::size_t p = size; p-- > 0;) {
    const utf8::Decoded c = utf8::Decode(text.substr(offset + p));
    if (c.valid) return p + c.size;
  }
  return size;
}

Result<HeaderMessage> CreateHeaderMessage(json::RawMessage bytes) {
  HeaderMessage h;
  CS_CHECK(json::Unmarshal(bytes.View(), h));
  h.encodedMsg = std::move(bytes);
  return h;
}

Status HeaderMessage::DecodeControlMessage(DataBuilder& output) const {
  ControlMessage m;
  m.Data = Borrow(output);
  return json::Unmarshal(encodedMsg.View(), m);
}

Status HeaderMessage::DecodeDataMessage(DataBuilder& output) const {
  DataMessage m;
  // A fresh collector expects index 0, so a later piece of a split message fails on its order,
  // while a first piece comes back incomplete and is refused below.
  const Collected c = CS_TRY(m.ChunkCollector(Borrow(output), *this));
  if (!c.complete) return Fail(errors::New("message should not be chunked"));
  return Ok();
}

Result<std::string> DataMessage::ChunkCreator(uint64_t size) {
  std::size_t s = size;
  // Once split, a message stays split: the whole envelope is not tried again, even if a later call
  // offers a larger size.
  if (!splitting_) {
    std::string whole = CS_TRY(json::Marshal(*this));
    if (whole.size() <= s) return whole;
    if (!Data) return Fail(errors::New("chunk size is too small to send header"));
    std::string all = CS_TRY_WRAPF(MarshalPayload(*Data), "can not create chunk of type {}", Type);
    allJson_ = std::move(all);
    // From here the payload exists as text alone, and a null Data drops the "data" key from the
    // pieces.
    Data.reset();
    splitting_ = true;
  }
  // Counts builds in split mode, not messages: two pieces add two, and rebuilding a refused piece
  // adds another.
  inefficientMessages->Inc();
  if (offset_ + s < allJson_.size()) {
    HasMore = true;
    s = ChunkBoundary(allJson_, offset_, s);
  } else if (offset_ == 0) {
    // The whole payload fits in this piece, but a lone piece 0 without
    // "hasMore" reads as an unsplit message whose "data" is absent: the
    // payload would arrive empty. Send it as two halves instead.
    HasMore = true;
    // A 511-byte payload text goes as 255 and 256 bytes: after ChunkSent moves offset_ to 255, the
    // last branch takes the remainder.
    s = ChunkBoundary(allJson_, 0, allJson_.size() / 2);
    if (s >= allJson_.size()) s = 0;
  } else {
    HasMore = false;
    s = allJson_.size() - offset_;
  }
  DataChunk.assign(allJson_, offset_, s);
  chunkSize_ = s;
  Result<std::string> piece = json::Marshal(*this);
  if (!piece) return Fail(errors::Wrap(piece.error(), "json.Marshal failed"));
  return piece;
}

bool DataMessage::ChunkSent() {
  if (HasMore) {
    ++Index;
    offset_ += chunkSize_;
  }
  return HasMore;
}

Result<Collected> DataMessage::ChunkCollector(std::shared_ptr<DataBuilder> output, const HeaderMessage& header) {
  auto decodeError = [&](const Error& err) {
    return Fail(errors::Wrapf(err, "failed to decode DataMessage with type {}", output->GetType()));
  };
  if (header.Index == 0 && !header.HasMore) {
    // A peer may send a payload that fits in one piece as a lone piece 0
    // in "dataChunk" rather than in "data"; both forms are whole messages.
    if (!header.DataChunk.empty()) {
      if (Status s = UnmarshalPayload(json::Decoder(header.DataChunk), *output); !s) return decodeError(s.error());
      return Collected{.complete = true, .size = header.DataChunk.size()};
    }
    Data = output;
    if (Status s = json::Unmarshal(header.encodedMsg, *this); !s) return decodeError(s.error());
    return Collected{.complete = true, .size = header.encodedMsg.size()};
  }
  if (header.Index == 0) {
    collected_.clear();
    expectedIndex_ = 0;
  }
  // Checked before any state changes, so the expected piece can still follow a wrong one.
  if (header.Index != expectedIndex_) {
    return Fail(
        errors::Newf("the order of messages is broken, expected index={}, got index={}", expectedIndex_, header.Index));
  }
  ++expectedIndex_;
  collected_ += header.DataChunk;
  if (header.HasMore) return Collected{};
  // The decoder shares ownership of the joined text, so raw values in the payload can outlive this
  // collector. The exchange empties collected_ even when decoding then fails.
  const auto whole = std::make_shared<const std::string>(std::exchange(collected_, {}));
  if (Status s = UnmarshalPayload(json::Decoder(whole), *output); !s) return decodeError(s.error());
  return Collected{.complete = true, .size = whole->size()};
}

Result<std::string> ControlMessage::ChunkCreator(uint64_t) { return json::Marshal(*this); }

std::unique_ptr<DataMessage> NewDataMessage(std::string taskID, std::string receiverID, std::string actionID, int state,
                                            std::shared_ptr<DataBuilder> payload) {
  if (!payload) return nullptr;
  auto m = std::make_unique<DataMessage>();
  Stamp(*m, kDataMessageVersion, std::move(taskID), std::move(actionID), state);
  m->Type = payload->GetType();
  m->ReceiverID = std::move(receiverID);
  m->Data = std::move(payload);
  return m;
}

std::unique_ptr<ControlMessage> NewControlMessage(std::string taskID, std::string actionID, int state,
                                                  std::shared_ptr<DataBuilder> payload) {
  if (!payload) return nullptr;
  auto m = std::make_unique<ControlMessage>();
  Stamp(*m, kControlMessageVersion, std::move(taskID), std::move(actionID), state);
  m->Command = payload->GetType();
  m->Data = std::move(payload);
  return m;
}

}  // namespace corvanesync::queue
