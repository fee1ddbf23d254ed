// Checksum reports: a tree of maps from database to collections (per
// shard, and their indexes) and views, each leaf a list of the checksums
// collected for it; the entries of a list agree when all are equal. Plain
// values; not safe for a write concurrent with other use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/event.h"
#include "json/record.h"

namespace corvanesync::syncapi {

// Body of the three checksum requests: the time the answering side may
// spend.
struct ChecksumSynchronizationRequestOptions {
  Duration Timeout{};
};
CS_RECORD(ChecksumSynchronizationRequestOptions, CS_FIELD(Timeout, "timeout"))

struct ShardChecksum {
  std::string Checksum;
  bool operator==(const ShardChecksum&) const = default;
};
CS_RECORD(ShardChecksum, CS_FIELD(Checksum, "checksum"))

struct CollectionChecksum {
  // By shard index; null until the collection is created by an operation.
  std::optional<std::map<int, std::vector<ShardChecksum>>> Shards;
  std::vector<std::string> Indexes;
};
CS_RECORD(CollectionChecksum, CS_FIELD(Shards, "shards"), CS_FIELD(Indexes, "indexesChecksum", omitempty))

struct ViewChecksum {
  std::vector<std::string> Checksums;
};
CS_RECORD(ViewChecksum, CS_FIELD(Checksums, "checksums", omitempty))

struct DatabaseChecksum {
  std::map<std::string, CollectionChecksum> Collections;
  std::map<std::string, ViewChecksum> Views;
};
CS_RECORD(DatabaseChecksum, CS_FIELD(Collections, "collections", omitempty), CS_FIELD(Views, "views", omitempty))

// The answer of the checksum requests. Every Add operation does nothing for
// an empty list and otherwise appends to the named list, creating the
// entries on the way (a new collection with an empty shard map). Lists are
// appended, never de-duplicated.
struct ChecksumSynchronizationResponse {
  std::optional<std::map<std::string, DatabaseChecksum>> Databases;

  void AddShardsChecksums(const std::string& db, const std::string& collection, int shardIndex,
                          const std::vector<ShardChecksum>& list);
  void AddIndexesChecksums(const std::string& db, const std::string& collection, const std::vector<std::string>& list);
  void AddViewChecksums(const std::string& db, const std::string& view, const std::vector<std::string>& list);
  // Adds every database of `other`: its views first, then per collection
  // its index checksums and then its shards.
  void Merge(const ChecksumSynchronizationResponse& other);

  // The shard's list; empty when any level is missing.
  std::vector<ShardChecksum> GetChecksums(const std::string& db, const std::string& collection, int shardIndex) const;
  // Every entry of the shard's list equals the first (true for none).
  bool AreShardsTheSame(const std::string& db, const std::string& collection, int shardIndex) const;
  // The collection's index checksums and whether all equal the first (an
  // empty list and true when missing).
  std::pair<std::vector<std::string>, bool> GetIndexesChecksum(const std::string& db,
                                                               const std::string& collection) const;
  // The same for a view's checksums.
  std::pair<std::vector<std::string>, bool> GetViewChecksum(const std::string& db, const std::string& view) const;

 private:
  CollectionChecksum& Collection(const std::string& db, const std::string& collection);
  const DatabaseChecksum* Database(const std::string& db) const;
};
CS_RECORD(ChecksumSynchronizationResponse, CS_FIELD(Databases, "databases"))

}  // namespace corvanesync::syncapi
