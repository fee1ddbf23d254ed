// The DB servers' key exchanges: a shard's documents, sorted by key, as
// the batch the exchange was opened on sees them, cut into chunks on
// request. The batch keeps an exchange's documents (the client never
// releases an exchange): once it is gone, so is the exchange. Thread-safe;
// the snapshots are immutable once opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fakecluster/document_store.h"

namespace corvanesync::fakecluster {

using KeySnapshot = std::vector<StoredDocument>;

class KeyExchanges {
 public:
  // Names the documents (sorted by key), which their owner keeps alive,
  // and returns the exchange's ID.
  std::string Open(const std::shared_ptr<const KeySnapshot>& docs);
  // Null for an unknown ID or documents no longer kept.
  std::shared_ptr<const KeySnapshot> Find(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<const KeySnapshot>, std::less<>> exchanges_;
  uint64_t next_ = 1;
};

// Chunk `chunk` of `chunkSize` documents (the last one may be shorter).
std::span<const StoredDocument> Chunk(const KeySnapshot& docs, size_t chunkSize, size_t chunk);
// A hash over the keys and revisions, as a decimal text.
std::string KeysHash(std::span<const StoredDocument> docs);

}  // namespace corvanesync::fakecluster
