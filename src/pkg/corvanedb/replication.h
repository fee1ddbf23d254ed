// Records of the replication operations towards DB servers that travel
// between synchronization tasks: key chunks of a key exchange and the
// events of a write-ahead-log tail.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/json/codec.h"

namespace corvanesync::corvanedb {

// A position in a DB server's write-ahead log, a decimal string.
using Tick = std::string;

// One chunk of a collection's keys in a key exchange: its lowest and
// highest key and the DB server's hash over its keys and revisions.
struct KeysChunk {
  std::string Low;
  std::string High;
  std::string Hash;
};
CS_RECORD(KeysChunk, CS_FIELD(Low, "low"), CS_FIELD(High, "high"), CS_FIELD(Hash, "hash"))

inline constexpr int LoggerEventTypeCollectionTruncate = 2004;
inline constexpr int LoggerEventTypeTransactionStart = 2200;
inline constexpr int LoggerEventTypeTransactionEnd = 2201;
inline constexpr int LoggerEventTypeDocument = 2300;
inline constexpr int LoggerEventTypeEdge = 2301;
inline constexpr int LoggerEventTypeDeletion = 2302;

// One write-ahead-log event. `Data` is the event's data as the DB server
// gives it: the written document, or for a removal an object with the
// removed document's "_key".
struct LoggerEvent {
  corvanedb::Tick Tick;
  int Type = 0;
  std::string Database;
  std::string CollectionID;  // the collection's globally unique ID
  std::string TransactionID;
  nlohmann::json Data;
};
CS_RECORD(LoggerEvent, CS_FIELD(Tick, "tick", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(Database, "db", omitempty), CS_FIELD(CollectionID, "cuid", omitempty),
          CS_FIELD(TransactionID, "tid", omitempty), CS_FIELD(Data, "data", omitempty))

}  // namespace corvanesync::corvanedb
