/*
 * Answers a checksum request for a shard, a collection's indexes or a view, from this cluster
 * alone or together with the source data centre. runChecksumOperation runs the local and source
 * callbacks side by side under one optional time limit, files the local checksum in a response and
 * merges the source's record into it. localChecksum and fetchSourceChecksums do the actual asking.
 * The request's kind selects the branch in each of the helpers, so a new kind needs a branch in
 * all of them.
 */
#include "master/checksum_operations.h"

#include <algorithm>
#include <optional>

#include "base/runtime/error_group.h"
#include "base/utils/duration.h"
#include "cluster/access/system_collections.h"
#include "master/checksums.h"

namespace corvanesync::syncmaster {
namespace {

// failure serves both as the log message and as the error's prefix. localFailure is an fmt pattern
// whose {} takes the elapsed time.
struct checksumMessages {
  std::string_view failure;
  std::string_view localFailure;
};

checksumMessages messagesOf(checksumKind kind) {
  switch (kind) {
    case checksumKind::kShard:
      return {"failed to get checksums", "failed to get local checksums in {}"};
    case checksumKind::kIndexes:
      return {"failed to get checksums for indexes", "failed to get local checksums for indexes in {}"};
    // The view case leaves the switch for the return below it, so that every path through the
    // function returns a value. The other switches that return a result do the same.
    case checksumKind::kView:
      break;
  }
  return {"failed to get checksums for a view", "failed to get local checksums for a view in {}"};
}

Result<syncapi::ChecksumSynchronizationResponse> askSourceMaster(const Context& ctx, syncapi::MasterAPI& source,
                                                                 const checksumRequest& r) {
  switch (r.kind) {
    case checksumKind::kShard:
      return source.GetChecksumShardSynchronization(ctx, r.database, r.name, r.shardIndex, r.options);
    case checksumKind::kIndexes:
      return source.GetChecksumIndexesSynchronization(ctx, r.database, r.name, r.options);
    case checksumKind::kView:
      break;
  }
  return source.GetChecksumViewSynchronization(ctx, r.database, r.name, r.options);
}

void fileChecksum(syncapi::ChecksumSynchronizationResponse& response, const checksumRequest& r, std::string checksum) {
  switch (r.kind) {
    case checksumKind::kShard:
      response.AddShardsChecksums(r.database, r.name, static_cast<int>(r.shardIndex), {{std::move(checksum)}});
      return;
    case checksumKind::kIndexes:
      response.AddIndexesChecksums(r.database, r.name, {std::move(checksum)});
      return;
    case checksumKind::kView:
      response.AddViewChecksums(r.database, r.name, {std::move(checksum)});
      return;
  }
}

}  // namespace

// The request's options are not read here; a time limit reaches these calls only through ctx.
// excludeRootUser matters only for shards.
Result<std::string> localChecksum(const Context& ctx, cluster::Cluster& cluster, bool excludeRootUser,
                                  const checksumRequest& request) {
  switch (request.kind) {
    case checksumKind::kShard:
      return GetChecksumShardSynchronization(ctx, cluster, excludeRootUser, request.database, request.name,
                                             request.shardIndex);
    case checksumKind::kIndexes:
      return GetChecksumIndexSynchronization(ctx, *cluster.Client()->ClientV2(), request.database, request.name);
    case checksumKind::kView:
      break;
  }
  return cluster.Client()->GetChecksumViewSynchronization(ctx, request.database, request.name);
}

Result<syncapi::ChecksumSynchronizationResponse> fetchSourceChecksums(const Context& ctx, Clock& clock,
                                                                      const sourceMasterClientFunc& sourceClient,
                                                                      const checksumRequest& request) {
  const auto client = CS_TRY_WRAP(sourceClient(), "failed to create remote master client");
  CS_CHECK_WRAP(client->SynchronizeMasterEndpoints(ctx), "failed to synchronize remote (source) master endpoints");
  // The clock starts after the client is made and its endpoints are synchronized, so the time in
  // the error covers the checksum call alone. The two earlier steps fail with messages of their
  // own.
  const MonoTime start = clock.Monotonic();
  return CS_TRY_WRAPF(askSourceMaster(ctx, *client->Master(), request), "failed to get remote checksums in {}",
                      utils::FormatDuration(clock.Monotonic() - start));
}

Result<syncapi::ChecksumSynchronizationResponse> runChecksumOperation(const Context& ctx, const logging::Logger& log,
                                                                      Clock& clock, const checksumRequest& request,
                                                                      const localChecksumFunc& local,
                                                                      const sourceChecksumsFunc& source) {
  const checksumMessages messages = messagesOf(request.kind);
  // A negative timeout counts as zero, and zero sets no limit of its own: -5 s becomes 0 and the
  // group runs on the caller's ctx, while 30 s runs it on a bounded one.
  const Duration timeout = std::max(request.options.Timeout, Duration::zero());
  // Declared at function level so that the bounded context lives until Wait has returned; inside
  // the if it would end before the group starts.
  std::optional<ScopedContext> bounded;
  if (timeout > Duration::zero()) bounded.emplace(WithTimeoutOn(ctx, timeout, clock));

  // Each member writes only its own record; they meet after Wait.
  syncapi::ChecksumSynchronizationResponse response;
  // Both records are declared before the group because its members write to them by reference, and
  // locals are destroyed in reverse order.
  syncapi::ChecksumSynchronizationResponse fromSource;
  ErrorGroup group(bounded ? bounded->ctx() : ctx);
  // An empty source function means there is no source to ask, and the answer holds the local
  // checksum only.
  if (source) {
    group.Go([&](const Context& gctx) -> Status {
      fromSource = CS_TRY(source(gctx, request));
      return Ok();
    });
  }
  group.Go([&](const Context& gctx) -> Status {
    // The rename goes into a copy, because the source call may be reading request at the same time
    // and needs the original name.
    checksumRequest own = request;
    // Only a target keeps system collections under backup names; views
    // are never renamed.
    if (source && request.kind != checksumKind::kView) own.name = access::GetLocalCollectionName(request.name);
    const MonoTime start = clock.Monotonic();
    // The pattern is chosen by kind at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check of format strings.
    std::string checksum = CS_TRY_WRAPF(local(gctx, own), fmt::runtime(messages.localFailure),
                                        utils::FormatDuration(clock.Monotonic() - start));
    // Filed under the requested name, not own.name, so that the local checksum stands under the
    // same name the source was asked for when the two are merged.
    fileChecksum(response, request, std::move(checksum));
    return Ok();
  });
  // Neither record may be read before Wait returns. If either side fails, both are dropped and the
  // caller gets the error, never half an answer.
  if (Status done = group.Wait(); !done) {
    logging::Event line = log.Error();
    line.Str("db", request.database).Str(request.kind == checksumKind::kView ? "view" : "col", request.name);
    if (request.kind == checksumKind::kShard) line.Int("shard", request.shardIndex);
    line.Str("timeout", utils::FormatDuration(timeout)).Err(done.error()).Msg(messages.failure);
    return Fail(errors::Wrap(done.error(), messages.failure));
  }
  if (source) response.Merge(fromSource);
  return response;
}

}  // namespace corvanesync::syncmaster
