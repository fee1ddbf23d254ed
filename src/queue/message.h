// The envelope of every message between synchronization tasks, and the
// splitting of large data messages into pieces and their reassembly.
//
// Data messages ("0.4") go from a sending task to its receiver and may be
// split when their envelope is larger than the piece size the publisher
// asks for; control messages ("0.3") go the other way and never are. On
// the wire an envelope is one JSON object: the header keys, then either
// "data" (the payload) or, for a piece of a split message, "index",
// "hasMore" and "dataChunk" (that piece of the payload's JSON text).
//
// Sending (the publisher's loop): SetCounter, ChunkCreator(size), publish
// the bytes, ChunkSent; again while ChunkSent returns true. After a "too
// large" refusal the publisher calls SetCounter and ChunkCreator again with
// a smaller size, without ChunkSent: the same piece is rebuilt.
//
// Receiving: CreateHeaderMessage on the queue message's bytes, look at
// "command" or "type", then DecodeControlMessage, DecodeDataMessage (data
// messages that are never split) or ChunkCollector on one DataMessage kept
// per exchange (answers that may be split).
//
// A message object belongs to one task at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "json/codec.h"
#include "json/raw_message.h"
#include "json/time.h"
#include "queue/data_builder.h"

namespace corvanesync::queue {

inline constexpr std::string_view kDataMessageVersion = "0.4";
inline constexpr std::string_view kControlMessageVersion = "0.3";

// What the publisher needs of a message.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // The bytes of the next piece, at most about `size` bytes of payload.
  virtual Result<std::string> ChunkCreator(uint64_t size) = 0;
  // Moves past the piece just published; true while more pieces follow.
  virtual bool ChunkSent() = 0;
  virtual void SetCounter(int64_t counter) = 0;
};

class DataMessage;

// The header common to all envelopes (keys in this order on the wire).
struct HeaderMessage {
  std::string MessageVersion;
  json::Time Timestamp;
  int64_t Counter = 0;
  std::string SenderID;
  int SenderState = 0;
  std::string ActionID;
  int Command = 0;
  int Type = 0;
  std::string ReceiverID;
  bool LastPart = false;
  int Index = 0;
  bool HasMore = false;
  std::string DataChunk;

  // On the receiving side: the envelope the header was read from.
  json::RawMessage encodedMsg;

  void SetCounter(int64_t counter) { Counter = counter; }

  // Reads the kept envelope as a control message, its "data" into `output`.
  Status DecodeControlMessage(DataBuilder& output) const;
  // Reads the kept envelope as a data message that is never split; the
  // first piece of a split one fails with "message should not be chunked".
  Status DecodeDataMessage(DataBuilder& output) const;
};
CS_RECORD(HeaderMessage, CS_FIELD(MessageVersion, "version"), CS_FIELD(Timestamp, "ts"), CS_FIELD(Counter, "counter"),
          CS_FIELD(SenderID, "sender"), CS_FIELD(SenderState, "sender-state"), CS_FIELD(ActionID, "action", omitempty),
          CS_FIELD(Command, "command", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(ReceiverID, "receiver", omitempty), CS_FIELD(LastPart, "lastPart", omitempty),
          CS_FIELD(encodedMsg, "-"), CS_FIELD(Index, "index", omitempty), CS_FIELD(HasMore, "hasMore", omitempty),
          CS_FIELD(DataChunk, "dataChunk", omitempty))

// Decodes the header keys of a received envelope (other keys are skipped)
// and keeps the bytes, shared, in `encodedMsg`. A malformed envelope gives
// the decoder's error.
Result<HeaderMessage> CreateHeaderMessage(json::RawMessage bytes);

// The result of feeding one piece into a reassembly.
struct Collected {
  bool complete = false;
  // When complete: the whole envelope's length for a message that came in
  // one piece, the payload text's length for one that came in pieces.
  std::size_t size = 0;
};

class DataMessage final : public HeaderMessage, public Messenger {
 public:
  DataMessage() = default;

  std::shared_ptr<DataBuilder> Data;

  void SetCounter(int64_t counter) override { HeaderMessage::SetCounter(counter); }

  // Builds the piece at the current offset. An envelope of at most `size`
  // bytes goes whole; a larger one is split: its payload is serialized once
  // and each piece carries the next `size` bytes of that text (extended to
  // the end of a UTF-8 character cut by the boundary, so up to 3 more). A
  // payload that fits in one piece still goes as two, the first with
  // "hasMore", because a lone piece 0 without "hasMore" is read as a whole
  // message by receivers. Fails with "chunk size is too small to send
  // header" when a payload-less envelope does not fit.
  Result<std::string> ChunkCreator(uint64_t size) override;
  bool ChunkSent() override;

  // Feeds one received envelope into this reassembly, whose payload is
  // decoded into `output` once complete; its raw values (RawMessage) share
  // the received bytes rather than copying them. A piece out of order fails
  // and leaves the reassembly as it was; a new first piece restarts it.
  Result<Collected> ChunkCollector(std::shared_ptr<DataBuilder> output, const HeaderMessage& header);

 private:
  // Sending side.
  bool splitting_ = false;
  std::string allJson_;
  std::size_t offset_ = 0;
  std::size_t chunkSize_ = 0;
  // Receiving side.
  std::string collected_;
  int expectedIndex_ = 0;
};
CS_RECORD(DataMessage, CS_BASE(HeaderMessage), CS_FIELD(Data, "data", omitempty))

class ControlMessage final : public HeaderMessage, public Messenger {
 public:
  std::shared_ptr<DataBuilder> Data;

  void SetCounter(int64_t counter) override { HeaderMessage::SetCounter(counter); }
  // The whole envelope whatever the size: control messages are never split.
  Result<std::string> ChunkCreator(uint64_t size) override;
  bool ChunkSent() override { return false; }
};
CS_RECORD(ControlMessage, CS_BASE(HeaderMessage), CS_FIELD(Data, "data", omitempty))

// A data message from task `taskID` to `receiverID`, stamped now; null when
// `payload` is null.
std::unique_ptr<DataMessage> NewDataMessage(std::string taskID, std::string receiverID, std::string actionID, int state,
                                            std::shared_ptr<DataBuilder> payload);
// A control message from task `taskID`, stamped now; null when `payload` is
// null.
std::unique_ptr<ControlMessage> NewControlMessage(std::string taskID, std::string actionID, int state,
                                                  std::shared_ptr<DataBuilder> payload);

// Where a piece of `text` that starts at `offset` and is `size` bytes long
// must end so that no UTF-8 character is cut: `size` itself, or the end of
// the character that straddles the boundary.
std::size_t ChunkBoundary(std::string_view text, std::size_t offset, std::size_t size);

}  // namespace corvanesync::queue
