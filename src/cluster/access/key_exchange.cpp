/*
 * Opens a key exchange on one collection within a batch and reads through it: the chunk list, the
 * keys of a chunk and the documents behind them. Every read passes on the database and the
 * exchange ID obtained on opening. DocumentsByOffset adds checks and cuts a partial answer so that
 * the caller can continue from where it ended.
 */
#include "cluster/access/key_exchange.h"

namespace corvanesync::access {

Result<KeyExchange> CreateKeyExchange(const Context& ctx, std::shared_ptr<Batch> batch,
                                      std::shared_ptr<Replication> client, std::string_view database,
                                      std::string_view collection) {
  const KeysMetadata meta = CS_TRY(client->OpenKeyExchange(ctx, database, collection, batch->BatchID()));
  // Both pointers are moved only here, after the request above has used them.
  return KeyExchange(std::move(client), std::string(database), std::move(batch), meta.ID, meta.Count);
}

Result<KeysChunkList> KeyExchange::KeyChunks(const Context& ctx, int chunkSize) const {
  return CS_TRY(client_->KeyChunks(ctx, database_, id_, chunkSize));
}

Result<KeyRevPairs> KeyExchange::Keys(const Context& ctx, int chunkSize, std::string_view low, int chunkNr) const {
  return CS_TRY(client_->Keys(ctx, database_, id_, chunkSize, low, chunkNr));
}

Result<std::vector<json::RawMessage>> KeyExchange::Documents(const Context& ctx, int chunkSize, std::string_view low,
                                                             int chunkNr, const std::vector<int>& chunkIndices,
                                                             int offset) const {
  return CS_TRY(client_->Documents(ctx, database_, id_, chunkSize, low, chunkNr, chunkIndices, offset));
}

std::pair<DocumentsPiece, Status> KeyExchange::DocumentsByOffset(const Context& ctx, const KeyRevPairs& keyRevPairs,
                                                                 int chunkSize, std::string_view low, int chunkNr,
                                                                 const std::vector<int>& chunkIndices,
                                                                 int offset) const {
  // For results that cannot be continued: the error comes with finished set. A failed request
  // below leaves finished false, which tells the two apart.
  const auto final = [](Error err) { return std::pair{DocumentsPiece{.finished = true}, Status(Fail(err))}; };
  if (chunkIndices.size() != keyRevPairs.size()) {
    return final(errors::Newf("indicies and key revs should have the same quantity, indicies: {}, key revs {}",
                              chunkIndices.size(), keyRevPairs.size()));
  }
  auto docs = Documents(ctx, chunkSize, low, chunkNr, chunkIndices, offset);
  if (!docs) {
    return {DocumentsPiece{},
            Fail(errors::Wrapf(docs.error(),
                               "can not get documents, chunkIndex: {}, low: {}, length chunk indicies: {}, offset: {}",
                               chunkNr, low, chunkIndices.size(), offset))};
  }
  const size_t n = docs->size();
  const size_t from = static_cast<size_t>(offset);
  // The answer is counted from the start of the chunk indices, not from offset, so it must reach
  // beyond offset to hold anything new. An empty answer fails even at offset 0, and a negative
  // offset turns into a huge unsigned value and fails here too.
  if (from >= n) {
    return final(errors::Newf("invalid response from corvaned, offset: {}, document length: {}", offset, n));
  }
  // Without this check the end of the key range below would lie past keyRevPairs.
  if (n > keyRevPairs.size()) {
    return final(errors::Newf("invalid response from corvaned, key revs length: {}, document length: {}",
                              keyRevPairs.size(), n));
  }
  // With 8 pairs, offset 2 and 5 documents returned, the piece holds documents and pairs 2 to 4
  // and is not finished; reading goes on at offset 5. It is finished once the count reaches 8.
  DocumentsPiece piece{.finished = n == keyRevPairs.size(),
                       .documents = {docs->begin() + offset, docs->end()},
                       .keyRevPairs = {keyRevPairs.begin() + offset, keyRevPairs.begin() + static_cast<long>(n)}};
  return {std::move(piece), Ok()};
}

}  // namespace corvanesync::access
