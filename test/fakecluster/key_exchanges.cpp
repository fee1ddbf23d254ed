/*
 * Hands out IDs for document snapshots it refers to only weakly, and offers the slicing and
 * hashing of their documents.
 */
#include "fakecluster/key_exchanges.h"

#include <algorithm>

namespace corvanesync::fakecluster {

std::string KeyExchanges::Open(const std::shared_ptr<const KeySnapshot>& docs) {
  std::lock_guard lock(mu_);
  // Expired exchanges are swept only here, so until the next Open their IDs stay in the map and
  // Find answers null for them.
  std::erase_if(exchanges_, [](const auto& entry) { return entry.second.expired(); });
  std::string id = "kx" + std::to_string(next_++);
  exchanges_[id] = docs;
  return id;
}

std::shared_ptr<const KeySnapshot> KeyExchanges::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = exchanges_.find(id);
  return it == exchanges_.end() ? nullptr : it->second.lock();
}

std::span<const StoredDocument> Chunk(const KeySnapshot& docs, size_t chunkSize, size_t chunk) {
  // Clamping keeps subspan in range: with 10 documents in chunks of 4, chunk 2 starts at 8 and
  // holds 2, and chunk 3 starts at 10 and is empty.
  const size_t from = std::min(docs.size(), chunk * chunkSize);
  return std::span<const StoredDocument>(docs).subspan(from, std::min(chunkSize, docs.size() - from));
}

std::string KeysHash(std::span<const StoredDocument> docs) {
  uint64_t h = 14695981039346656037ULL;  // FNV-1a over "key\0rev\0"...
  const auto mix = [&h](std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ULL;
    // The zero byte ends each string, so "ab", "c" and "a", "bc" feed different bytes to the hash.
    h = (h ^ 0) * 1099511628211ULL;
  };
  for (const StoredDocument& d : docs) {
    mix(d.key);
    mix(d.rev);
  }
  return std::to_string(h);
}

}  // namespace corvanesync::fakecluster
