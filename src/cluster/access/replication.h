// The small value types of the DB servers' replication API, which also
// travel between synchronization tasks: ticks, key chunks of a key exchange
// and the events of a write-ahead-log tail. Plain values: no state, safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "json/codec.h"
#include "json/raw_message.h"

namespace corvanesync::access {

// A position in a DB server's write-ahead log: the decimal text the server
// sends, kept as it came.
using Tick = std::string;

// The tick as a signed 64-bit decimal integer; an error (with the number
// parser's message) for anything else, the empty text included.
Result<int64_t> ParseTick(std::string_view tick);
// The sign of `other` minus `tick`: -1 when other is smaller, 0 when equal,
// +1 when other is greater. Either tick failing to parse is the error.
Result<int> CompareTick(std::string_view tick, std::string_view other);

// One chunk of a collection's keys in a key exchange: its lowest and
// highest key and the DB server's hash over its keys and revisions. Every
// comparison is byte-wise, bounds inclusive.
struct KeysChunk {
  std::string Low;
  std::string High;
  std::string Hash;

  // Low and High equal.
  bool RangeEquals(const KeysChunk& other) const { return Low == other.Low && High == other.High; }
  // Hash, Low and High equal.
  bool Equals(const KeysChunk& other) const { return Hash == other.Hash && RangeEquals(other); }
  // -1 when key is below Low, +1 when above High, else 0.
  int Compare(std::string_view key) const;
  // Whether the two ranges share a key.
  bool Overlaps(const KeysChunk& other) const;
};
CS_RECORD(KeysChunk, CS_FIELD(Low, "low"), CS_FIELD(High, "high"), CS_FIELD(Hash, "hash"))

// Chunks in the order the DB server returns them, ascending by key.
using KeysChunkList = std::vector<KeysChunk>;

// The chunk that holds the key; false when none does. Relies on the
// ascending order: stops at the first chunk that starts above the key.
std::pair<KeysChunk, bool> ContainsKey(const KeysChunkList& list, std::string_view key);
// The first contiguous run of chunks that overlap `chunk`, with their
// positions in the list; two empty lists when none overlaps.
std::pair<KeysChunkList, std::vector<int>> ContainsChunk(const KeysChunkList& list, const KeysChunk& chunk);

// ContainsChunk for a series of chunks against one sorted list, in linear
// time: each call resumes at the first list chunk that did not lie wholly
// below the previous chunk, and stops at the first list chunk above the
// given one. A chunk below the previous one starts again from the front,
// so on a sorted list any order of calls gives ContainsChunk's answers.
// Reset it whenever the list changes. Plain value; one user at a time.
class ChunkOverlapCursor {
 public:
  std::pair<KeysChunkList, std::vector<int>> Overlapping(const KeysChunkList& list, const KeysChunk& chunk);
  void Reset() { *this = ChunkOverlapCursor(); }

 private:
  size_t next_ = 0;
  std::string lastLow_;
};

// The answer to opening a key exchange.
struct KeysMetadata {
  std::string ID;
  int64_t Count = 0;
};
CS_RECORD(KeysMetadata, CS_FIELD(ID, "id"), CS_FIELD(Count, "count"))

struct ShardChecksum {
  std::string Checksum;
};
CS_RECORD(ShardChecksum, CS_FIELD(Checksum, "checksum"))

// Event types the program names; others pass through as their number.
inline constexpr int LoggerEventTypeCollectionTruncate = 2004;
inline constexpr int LoggerEventTypeTransactionStart = 2200;
inline constexpr int LoggerEventTypeTransactionEnd = 2201;
inline constexpr int LoggerEventTypeDocument = 2300;
inline constexpr int LoggerEventTypeEdge = 2301;
inline constexpr int LoggerEventTypeDeletion = 2302;

// One write-ahead-log event. `Data` is the event's body as the DB server
// wrote it (for document events the document itself, for a removal an
// object with the removed document's "_key"), kept as its raw JSON bytes:
// the sync engine forwards it without looking inside.
struct LoggerEvent {
  access::Tick Tick;
  int Type = 0;
  std::string DatabaseName;
  std::string CollectionUID;
  std::string TransactionID;
  json::RawMessage Data;
};
CS_RECORD(LoggerEvent, CS_FIELD(Tick, "tick", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(DatabaseName, "db", omitempty), CS_FIELD(CollectionUID, "cuid", omitempty),
          CS_FIELD(TransactionID, "tid", omitempty), CS_FIELD(Data, "data", omitempty))

}  // namespace corvanesync::access
