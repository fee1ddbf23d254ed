// A key exchange: the server-side list of one collection's keys at the
// snapshot of a replication batch, which the shard tasks use to compare a
// shard with its remote copy chunk by chunk. `KeyExchange` binds the
// replication calls that concern one key exchange to its database and ID,
// and adds `DocumentsByOffset`, which fetches a chunk's documents in pieces
// checked against the key list the caller already holds. No operation
// releases the key exchange on the server.
//
// Immutable after creation; concurrent calls are harmless. Every call
// blocks on the network as the `Replication` call it makes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/access/replication_client.h"

namespace corvanesync::access {

using KeyRevPairs = std::vector<std::vector<std::string>>;

// One piece of a chunk's documents.
struct DocumentsPiece {
  // Whether the piece ends the chunk (true also with a final error).
  bool finished = false;
  std::vector<json::RawMessage> documents = {};
  KeyRevPairs keyRevPairs = {};  // the pairs of `documents`, aligned
};

class KeyExchange {
 public:
  KeyExchange(std::shared_ptr<Replication> client, std::string database, std::shared_ptr<Batch> batch, std::string id,
              int64_t count)
      : client_(std::move(client)),
        database_(std::move(database)),
        batch_(std::move(batch)),
        id_(std::move(id)),
        count_(count) {}

  const std::shared_ptr<Batch>& GetBatch() const { return batch_; }
  // The document count the server reported for the key exchange.
  int64_t Count() const { return count_; }
  const std::string& ID() const { return id_; }

  Result<KeysChunkList> KeyChunks(const Context& ctx, int chunkSize) const;
  Result<KeyRevPairs> Keys(const Context& ctx, int chunkSize, std::string_view low, int chunkNr) const;
  // A negative offset sends none.
  Result<std::vector<json::RawMessage>> Documents(const Context& ctx, int chunkSize, std::string_view low, int chunkNr,
                                                  const std::vector<int>& chunkIndices, int offset) const;
  // The documents at `chunkIndices` (whose expected pairs are
  // `keyRevPairs`, one per index), from `offset` on; the server may answer
  // fewer than asked, so the caller adds the documents returned to its
  // offset and calls again until `finished`. The returned pair is set also
  // on failure: with finished true the error is final for the chunk (the
  // lists differ in length, or the answer does not fit them), with
  // finished false the request failed and may be repeated with the same
  // offset. `offset` is 0 or more.
  std::pair<DocumentsPiece, Status> DocumentsByOffset(const Context& ctx, const KeyRevPairs& keyRevPairs, int chunkSize,
                                                      std::string_view low, int chunkNr,
                                                      const std::vector<int>& chunkIndices, int offset) const;

 private:
  const std::shared_ptr<Replication> client_;
  const std::string database_;
  const std::shared_ptr<Batch> batch_;
  const std::string id_;
  const int64_t count_;
};

// Opens a key exchange of the collection on the batch's snapshot.
Result<KeyExchange> CreateKeyExchange(const Context& ctx, std::shared_ptr<Batch> batch,
                                      std::shared_ptr<Replication> client, std::string_view database,
                                      std::string_view collection);

}  // namespace corvanesync::access
