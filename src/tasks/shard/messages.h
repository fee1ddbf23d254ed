// The payloads that a send-shard task and its receive-shard task exchange
// in their envelopes (queue/message.h), one per control
// command and per data type, with the codes that name them.
//
// Keys marked omitempty are left out when empty and read as empty when
// missing; "avoidFailureHandshake" is always written. Payload objects
// belong to one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/access/replication.h"
#include "json/raw_message.h"
#include "queue/data_builder.h"

namespace corvanesync::shard {

// Control messages, receive-shard task to send-shard task.
inline constexpr int commandStartIncrementalSync = 1001;
inline constexpr int commandSendKeysOfChunk = 1002;
inline constexpr int commandSendAllDocsOfChunk = 1003;
inline constexpr int commandSendSomeDocsOfChunk = 1004;
inline constexpr int commandStartSendingDocumentUpdates = 1010;
inline constexpr int commandPing = 2001;
inline constexpr int commandFail = 9999;

// Data messages, send-shard task to receive-shard task.
inline constexpr int DataTypeKeysChunksPing = 5000;
inline constexpr int DataTypeKeysChunks = 5001;
inline constexpr int DataTypeKeyRevPairs = 5002;
inline constexpr int DataTypeDocuments = 5003;
inline constexpr int DataTypeLoggerEvent = 5010;
inline constexpr int DataTypePing = 5998;
inline constexpr int DataTypeRestart = 5999;
inline constexpr int DataTypeFail = 9999;

// A document key followed by its revision.
using KeyRevPair = std::vector<std::string>;

// 1001: start the key-chunk comparison.
struct IncrementalSyncRequestMessage : queue::Payload<IncrementalSyncRequestMessage> {
  int GetType() const override { return commandStartIncrementalSync; }
  int ChunkSize = 0;  // keys per chunk wanted
  // A failed sender ends without waiting for the receiver's fail message.
  bool AvoidFailureHandshake = false;
};
CS_RECORD(IncrementalSyncRequestMessage, CS_FIELD(ChunkSize, "chunkSize", omitempty),
          CS_FIELD(AvoidFailureHandshake, "avoidFailureHandshake"))

// The chunk a request is about, as listed in the 5001 answer, and its
// position there (from 0).
struct ChunkRequest {
  std::optional<access::KeysChunk> Chunk;
  int ChunkIndex = 0;
};
CS_RECORD(ChunkRequest, CS_FIELD(Chunk, "chunk", omitempty), CS_FIELD(ChunkIndex, "chunk-index", omitempty))

// 1002: the keys of one chunk.
struct ChunkKeysRequestMessage : queue::Payload<ChunkKeysRequestMessage>, ChunkRequest {
  int GetType() const override { return commandSendKeysOfChunk; }
};
CS_RECORD(ChunkKeysRequestMessage, CS_BASE(ChunkRequest))

// 1003: all documents of one chunk.
struct AllDocumentsRequestMessage : queue::Payload<AllDocumentsRequestMessage>, ChunkRequest {
  int GetType() const override { return commandSendAllDocsOfChunk; }
};
CS_RECORD(AllDocumentsRequestMessage, CS_BASE(ChunkRequest))

// 1004: some documents of one chunk, by their positions in the chunk's key
// list of the 5002 answer.
struct UpdateDocsRequestMessage : queue::Payload<UpdateDocsRequestMessage>, ChunkRequest {
  int GetType() const override { return commandSendSomeDocsOfChunk; }
  std::vector<int> DocumentIndices;
};
CS_RECORD(UpdateDocsRequestMessage, CS_BASE(ChunkRequest), CS_FIELD(DocumentIndices, "document-indices", omitempty))

// 2001 (receiver's ping) and 5998 (sender's ping). The code and direction
// are kept in memory only.
struct PingMessage : queue::Payload<PingMessage> {
  int GetType() const override { return msgType; }
  // A sender whose state does not fit the receiver's goes back to state 0.
  bool OutOfSyncRestart = false;
  int msgType = 0;
  bool isControl = false;
};
CS_RECORD(PingMessage, CS_FIELD(OutOfSyncRestart, "outOfSyncRestart", omitempty), CS_FIELD(msgType, "-"),
          CS_FIELD(isControl, "-"))

// The sender's ping: code 5998, never asking for a restart.
std::shared_ptr<PingMessage> NewDataPingMessage();
// The receiver's ping: code 2001 with the given restart flag.
std::shared_ptr<PingMessage> NewControlPingMessage(bool outOfSyncRestart);

// 5001: the shard's key chunks in the replication batch.
struct IncrementalSyncResponseMessage : queue::Payload<IncrementalSyncResponseMessage> {
  int GetType() const override { return DataTypeKeysChunks; }
  std::vector<access::KeysChunk> KeysChunks;  // in the DB server's order
  int64_t KeyCount = 0;                       // documents in the key exchange
  int ChunkSize = 0;                          // keys per chunk in use
  bool AvoidFailureHandshake = false;         // the sender always sets it
};
CS_RECORD(IncrementalSyncResponseMessage, CS_FIELD(KeysChunks, "keys-chunks", omitempty),
          CS_FIELD(KeyCount, "key-count", omitempty), CS_FIELD(ChunkSize, "chunkSize", omitempty),
          CS_FIELD(AvoidFailureHandshake, "avoidFailureHandshake"))

// 5002: a chunk's keys with their revisions, in the DB server's order.
struct ChunkKeysResponseMessage : queue::Payload<ChunkKeysResponseMessage> {
  int GetType() const override { return DataTypeKeyRevPairs; }
  std::vector<KeyRevPair> KeyRevPairs;
  int ChunkSize = 0;
};
CS_RECORD(ChunkKeysResponseMessage, CS_FIELD(KeyRevPairs, "keyRevs", omitempty),
          CS_FIELD(ChunkSize, "chunkSize", omitempty))

// 5003: documents as the DB server returns them (kept as their JSON text),
// with the key-revision entries of exactly these documents in the same
// order.
struct DocumentsResponseMessage : queue::Payload<DocumentsResponseMessage> {
  int GetType() const override { return DataTypeDocuments; }
  // Makes room for the whole payload first.
  Status EncodeJSON(json::Writer& w) const override;
  std::vector<json::RawMessage> Documents;
  std::vector<KeyRevPair> KeyRevPairs;
  int ChunkSize = 0;
};
CS_RECORD(DocumentsResponseMessage, CS_FIELD(Documents, "documents", omitempty),
          CS_FIELD(KeyRevPairs, "keyRevs", omitempty), CS_FIELD(ChunkSize, "chunkSize", omitempty))

// 5010: write-ahead-log events of the shard.
struct WriteAheadLogEvent : queue::Payload<WriteAheadLogEvent> {
  int GetType() const override { return DataTypeLoggerEvent; }
  std::vector<access::LoggerEvent> Events;
  // The source cluster was read-only when the events were read.
  bool DatabaseReadOnly = false;
};
CS_RECORD(WriteAheadLogEvent, CS_FIELD(Events, "events", omitempty),
          CS_FIELD(DatabaseReadOnly, "database-readonly", omitempty))

}  // namespace corvanesync::shard
