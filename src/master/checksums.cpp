/*
 * Computes checksums that come out equal on two clusters holding the same data. Documents stream
 * from a cursor through a list of adjustments into a SHA-256 digest, index descriptions go in
 * sorted by ID, and both end as the same shortened hex text. documentAdjustments also decides the
 * route of a shard checksum: with a non-empty list the master reads the whole collection itself,
 * with an empty one it asks the shard's leader.
 */
#include "master/checksums.h"

#include <algorithm>

#include "base/utils/defer.h"
#include "base/utils/map.h"
#include "cluster/access/digest.h"
#include "cluster/access/system_collections.h"
#include "cluster/service/server_info.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/cursor.h"
#include "json/canonical.h"

namespace corvanesync::syncmaster {
namespace {

// The collection is a bind parameter, so no name ever becomes query text.
constexpr std::string_view kCollectionChecksumQuery = "FOR d IN @@col SORT d._key RETURN d";

Result<std::string> checksumOfDigest(access::Sha256& digest) {
  // The 64 hex digits of a SHA-256 are cut to the first 20, which leaves 80 bits to compare.
  std::string hex = CS_TRY(digest.HexSum());
  hex.resize(checksumHexDigits);
  return hex;
}

}  // namespace

Result<bool> removeRevision(nlohmann::json& document) {
  // Erasing by key throws on a value that is not an object, and does nothing when the key is
  // absent.
  if (document.is_object()) document.erase("_rev");
  return true;
}

Result<bool> removeAnalyzerRevision(nlohmann::json& document) {
  if (document.is_object()) document.erase("revision");
  return true;
}

Result<bool> sortFeatures(nlohmann::json& document) {
  if (document.is_object()) utils::SortSliceInMap("features", document);
  return true;
}

adjustDocumentFunc checkUserDocument(bool excludeRootUser) {
  // The flag is captured by value, so the function can outlive this call. It answers false for the
  // root user, which makes CalculateCollectionChecksum skip that document.
  return [excludeRootUser](nlohmann::json& document) -> Result<bool> {
    if (!excludeRootUser) return true;
    const bool root = CS_TRY_WRAP(access::IsRootUserDocument(document), "IsRootUserDocument failed");
    return !root;
  };
}

Result<std::string> CalculateCollectionChecksum(const Context& ctx, const corvanedb::Client& client,
                                                const std::string& database, const std::string& collection,
                                                std::span<const adjustDocumentFunc> adjustments) {
  const auto db = CS_TRY_WRAP(client.Database(ctx, database), "Database failed");
  const std::string query(kCollectionChecksumQuery);
  // `@@col` in the query takes its value from the key `@col`, with one @ fewer.
  const corvanedb::QueryOptions options{.BindVars = {{"@col", collection}}};
  const auto cursor = CS_TRY_WRAPF(db->Query(ctx, query, &options), "Query failed: {}", query);
  // Set up once the cursor exists, so the returns below all close it. The result of closing is
  // dropped, as the checksum or the error is already decided.
  utils::Defer close{[&] { (void)cursor->CloseWithContext(ctx); }};

  access::Sha256 digest;
  while (cursor->HasMore()) {
    nlohmann::json document;
    CS_CHECK_WRAP(cursor->ReadDocument(ctx, document), "ReadDocument failed");
    // Starts true so that an empty list of adjustments counts every document. The first false ends
    // the inner loop, and later adjustments do not run on that document.
    bool counts = true;
    for (const adjustDocumentFunc& adjust : adjustments) {
      counts = CS_TRY_WRAP(adjust(document), "Get checksum data failed");
      if (!counts) break;
    }
    if (!counts) continue;
    const std::string text = CS_TRY_WRAP(json::CanonicalMarshal(document), "Marshal document failed");
    CS_CHECK_WRAP(digest.Write(text), "Write sha256 failed");
  }
  return checksumOfDigest(digest);
}

Result<std::string> indexesChecksum(std::vector<corvanedb::IndexResponse> indexes) {
  // IDs compare as text, so `c/12` comes before `c/7`. The reference return type spares a string
  // copy at each comparison.
  std::ranges::sort(indexes, {}, [](const corvanedb::IndexResponse& i) -> const std::string& { return i.Shared.ID; });
  access::Sha256 digest;
  for (const corvanedb::IndexResponse& index : indexes) {
    const std::string text = CS_TRY_WRAPF(json::CanonicalMarshal(index), "failed to marshal index {}", index.Name);
    CS_CHECK_WRAP(digest.Write(text), "Write sha256 failed");
  }
  return checksumOfDigest(digest);
}

Result<std::string> GetChecksumIndexSynchronization(const Context& ctx, const corvanedb::Client& client,
                                                    const std::string& database, const std::string& collection) {
  const auto db = CS_TRY_WRAP(client.Database(ctx, database), "failed to get database");
  const corvanedb::Collection col = CS_TRY_WRAP(db->Collection(ctx, collection), "failed to get collection");
  std::vector<corvanedb::IndexResponse> indexes = CS_TRY_WRAP(col.Indexes(ctx), "failed to get indexes");
  return indexesChecksum(std::move(indexes));
}

Result<std::string> GetShardChecksum(const Context& ctx, cluster::Cluster& cluster, const std::string& database,
                                     const std::string& collection, int64_t shardIndex) {
  cluster::Cluster::ShardMaster leader =
      cluster.GetShardMaster(ctx, database, collection, static_cast<int>(shardIndex));
  // Only `master` is moved out of `leader`; `leader.shard` is still needed below to name the shard
  // to its server.
  const cluster::ServerInfo server = CS_TRY_WRAP(std::move(leader.master), "GetShardMaster failed");
  const auto dbServer = CS_TRY_WRAP(cluster.GetDBServerClient(ctx, server.ID), "GetDBServerClient failed");
  const access::ShardChecksum checksum =
      CS_TRY_WRAP(dbServer->Replication()->GetChecksum(ctx, database, leader.shard), "GetChecksum failed");
  return checksum.Checksum;
}

std::vector<adjustDocumentFunc> documentAdjustments(std::string_view collection, bool excludeRootUser) {
  if (collection == "_analyzers") return {removeRevision, removeAnalyzerRevision, sortFeatures};
  // The root check comes first, so a dropped document goes no further. The list is non-empty even
  // when root counts, so `_users` is still computed by the master.
  if (collection == "_users") return {checkUserDocument(excludeRootUser), removeRevision};
  return {};
}

Result<std::string> GetChecksumShardSynchronization(const Context& ctx, cluster::Cluster& cluster, bool excludeRootUser,
                                                    const std::string& database, const std::string& collection,
                                                    int64_t shardIndex) {
  const std::vector<adjustDocumentFunc> adjustments = documentAdjustments(collection, excludeRootUser);
  // Giving another collection an adjustment also takes it off this path, and both clusters must
  // then switch together for their checksums to agree.
  if (adjustments.empty()) return GetShardChecksum(ctx, cluster, database, collection, shardIndex);
  return CalculateCollectionChecksum(ctx, *cluster.Client()->ClientV2(), database, collection, adjustments);
}

}  // namespace corvanesync::syncmaster
