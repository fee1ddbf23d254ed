// The key-chunk comparison of the receive-shard state machine: state 2
// (delete local chunks that overlap no source chunk) and state 3 (hand the
// source chunks to actions, then switch the sender to document updates).
#include <fmt/format.h>

#include "base/utils/random_text.h"
#include "tasks/shard/receive_state_machine.h"

namespace corvanesync::shard {

using access::KeysChunk;
using access::KeysChunkList;

// True when more documents would have to be removed than the source has keys. With 999 source keys
// and 1999 local documents 1000 are surplus, which is more than 999, so the shard is truncated;
// with 1998 the surplus is 999 and it is not.
bool shouldTruncateShard(int64_t remoteCount, int64_t localCount) {
  const int64_t countToRemove = localCount - remoteCount;
  return remoteCount < maxKeyCountToTryTruncateOptimization && countToRemove > 0 && remoteCount < countToRemove;
}

// The empty case has to come first, since front() needs an element. Equality takes exactly one
// overlapping chunk that Equals the source chunk; two local chunks that together span its range
// still need their keys compared.
chunkMatch classifyChunk(const KeysChunkList& overlapping, const KeysChunk& chunk) {
  if (overlapping.empty()) return chunkMatch::addition;
  if (overlapping.size() == 1 && overlapping.front().Equals(chunk)) return chunkMatch::equal;
  return chunkMatch::compare;
}

// Fetches the local chunks if there are none yet, then deletes the documents of each chunk that
// overlaps no source chunk. A chunk with partial overlap is left alone here; createActions has its
// keys compared later.
corvanesync::Status receiveStateMachine::compareLocalKeysChunks(const Context& ctx) {
  auto& local = keyExchange_.local;
  auto& remote = keyExchange_.remote;
  const logging::Logger log = log_.With().Int("state", state_.current).Build();
  // An empty list is the only sign that a fetch is needed. A retry after a failed deletion skips
  // this block and keeps the exchange, while a shard without chunks is fetched again on each call.
  if (local.keysChunks.empty()) {
    log.Debug().Msg("fetching local keysChunks...");
    if (!dbserver_.client) return Fail(errors::New("shard master client is nil"));
    auto db = CS_TRY_WRAP(dbserver_.client->ClientV2()->Database(ctx, config_.database), "database connection failed");
    // An attempt that failed further down may have left a batch or an exchange behind, and both
    // fields are overwritten below.
    closeKeyExchange(ctx, false);
    if (remote.data.KeyCount < maxKeyCountToTryTruncateOptimization) {
      // Has to happen before the batch and the key chunks are made, so that the chunks describe
      // the shard after truncation. The result is above zero only if the shard was truncated.
      int64_t localCount =
          CS_TRY_WRAP(tryTruncateShardOptimization(ctx, remote.data.KeyCount), "failed to apply truncate optimization");
      if (localCount > 0) {
        log.Info()
            .Str("localCount", fmt::format("{}", localCount))
            .Str("remoteCount", fmt::format("{}", remote.data.KeyCount))
            .Msg("truncate collection");
      }
    }
    const std::shared_ptr<access::Replication> replication = dbserver_.client->Replication();
    auto batch = CS_TRY_WRAP(replication->CreateBatch(ctx, *db, config_.serverID, batchTTL), "CreateBatch failed");
    // Stored at once, so that the batch can still be reached if creating the exchange fails.
    keyExchange_.currentBatch = batch;
    const std::string batchID = batch->BatchID();
    auto exchange = CS_TRY_WRAP(access::CreateKeyExchange(ctx, batch, replication, config_.database, dbserver_.shardID),
                                "CreateKeyExchange failed for batchID=" + batchID);
    keyExchange_.currentKeyExchange.emplace(std::move(exchange));
    // deleteAllDocumentsInChunk passes this size to Keys. It must be the size the local chunks
    // were cut with, or an index and low key would no longer address the same chunk.
    remote.data.ChunkSize = keyExchange_.requestedChunkSize;
    auto chunks = CS_TRY_WRAP(keyExchange_.currentKeyExchange->KeyChunks(ctx, keyExchange_.requestedChunkSize),
                              "KeyChunks failed for batchID=" + batchID);
    // Set only after every fetching step succeeded, together with the index and the counter that
    // belong to this list. After an earlier failure the list is still empty and the next call
    // starts over.
    local.keysChunks = std::move(chunks);
    local.index = 0;
    local.chunksRemoved = 0;
    log.Debug().Str("batchID", batchID).Int("chunks", local.keysChunks.size()).Msg("fetched local keysChunks");
  }
  log.Debug().Int("chunks", local.keysChunks.size()).Msg("comparing keysChunks for delete (local with master)");
  // A failure leaves the index at the failed chunk: the retry goes on there.
  access::ChunkOverlapCursor sourceCursor;
  for (; local.index < local.keysChunks.size(); ++local.index) {
    const KeysChunk& chunk = local.keysChunks[local.index];
    // If the source has a to f and p to t, a local chunk g to m overlaps neither and goes as a
    // whole.
    if (!sourceCursor.Overlapping(remote.data.KeysChunks, chunk).first.empty()) continue;
    const int chunkNr = static_cast<int>(local.index);
    log.Debug().Int("chunkNr", chunkNr).Msg("found no overlap with any master chunks. This chunk will be deleted");
    CS_CHECK_WRAP(deleteAllDocumentsInChunk(ctx, chunk, chunkNr),
                  fmt::format("deleteAllDocumentsInChunk failed for chunkNr={}", chunkNr));
    // Reached only after the whole chunk was deleted, so a chunk that failed and is retried is
    // counted once.
    ++local.chunksRemoved;
  }
  return Ok();
}

// Returns the number of documents there were before truncation, or 0 if the shard was kept. The
// two cannot be confused, because an empty shard is never truncated.
Result<int64_t> receiveStateMachine::tryTruncateShardOptimization(const Context& ctx, int64_t remoteCount) {
  const std::string& shard = dbserver_.shardID;
  auto db = CS_TRY_WRAP(dbserver_.client->ClientV2()->Database(ctx, config_.database),
                        fmt::format("failed to get database '{}'", config_.database));
  auto col = CS_TRY_WRAP(db->Collection(ctx, shard), fmt::format("failed to get shard '{}'", shard));
  int64_t localCount = CS_TRY_WRAP(col.Count(ctx), fmt::format("failed to get count of the shard '{}'", shard));
  if (!shouldTruncateShard(remoteCount, localCount)) return 0;
  CS_CHECK_WRAP(col.Truncate(ctx), fmt::format("failed to truncate shard '{}'", shard));
  truncatedCollectionsCounter().WithLabelValues("optimization").Inc();
  return localCount;
}

// Asks the open key exchange for the keys of one local chunk and removes the documents one at a
// time. The index and the low key must come from the list that this same exchange delivered.
corvanesync::Status receiveStateMachine::deleteAllDocumentsInChunk(const Context& ctx, const KeysChunk& localChunk,
                                                                   int localChunkIndex) {
  const logging::Logger log = log_.With().Int("state", state_.current).Int("chunkIndex", localChunkIndex).Build();
  if (!keyExchange_.currentKeyExchange) return Fail(errors::New("No current key exchange exist"));
  auto keys =
      keyExchange_.currentKeyExchange->Keys(ctx, keyExchange_.remote.data.ChunkSize, localChunk.Low, localChunkIndex);
  if (!keys) {
    // Failures to list keys and failures to remove documents go to different trackers: this one to
    // dbserverStatus, those in the loop below to coordinatorStatus.
    deps_.dbserverStatus->Track(log, keys.error());
    log.Debug().Err(keys.error()).Msg("Keys failed");
    return Fail(keys.error());
  }
  Result<access::Collection> col = openCollection(ctx);
  if (!col) return Fail(col.error());
  auto restorer = deps_.getRestorer(ctx, *col);
  if (!restorer) {
    log.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Fail(restorer.error());
  }
  for (const auto& pair : *keys) {
    // The first text of a pair is the document key. The first failure stops the loop with the
    // earlier documents already gone; the caller does not advance its index, so its next call
    // begins with this chunk again.
    if (corvanesync::Status s = (*restorer)->RemoveDocument(ctx, *col, pair[0]); !s) {
      deps_.coordinatorStatus->Track(log, s.error());
      log.Error().Err(s.error()).Str("docID", pair[0]).Msg("Failed to remove document");
      return s;
    }
  }
  log.Debug().Int("documents", keys->size()).Msg("removed documents");
  return Ok();
}

// Works through the source chunks from remote.index on and returns true once document updates may
// start. With three chunks, the call that handles the third returns false even if all matched; a
// later call finds the index at 3 and returns true when no action is pending.
Result<bool> receiveStateMachine::createActions(const Context& ctx) {
  auto& remote = keyExchange_.remote;
  const KeysChunkList& chunks = remote.data.KeysChunks;
  const logging::Logger log = log_.With().Int("state", state_.current).Build();
  log.Debug()
      .Int("chunks", chunks.size())
      .Int("index", remote.index)
      .Msg("comparing keysChunks for add/change (master with local)");
  const std::size_t entryIndex = remote.index;
  access::ChunkOverlapCursor localCursor;
  for (; remote.index < chunks.size(); ++remote.index) {
    // Checked before each chunk, also before one that would turn out equal. The index stays on
    // this chunk, so the next call resumes here after answers have made room.
    if (incrSyncActions_.Pending() >= maxPendingActions) return false;
    const KeysChunk& chunk = chunks[remote.index];
    const int chunkIndex = static_cast<int>(remote.index);
    auto [overlapping, indices] = localCursor.Overlapping(keyExchange_.local.keysChunks, chunk);
    // Equal chunks cost no request. In the other two cases a failure returns before the index
    // moves on, so the same chunk is tried again.
    switch (classifyChunk(overlapping, chunk)) {
      case chunkMatch::equal:
        ++remote.chunksMatched;
        log.Debug().Str("low", chunk.Low).Str("high", chunk.High).Msg("found matching chunk");
        break;
      case chunkMatch::compare:
        log.Debug().Msgf("found partial overlap with {} local chunks", overlapping.size());
        CS_CHECK_WRAP(compareAllKeysOfChunk(ctx, chunk, chunkIndex, overlapping, indices),
                      "requestAllKeysOfChunk failed");
        break;
      case chunkMatch::addition:
        log.Debug().Msg("no overlap found");
        CS_CHECK_WRAP(requestAdditionOfAllDocumentsOfChunk(ctx, chunk, chunkIndex),
                      "requestAllDocumentsOfChunk failed");
        break;
    }
  }
  // The switch to document updates comes on a later step, so that the
  // answers to the actions just sent are awaited.
  if (entryIndex < chunks.size()) return false;
  return incrSyncActions_.Pending() == 0;
}

// The action gets all source chunks, not just its own: a surplus local key beyond this chunk may
// be removed only if no other source chunk holds it.
corvanesync::Status receiveStateMachine::compareAllKeysOfChunk(const Context& ctx, const KeysChunk& chunk,
                                                               int chunkIndex, const KeysChunkList& localChunks,
                                                               const std::vector<int>& localChunkIndices) {
  log_.Debug().Int("state", state_.current).Int("chunkIndex", chunkIndex).Msg("compareAllKeysOfChunk");
  return incrSyncActions_.Add(
      ctx,
      std::make_unique<actionCompareAllKeysOfChunk>(*this, chunk, chunkIndex, keyExchange_.remote.data.KeysChunks,
                                                    localChunks, localChunkIndices),
      log_);
}

// No local chunks are passed, since none overlaps and there is nothing to compare. If the request
// cannot be published the registry does not keep the action, so a retry does not leave a second
// one pending.
corvanesync::Status receiveStateMachine::requestAdditionOfAllDocumentsOfChunk(const Context& ctx,
                                                                              const KeysChunk& chunk, int chunkIndex) {
  log_.Debug().Int("state", state_.current).Int("chunkIndex", chunkIndex).Msg("requestAdditionOfAllDocumentsOfChunk");
  return incrSyncActions_.Add(ctx, std::make_unique<actionAdditionOfAllDocumentsOfChunk>(*this, chunk, chunkIndex),
                              log_);
}

// Asks the sender to switch to document updates and then leaves the comparison. If publishing
// fails, the state and the key exchange remain as they are, and another call tries again with a
// new action ID.
corvanesync::Status receiveStateMachine::onStartSendingDocumentUpdates(const Context& ctx) {
  // Stored before the message goes out, so that the expected ID is in place before any answer can
  // arrive.
  expectedActionID_ = utils::RandomAlphanumeric(8);
  log_.Debug().Str("action-id", expectedActionID_).Msg("sending start normal document updates message");
  CS_CHECK_WRAP(
      publishControl(ctx, expectedActionID_, std::make_shared<queue::typedMessage>(commandStartSendingDocumentUpdates)),
      fmt::format("Failed to publish start sending document updates message for action-id={}", expectedActionID_));
  changeState(receiveStateWaitForDocumentUpdates, true);
  // Comes after the switch was published; the comparisons that needed the exchange are finished by
  // then.
  closeKeyExchange(ctx, true);
  return Ok();
}

}  // namespace corvanesync::shard
