// What a shard's documents were before the changes made while views of it
// are held (a replication batch holds one): the documents each change
// replaced, stamped with the version it was made in, so that a view can
// see the shard as it stood when it was taken. Nothing is kept while no
// view is held, and what the oldest view held no longer needs is dropped:
// a batch costs the documents written during its life, never a copy of
// the shard.
//
//   past.Changed(version, key, before);   // before a change; null: was absent
//   past.Emptied(version, std::move(docs));
//   past.At(docs, view);                  // sorted by key, as at `view`
//
// Not thread-safe: the shard's collection lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "fakecluster/stored_document.h"

namespace corvanesync::fakecluster {

// Looks keys up as string_views, without making a string first.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// A shard's documents by key. Unordered, so that an import costs a hash
// per document rather than a walk down a tree; snapshots sort. Open
// addressing keeps the documents in one array: an insert allocates no node
// and a lookup touches one group of slots rather than a bucket and a chain
// of nodes.
using ShardDocs = boost::unordered_flat_map<std::string, StoredDocument, KeyHash, std::equal_to<>>;

class ShardPast {
 public:
  ShardPast() = default;
  ShardPast(const ShardPast&) = delete;
  ShardPast& operator=(const ShardPast&) = delete;
  ShardPast(ShardPast&&) = default;
  ShardPast& operator=(ShardPast&&) = default;

  // Before `key` changes in `version`: `before` is its document until then,
  // null when there was none.
  void Changed(uint64_t version, std::string_view key, const StoredDocument* before);
  // Before the shard is emptied in `version`: takes its documents over.
  void Emptied(uint64_t version, ShardDocs docs);
  // The documents sorted by key as a view taken at `version` sees them,
  // given those the shard holds now: the changes of later versions undone.
  std::vector<StoredDocument> At(const ShardDocs& now, uint64_t version) const;
  // Drops what only views older than `oldest` needed; every change when
  // no view is held (nullopt).
  void Forget(std::optional<uint64_t> oldest);
  // The changes remembered.
  size_t size() const { return changes_.size(); }

 private:
  struct Change {
    uint64_t version = 0;
    std::string key = {};
    std::optional<StoredDocument> before = {};
    // Set for an emptying: the documents the shard held until then.
    std::unique_ptr<ShardDocs> emptied = {};
  };
  // Oldest first; their versions never decrease.
  std::vector<Change> changes_;
};

}  // namespace corvanesync::fakecluster
