// The checksums by which the two sides of a synchronization show that they
// hold the same data: of one shard, of one collection's index definitions
// and (through the cluster client) of one view. A checksum this master
// computes itself is the first 20 lower-case hex digits of a SHA-256 over
// canonical JSON (json/canonical.h), so that both sides, computing it
// alike, get equal text for equal data. An ordinary shard's checksum is its
// DB server's own, passed on unchanged.
//
// Every function blocks on the requests it makes, holds no state and is
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/index_types.h"

namespace corvanesync::syncmaster {

inline constexpr size_t checksumHexDigits = 20;

// Prepares one document for the digest: may change it in place, and says
// whether it counts at all.
using adjustDocumentFunc = std::function<Result<bool>(nlohmann::json& document)>;

// Revisions differ between clusters for the same content: drops "_rev".
Result<bool> removeRevision(nlohmann::json& document);
// An analyzer's own revision counter: drops "revision".
Result<bool> removeAnalyzerRevision(nlohmann::json& document);
// The order of an analyzer's features carries no meaning: sorts a
// "features" list of strings.
Result<bool> sortFeatures(nlohmann::json& document);
// With `excludeRootUser`, the root user's document does not count (each
// cluster keeps its own root password); a user document without a text
// "user" then fails ("IsRootUserDocument failed"). Without it every
// document counts and none is looked at.
adjustDocumentFunc checkUserDocument(bool excludeRootUser);

// The collection's documents in key order through one cursor, each read
// into a fresh value, run through `adjustments` in order (the first that
// says it does not count drops it) and fed to one digest as canonical JSON,
// one after the other with nothing between. Streams: one document in memory
// at a time. Failures: "Database failed", "Query failed: <query>",
// "ReadDocument failed", "Get checksum data failed" (an adjustment),
// "Marshal document failed", "Write sha256 failed". The cursor is closed on
// every way out.
Result<std::string> CalculateCollectionChecksum(const Context& ctx, const corvanedb::Client& client,
                                                const std::string& database, const std::string& collection,
                                                std::span<const adjustDocumentFunc> adjustments);

// The checksum of index descriptions whatever order the server lists them
// in: sorted by ID (byte order), each fed to the digest as canonical JSON
// ("failed to marshal index <name>", "Write sha256 failed").
Result<std::string> indexesChecksum(std::vector<corvanedb::IndexResponse> indexes);

// indexesChecksum of the collection's indexes as the database lists them
// ("failed to get database", "failed to get collection", "failed to get
// indexes").
Result<std::string> GetChecksumIndexSynchronization(const Context& ctx, const corvanedb::Client& client,
                                                    const std::string& database, const std::string& collection);

// The checksum the shard's leader computes for the shard (revisions
// included): "GetShardMaster failed", "GetDBServerClient failed",
// "GetChecksum failed" around the cause.
Result<std::string> GetShardChecksum(const Context& ctx, cluster::Cluster& cluster, const std::string& database,
                                     const std::string& collection, int64_t shardIndex);

// The adjustments of the collections whose checksum the master computes
// itself ("_analyzers", "_users"); empty for any other collection, whose
// checksum is its shard leader's.
std::vector<adjustDocumentFunc> documentAdjustments(std::string_view collection, bool excludeRootUser);

// A shard's checksum: for "_analyzers" and "_users" computed over the whole
// collection (the shard index unused), for any other collection its
// leader's (GetShardChecksum).
Result<std::string> GetChecksumShardSynchronization(const Context& ctx, cluster::Cluster& cluster, bool excludeRootUser,
                                                    const std::string& database, const std::string& collection,
                                                    int64_t shardIndex);

}  // namespace corvanesync::syncmaster
