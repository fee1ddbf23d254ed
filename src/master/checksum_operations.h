// The three checksum operations of the master API (a shard's data, a
// collection's indexes, a view), as one pattern: this cluster's checksum,
// and on the target of a synchronization with incoming shards also the
// source's, asked of the source master at the same time. The answer lists
// this cluster's checksum first and the source's entries after it; the
// caller compares them.
//
// On a target, "_jobs" and "_queues" are read from the backup collections
// the synchronization keeps them in and filed under the names asked for.
//
// Stateless; safe from any thread. Blocks until both sides have answered,
// one has failed (which ends the other) or the request's time-out ends
// both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "syncapi/checksums.h"
#include "syncapi/client/rest_client.h"

namespace corvanesync::syncmaster {

enum class checksumKind { kShard, kIndexes, kView };

struct checksumRequest {
  checksumKind kind = checksumKind::kShard;
  std::string database = {};
  // The collection (shard and index checksums) or the view.
  std::string name = {};
  // Shard checksums only.
  int64_t shardIndex = 0;
  // A positive time-out bounds both sides and is handed on to the source.
  syncapi::ChecksumSynchronizationRequestOptions options = {};
};

// This cluster's checksum for the request; `request.name` is the name to
// read, a backup name already put in on a target.
using localChecksumFunc = std::function<Result<std::string>(const Context&, const checksumRequest& request)>;
// The source's answer to the same request.
using sourceChecksumsFunc =
    std::function<Result<syncapi::ChecksumSynchronizationResponse>(const Context&, const checksumRequest& request)>;
// A client to the source master of the incoming synchronization.
using sourceMasterClientFunc = std::function<Result<std::shared_ptr<syncapi::API>>()>;

// This cluster's checksum as the master computes it: a shard's through
// GetChecksumShardSynchronization, indexes through
// GetChecksumIndexSynchronization (checksums.h), a view through the cluster
// client's view checksum.
Result<std::string> localChecksum(const Context& ctx, cluster::Cluster& cluster, bool excludeRootUser,
                                  const checksumRequest& request);

// The source master's answer: a client from `sourceClient` ("failed to
// create remote master client"), its SynchronizeMasterEndpoints ("failed to
// synchronize remote (source) master endpoints"), then the same operation
// with the same arguments and options ("failed to get remote checksums in
// <elapsed>", measured on `clock`).
Result<syncapi::ChecksumSynchronizationResponse> fetchSourceChecksums(const Context& ctx, Clock& clock,
                                                                      const sourceMasterClientFunc& sourceClient,
                                                                      const checksumRequest& request);

// Runs the request: `local` always, and `source` too when given (the master
// has incoming shards; null otherwise), side by side under one context
// bounded by the request's positive time-out on `clock`. A failure of
// either ends the other; it is logged at error level and returned wrapped
// as "failed to get checksums", "... for indexes" or "... for a view"; a
// local failure is first wrapped as "failed to get local checksums [for
// indexes|for a view] in <elapsed>". The cause keeps its code: a time-out
// is a deadline error. On success this cluster's checksum comes first in
// its list, the source's entries after it.
Result<syncapi::ChecksumSynchronizationResponse> runChecksumOperation(const Context& ctx, const logging::Logger& log,
                                                                      Clock& clock, const checksumRequest& request,
                                                                      const localChecksumFunc& local,
                                                                      const sourceChecksumsFunc& source);

}  // namespace corvanesync::syncmaster
