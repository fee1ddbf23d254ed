// The send-shard machine's initial synchronization: the replication batch,
// the key chunks with their keep-alive, the answers to the chunk requests
// and the publication of answers partition by partition.
#include "base/retry/retry.h"
#include "cluster/access/errors.h"
#include "driver/v2/corvanedb/client.h"
#include "queue/mqueue.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/messages.h"
#include "tasks/shard/send_documents_partition.h"
#include "tasks/shard/send_state_machine.h"

namespace corvanesync::shard {

using queue::HeaderMessage;

// Builds everything the later chunk requests depend on, in order: database, batch, key exchange,
// chunk list. It then publishes the chunk list to the receiver and moves the machine on. Errors
// from the DB server go through dbserverFailed; the two checks before the first call return
// directly, as no call has failed yet.
corvanesync::Status sendStateMachine::onStartIncrementalSync(const Context& ctx, int chunkSize,
                                                             const std::string& receiverID,
                                                             const std::string& actionID) {
  logging::Logger log =
      deps_.log.With().Int("state", state_).Int("chunkSize", chunkSize).Str("actionID", actionID).Build();
  // Failed calls of the DB server are counted before they are returned.
  const auto dbserverFailed = [&](Error err) {
    deps_.dbserverStatus->Track(log, err);
    return Fail(std::move(err));
  };
  // Cleared ahead of every check, so that a failure left by an earlier start does not linger into
  // this one.
  failureStatus_ = {};

  if (!dbserver_.client) return Fail(errors::New("shard master client is nil"));
  const auto [rebootID, known] = deps_.cluster->GetRebootID(dbserver_.id);
  if (!known) return Fail(errors::Newf("unknown reboot ID for DB server {}", dbserver_.id));
  rebootID_ = rebootID;

  auto db = dbserver_.client->ClientV2()->Database(ctx, config_.database);
  if (!db) {
    Error err = errors::Wrap(db.error(), "database connection failed");
    // A missing database is logged at info level and other failures at error level; both are
    // counted and returned alike.
    if (access::IsDatabaseNotFound(err)) {
      log.Info().Err(err).Msg("database connection failed");
    } else {
      log.Error().Err(err).Msg("database connection failed");
    }
    return dbserverFailed(std::move(err));
  }

  // The previous batch has to be closed while keyExchange_ still holds it, because currentBatch is
  // overwritten below. A failure here does not stop the new start.
  if (auto s = closeKeyExchange(ctx); !s) log.Warn().Err(s.error()).Msg("failed to close the previous batch");

  const auto replication = dbserver_.client->Replication();
  auto batch = replication->CreateBatch(ctx, **db, config_.serverID, batchTTL);
  if (!batch) {
    Error err = errors::Wrap(batch.error(), "CreateBatch failed");
    log.Debug().Err(err).Msg("CreateBatch failed");
    return dbserverFailed(std::move(err));
  }
  // Recorded before the steps that can still fail, so the machine knows of the batch even when
  // CreateKeyExchange or KeyChunks returns an error.
  keyExchange_.currentBatch = *batch;
  if ((*batch)->LastTick().empty()) log.Warn().Msg("last tick is empty");
  lastTick_ = (*batch)->LastTick();
  log = log.With().Str("batchID", (*batch)->BatchID()).Build();

  auto kx = access::CreateKeyExchange(ctx, *batch, replication, config_.database, dbserver_.shardID);
  if (!kx) {
    Error err = errors::Wrap(kx.error(), "CreateKeyExchange failed");
    log.Warn().Err(err).Msg("CreateKeyExchange failed");
    return dbserverFailed(std::move(err));
  }
  keyExchange_.currentKeyExchange = std::make_shared<access::KeyExchange>(std::move(*kx));
  // A size below minChunkSize is raised to it. The raised value is stored, sent to the receiver
  // and used for every later Keys call, because a chunk index only has meaning together with the
  // size that produced the list.
  const int size = std::max(chunkSize, minChunkSize);
  keyExchange_.chunkSize = size;

  // The computation may take minutes; the receiver hears from us meanwhile
  // so that it does not ask again.
  Result<access::KeysChunkList> chunks;
  {
    // The inner scope ties the pings to the KeyChunks call: keepAliveKeysChunks returns only once
    // its context is done.
    ErrorGroup keepAlive(ctx);
    // The IDs and the state are captured as copies, so the pings carry the state in which the
    // computation began and never read state_ from the other task.
    keepAlive.Go([this, receiverID, actionID, state = state_](const Context& c) {
      keepAliveKeysChunks(c, receiverID, actionID, state);
      return Ok();
    });
    chunks = keyExchange_.currentKeyExchange->KeyChunks(ctx, size);
  }
  if (!chunks) {
    Error err = errors::Wrap(chunks.error(), "KeyChunks failed");
    log.Warn().Err(err).Msg("KeyChunks failed");
    return dbserverFailed(std::move(err));
  }

  log.Debug().Msg("publishing keys-chunks message");
  auto payload = std::make_shared<IncrementalSyncResponseMessage>();
  payload->KeysChunks = *chunks;
  payload->KeyCount = keyExchange_.currentKeyExchange->Count();
  payload->ChunkSize = size;
  payload->AvoidFailureHandshake = true;
  queue::OnePartition answer(queue::NewDataMessage(config_.taskID, receiverID, actionID, state_, std::move(payload)));
  // A failed publication is not reported to the caller as an error: the machine is sent back
  // through forceStart, and the chunk count and state change below are skipped.
  if (auto s = sendBatch(ctx, &answer); !s) {
    log.Error().Err(s.error()).Str("receiver", receiverID).Msg("Failed to publish keys-chunk message");
    forceStart();
    return Ok();
  }
  // The bound chunkKeys checks against: with 12 chunks, indices 0 to 11 are accepted.
  keyExchange_.chunkCount = chunks->size();
  log.Debug()
      .Int("keyCount", keyExchange_.currentKeyExchange->Count())
      .Int("chunks", chunks->size())
      .Msg("KeysChunks message has been published");
  changeState(sendStateKeyChunksSent, true);
  return Ok();
}

// Waits before it sends, so a computation shorter than the first interval causes no ping at all. A
// failed ping does not end the loop, it only selects the retry interval for the next wait; the
// first success returns to the normal one.
void sendStateMachine::keepAliveKeysChunks(const Context& ctx, const std::string& receiverID,
                                           const std::string& actionID, int state) {
  Duration wait = keysChunksKeepAliveInterval;
  while (trigger::WaitWithContext(ctx, wait, clock_) != trigger::Action::ContextDone) {
    auto msg = queue::NewDataMessage(config_.taskID, receiverID, actionID, state,
                                     std::make_shared<queue::typedMessage>(DataTypeKeysChunksPing));
    if (auto s = deps_.dataPublisher->PublishMessage(*msg); !s) {
      deps_.log.Warn().Err(s.error()).Msg("prolonging fetching keys chunks list");
      wait = keysChunksKeepAliveRetryInterval;
    } else {
      wait = keysChunksKeepAliveInterval;
    }
  }
}

// Common first step of the three answers to chunk requests: validates the request against the
// current key exchange, then fetches the chunk's keys from the DB server. The chunk size comes
// from the machine and not from the request.
Result<access::KeyRevPairs> sendStateMachine::chunkKeys(const Context& ctx, const HeaderMessage&,
                                                        const std::optional<access::KeysChunk>& chunk, int chunkIndex) {
  if (!keyExchange_.currentKeyExchange) return Fail(errors::New("no active key exchange"));
  // A request must name one of the chunks of our 5001: without its low key
  // and position there is nothing to ask the DB server for.
  if (!chunk) return Fail(errors::New("chunk request without a chunk"));
  // The index is zero-based, so one equal to chunkCount is already outside: with 3 chunks, 2
  // passes and 3 is refused.
  if (chunkIndex < 0 || static_cast<size_t>(chunkIndex) >= keyExchange_.chunkCount) {
    return Fail(errors::Newf("chunk index out of range; {} (chunks={})", chunkIndex, keyExchange_.chunkCount));
  }
  auto keys = keyExchange_.currentKeyExchange->Keys(ctx, keyExchange_.chunkSize, chunk->Low, chunkIndex);
  if (!keys) return Fail(errors::Wrap(keys.error(), "keys failed"));
  return keys;
}

corvanesync::Status sendStateMachine::sendKeysOfChunk(const Context& ctx, const HeaderMessage& header,
                                                      const std::optional<access::KeysChunk>& chunk, int chunkIndex) {
  auto keys = CS_TRY(chunkKeys(ctx, header, chunk, chunkIndex), errors::WithStack);
  // Logged before keys is moved into the payload, after which its size can no longer be relied on.
  deps_.log.Debug()
      .Int("chunkSize", keyExchange_.chunkSize)
      .Int("keys", keys.size())
      .Str("lastTick", keyExchange_.currentKeyExchange->GetBatch()->LastTick())
      .Int("state", state_)
      .Msg("publishing keys-of-chunk message");
  auto payload = std::make_shared<ChunkKeysResponseMessage>();
  payload->KeyRevPairs = std::move(keys);
  payload->ChunkSize = keyExchange_.chunkSize;
  // The answer goes to the sender of the request under the request's own action ID, which lets the
  // receiver match the two.
  queue::OnePartition answer(
      queue::NewDataMessage(config_.taskID, header.SenderID, header.ActionID, state_, std::move(payload)));
  CS_CHECK_WRAP(sendBatch(ctx, &answer), "failed to publish keys-of-chunk message");
  return Ok();
}

corvanesync::Status sendStateMachine::sendAllDocsOfChunk(const Context& ctx, const HeaderMessage& header,
                                                         const std::optional<access::KeysChunk>& chunk,
                                                         int chunkIndex) {
  auto keys = CS_TRY(chunkKeys(ctx, header, chunk, chunkIndex), errors::WithStack);
  DocumentsPartition partition;
  partition.ChunkIndex = chunkIndex;
  // Every key is wanted, so the positions simply count up: three keys give 0, 1, 2. This must run
  // before keys is moved into the partition.
  for (size_t i = 0; i < keys.size(); ++i) partition.ChunkIndices.push_back(static_cast<int>(i));
  partition.ChunkLow = chunk->Low;
  partition.ChunkSize = keyExchange_.chunkSize;
  // Shared ownership keeps this exchange alive for the partition even if the machine's own pointer
  // is replaced.
  partition.KeyExchange = keyExchange_.currentKeyExchange;
  partition.KeyRevPairs = std::move(keys);
  partition.Log = deps_.log.With().Int("chunkSize", keyExchange_.chunkSize).Int("state", state_).Build();
  partition.ActionID = header.ActionID;
  partition.ReceiverID = header.SenderID;
  partition.State = state_;
  partition.TaskID = config_.taskID;
  deps_.log.Debug().Msg("publishing all-documents-of-chunk message");
  CS_CHECK_WRAP(sendBatch(ctx, &partition), "failed to publish all-documents-of-chunk message");
  return Ok();
}

// Like sendAllDocsOfChunk, but for chosen positions. The request's order and any repeats are kept:
// for {4, 1} the pairs are keys[4], keys[1], which keeps KeyRevPairs in step with ChunkIndices.
corvanesync::Status sendStateMachine::sendSomeDocsOfChunk(const Context& ctx, const HeaderMessage& header,
                                                          const std::optional<access::KeysChunk>& chunk, int chunkIndex,
                                                          const std::vector<int>& documentIndices) {
  auto keys = CS_TRY(chunkKeys(ctx, header, chunk, chunkIndex), errors::WithStack);
  DocumentsPartition partition;
  for (const int p : documentIndices) {
    // One bad position refuses the whole request, and nothing has been sent by then. With 5 keys,
    // 4 is the highest valid position.
    if (p < 0 || static_cast<size_t>(p) >= keys.size()) {
      return Fail(errors::Newf("document index out of range; {} (max={})", p, keys.size()));
    }
    partition.KeyRevPairs.push_back(keys[static_cast<size_t>(p)]);
  }
  partition.ChunkIndex = chunkIndex;
  partition.ChunkIndices = documentIndices;
  partition.ChunkLow = chunk->Low;
  partition.ChunkSize = keyExchange_.chunkSize;
  partition.KeyExchange = keyExchange_.currentKeyExchange;
  partition.Log = deps_.log.With().Int("chunkSize", keyExchange_.chunkSize).Build();
  partition.ActionID = header.ActionID;
  partition.ReceiverID = header.SenderID;
  partition.State = state_;
  partition.TaskID = config_.taskID;
  CS_CHECK_WRAP(sendBatch(ctx, &partition), "failed to publish some-documents-of-chunk message");
  return Ok();
}

// Publishes an answer part by part, finishing one message before fetching the next, so parts leave
// in order. The first part that finally fails ends the answer with its error. The time limit
// applies to each part, not to the answer as a whole.
corvanesync::Status sendStateMachine::sendBatch(const Context& ctx, queue::Partitioner* partitioner) {
  if (partitioner == nullptr) return Fail(errors::New("partitioner is empty"));
  // The message taken from the partitioner and not yet published: a retry
  // publishes it again instead of fetching the next one.
  std::unique_ptr<queue::DataMessage> pending;
  const auto attempt = [&](const Context& tryCtx) -> corvanesync::Status {
    if (!pending) {
      auto next = partitioner->GetNextPartition(tryCtx);
      if (!next) {
        // Once the context is over another try is pointless, so its error replaces the fetch error
        // and is marked permanent.
        if (tryCtx.Err()) return Fail(retry::Permanent(tryCtx.Err()));
        return Fail(next.error());
      }
      if (!*next) return Fail(retry::Permanent(errors::New("data message can not be nil")));
      pending = std::move(*next);
      // Read after the fetch, because fetching is what tells the partitioner whether more follows:
      // in a two-part answer the first message gets false and the second true.
      pending->LastPart = partitioner->IsFinished();
    }
    auto s = deps_.dataPublisher->PublishMessage(*pending);
    if (s) {
      pending.reset();
      return Ok();
    }
    // A full topic is counted and ends the tries at once instead of using up the time limit.
    if (errors::IsSentinel(s.error(), queue::TopicFullError())) {
      topicFullCounter().Inc();
      return Fail(retry::Permanent(errors::Wrap(s.error(), "Publish data message failed")));
    }
    if (tryCtx.Err())
      return Fail(retry::Permanent(errors::Wrap(s.error(), "Publish data message failed; context expired")));
    return Fail(errors::Wrap(s.error(), "Publish data message failed"));
  };
  // One message at least: a one-message answer is finished from the start.
  do {
    // IsFinished may turn true as soon as the last part is fetched. The loop looks at it only
    // after the publication succeeded, so a last part that was fetched but not published cannot
    // pass for success.
    CS_CHECK(retry::RetryWithContext(ctx, attempt, partitionPublishTimeout));
  } while (!partitioner->IsFinished());
  return Ok();
}

}  // namespace corvanesync::shard
