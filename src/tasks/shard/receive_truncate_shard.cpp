// Emptying one shard of the target collection. A collection's shards are
// synchronized by tasks of their own that run apart: when the source
// truncates and then writes a key of another shard, that shard's task may
// apply the write before this one replays the truncate, so emptying the
// whole collection through the coordinators would lose the key for good.
// The shard's keys are read at its leader, on a replication batch of their
// own (the comparison's batch, if one is open, is older than the writes
// since), and removed through the collection's restorer, which keeps the
// special collections' rules (the excluded root user, analyzers).
#include <fmt/format.h>

#include "base/retry/retry.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/receive_wal_groups.h"

namespace corvanesync::shard {

namespace {

// Keys removed per restorer call: one key chunk.
constexpr std::size_t truncateSliceKeys = defaultRequestedChunkSize;

}  // namespace

Result<std::vector<std::string>> receiveStateMachine::shardKeys(const Context& ctx) {
  if (!dbserver_.client) return Fail(errors::New("shard master client is nil"));
  auto db = CS_TRY_WRAP(dbserver_.client->ClientV2()->Database(ctx, config_.database), "database connection failed");
  const std::shared_ptr<access::Replication> replication = dbserver_.client->Replication();
  auto batch = CS_TRY_WRAP(replication->CreateBatch(ctx, *db, config_.serverID, batchTTL), "CreateBatch failed");
  // The batch expires on the server by its time to live if this fails.
  const auto closeBatch = [&] { (void)batch->Close(ctx); };
  auto exchange = access::CreateKeyExchange(ctx, batch, replication, config_.database, dbserver_.shardID);
  if (!exchange) {
    closeBatch();
    return Fail(errors::Wrap(exchange.error(), "CreateKeyExchange failed for batchID=" + batch->BatchID()));
  }
  std::vector<std::string> keys;
  corvanesync::Status listed = [&]() -> corvanesync::Status {
    auto chunks = CS_TRY_WRAP(exchange->KeyChunks(ctx, defaultRequestedChunkSize),
                              "KeyChunks failed for batchID=" + batch->BatchID());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto pairs = CS_TRY(exchange->Keys(ctx, defaultRequestedChunkSize, chunks[i].Low, static_cast<int>(i)));
      for (auto& pair : pairs) {
        if (!pair.empty()) keys.push_back(std::move(pair[0]));
      }
    }
    return Ok();
  }();
  closeBatch();
  if (!listed) return Fail(listed.error());
  return keys;
}

corvanesync::Status receiveStateMachine::truncateShard(const Context& ctx, const access::Restorer& restorer,
                                                       const access::Collection& col) {
  const logging::Logger log = log_.With().Str("action", "truncate").Str("shard", dbserver_.shardID).Build();
  std::vector<std::string> keys;
  CS_CHECK(retry::RetryWithContext(
      ctx,
      [&](const Context& attemptCtx) -> corvanesync::Status {
        auto listed = shardKeys(attemptCtx);
        if (!listed) {
          deps_.dbserverStatus->Track(log, listed.error());
          return Fail(
              errors::Wrap(listed.error(), fmt::format("failed to list the keys of shard '{}'", dbserver_.shardID)));
        }
        keys = std::move(*listed);
        return Ok();
      },
      2 * truncateTimeout, 2));
  for (std::size_t from = 0; from < keys.size(); from += truncateSliceKeys) {
    const std::vector<std::string> slice(
        keys.begin() + static_cast<std::ptrdiff_t>(from),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + truncateSliceKeys)));
    CS_CHECK(retry::RetryWithContext(
        ctx,
        [&](const Context& attemptCtx) -> corvanesync::Status {
          corvanesync::Status removed = restorer.RemoveDocuments(attemptCtx, col, slice);
          if (!removed) deps_.coordinatorStatus->Track(log, removed.error());
          return removed;
        },
        2 * createRemoveTimeout(slice.size()), 2));
  }
  log.Debug().Int("documents", keys.size()).Msg("emptied shard");
  return Ok();
}

}  // namespace corvanesync::shard
