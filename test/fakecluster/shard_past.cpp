#include "fakecluster/shard_past.h"

#include <algorithm>

namespace corvanesync::fakecluster {

void ShardPast::Changed(uint64_t version, std::string_view key, const StoredDocument* before) {
  changes_.push_back({.version = version,
                      .key = std::string(key),
                      .before = before ? std::optional(*before) : std::nullopt,
                      .emptied = nullptr});
}

void ShardPast::Emptied(uint64_t version, ShardDocs docs) {
  changes_.push_back(
      {.version = version, .key = {}, .before = {}, .emptied = std::make_unique<ShardDocs>(std::move(docs))});
}

std::vector<StoredDocument> ShardPast::At(const ShardDocs& now, uint64_t version) const {
  // Pointers into what the shard and its past hold, so that only the
  // answer copies documents.
  boost::unordered_flat_map<std::string_view, const StoredDocument*> docs;
  const auto take = [&docs](const ShardDocs& from) {
    docs.clear();
    docs.reserve(from.size());
    for (const auto& [key, d] : from) docs.emplace(key, &d);
  };
  take(now);
  // Newest first: each undo puts back what the shard held before that
  // change, and an older one then what it held before that.
  for (auto it = changes_.rbegin(); it != changes_.rend() && it->version > version; ++it) {
    if (it->emptied) {
      take(*it->emptied);
    } else if (it->before) {
      docs.insert_or_assign(it->key, &*it->before);
    } else {
      docs.erase(it->key);
    }
  }
  std::vector<const StoredDocument*> sorted;
  sorted.reserve(docs.size());
  for (const auto& [key, d] : docs) sorted.push_back(d);
  std::ranges::sort(sorted, {}, &StoredDocument::key);
  std::vector<StoredDocument> out;
  out.reserve(sorted.size());
  for (const StoredDocument* d : sorted) out.push_back(*d);
  return out;
}

void ShardPast::Forget(std::optional<uint64_t> oldest) {
  if (!oldest) return changes_.clear();
  // A view taken at `oldest` undoes only the changes made after it.
  const auto kept = std::ranges::find_if(changes_, [&](const Change& c) { return c.version > *oldest; });
  changes_.erase(changes_.begin(), kept);
}

}  // namespace corvanesync::fakecluster
