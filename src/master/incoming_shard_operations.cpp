// The operations with which a caller steers the single shards of the
// incoming synchronization, and the local workers' reports on them. Each
// records the outcome in the incoming record through updateState and fires
// the update trigger where a shard loop has work; the incoming shard
// drivers do that work.
#include <fmt/format.h>

#include "base/logging/service.h"
#include "cluster/access/system_collections.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// The message goes in front of the base error's own text, so "database name missing" becomes
// "database name missing: bad request", and the error still counts as a 400.
Error incomingShardBadRequest(std::string_view message) {
  return errors::WithMessage(syncapi::BadRequestError(), message);
}

// SynchronizeShard returns this from two places, before it makes any topic and again inside its
// state update, so a caller sees the same 412 whichever check catches the inactive
// synchronization.
Error incomingShardInvalidState() {
  return errors::WithMessage(syncapi::PreconditionFailedError(), "incoming synchronization is in invalid state");
}

// The database is checked first, so with both names empty only the database is reported. The
// callers run this before they build a key, read the state or create topics, so a refused call has
// no effect beyond log lines.
Status checkIncomingShardArguments(const std::string& db, const std::string& col) {
  if (db.empty()) return Fail(incomingShardBadRequest("database name missing"));
  if (col.empty()) return Fail(incomingShardBadRequest("collection name missing"));
  return Ok();
}

// A shard that may start afresh: its tasks ran, or failed. One still
// initializing has no tasks yet to throw away, and keeps its channels.
bool isResettableIncomingShard(const syncapi::SyncStatus& status) {
  // Failed, initial-sync and running pass, while initializing and cancelling do not.
  // ResetShardSynchronization asks this twice, once on a snapshot and once on the state it is
  // about to change.
  return status == syncapi::SyncStatusFailed || status.IsInitialSyncOrRunning();
}

// Every line written through the returned logger carries the database, collection and shard index,
// so the messages in the operations below need not repeat them.
logging::Logger incomingShardLogger(const Context& ctx, const logging::Logger& base, const std::string& db,
                                    const std::string& col, int64_t shardIndex) {
  return logging::With(ctx, base).With().Str("db", db).Str("col", col).Int("shard", shardIndex).Build();
}

}  // namespace

// The local record is changed last: new topics first, then the source is told, then the shard is
// stored with the same channels. If any step before the store fails, this side keeps its old
// status and channels and the reset can be asked for again.
corvanesync::Status synchronizationService::ResetShardSynchronization(const Context& ctx, const std::string& db,
                                                                      const std::string& col, int64_t shardIndex) {
  logging::Logger log = incomingShardLogger(ctx, syncLog_, db, col, shardIndex);
  log.Info().Msg("Reset shard synchronization");
  CS_CHECK(checkIncomingShardArguments(db, col));
  const ShardKey key = NewShardKey(db, col, shardIndex);
  // All values come from one read, so they belong to the same state. The status is copied into an
  // optional, empty for an unknown shard, because the shard pointer refers into the state and must
  // not outlive the callback.
  const auto [clusterID, sourcePrefix, targetPrefix, shardStatus] = readState([&](const SynchronizationState& s) {
    const ShardSynchronizationState* shard = s.Incoming.Shards.Find(key);
    return std::tuple(s.ClusterID, s.Incoming.SourceChannelPrefix, s.Incoming.TargetChannelPrefix,
                      shard ? std::optional(shard->Status) : std::nullopt);
  });
  // Checked before the source is asked: a source that moved to new
  // channels while this side keeps its old ones would never meet it again.
  if (!shardStatus || !isResettableIncomingShard(*shardStatus)) {
    log.Info()
        .Str("state", shardStatus ? shardStatus->String() : std::string("unknown"))
        .Msg("Shard is not in a state that can be reset");
    // Not an error for the caller: for an unknown, initializing or cancelling shard the call
    // succeeds without creating a topic or contacting the source.
    return Ok();
  }

  // Data is named with the target prefix because it arrives in this side's queue, and control
  // below with the source prefix. With the prefixes "tgt-" and "src-" the shard gets one topic of
  // each kind.
  auto data = cfg_.mqAPI.CreateMessageQueueTopic(ctx, targetPrefix);
  if (!data) {
    log.Error().Err(data.error()).Msg("Failed to create data channel topic");
    return Fail(data.error());
  }
  auto control = cfg_.mqAPI.CreateMessageQueueTopic(ctx, sourcePrefix);
  if (!control) {
    log.Error().Err(control.error()).Msg("Failed to create control channel topic");
    return Fail(control.error());
  }
  const syncapi::Channels channels{.Control = *control, .Data = *data};
  // The logger is replaced, so each later line, failures at the source included, names the new
  // channels.
  log = log.With().Str("new-control-channel", channels.Control).Str("new-data-channel", channels.Data).Build();

  auto source = createIncomingMasterClient();
  if (!source) {
    log.Error().Err(source.error()).Msg("Failed to create master client");
    return Fail(source.error());
  }
  // A failure here ends the reset while both sides still agree on the old channels.
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Fail(synced.error());
  }
  // The source is given exactly the pair that is stored below, along with this cluster's own ID.
  // Its error is returned unwrapped, so a 409 from the source reaches the caller as a 409.
  if (auto st = (*source)->Master()->OutgoingResetShardSynchronization(ctx, clusterID, db, col, shardIndex,
                                                                       channels.Control, channels.Data);
      !st) {
    log.Error().Err(st.error()).Msg("Failed to reset shard in source cluster");
    return st;
  }

  bool triggerNeeded = false;
  CS_CHECK(updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // Cleared on entry so that the flag describes only the latest run of this callback, should the
    // update have to run it again on a fresher state.
    triggerNeeded = false;
    s.Incoming.UpdateShardState(db, col, shardIndex, [&](ShardSynchronizationState& shard, const ShardKey&) {
      // The status is judged again because the snapshot is old by now: creating topics and asking
      // the source took time, and a cancellation made meanwhile must not be overwritten with
      // initializing.
      if (!isResettableIncomingShard(shard.Status)) return;
      shard.Status = syncapi::SyncStatusInitializing;
      shard.Volatile.StatusMessage = "reset failed shard synchronization";
      shard.Channels = channels;
      shard.Reset = true;
      triggerNeeded = true;
    });
    // notChangedError ends the update without a write and is not passed on as a failure: CS_CHECK
    // lets it through, and the flag tells the code after it what happened.
    if (!triggerNeeded) return Fail(notChangedError());
    log.Info().Msg("Updating shard state");
    return ShardChanges{{.Index = key}};
  }));
  if (!triggerNeeded) {
    // Another call moved the shard while the source was asked.
    log.Warn().Msg("Shard left the state in which it can be reset; only the source was reset");
    return Ok();
  }
  // Fired only after the new state is stored, so a loop that wakes up finds the shard initializing
  // with its new channels.
  TriggerUpdate();
  return Ok();
}

// May be repeated safely by the caller: a shard that is already recorded gives success and keeps
// its channels and status. A new one is accepted only while the incoming synchronization is
// active, and gets two fresh topics.
corvanesync::Status synchronizationService::SynchronizeShard(const Context& ctx, const std::string& db,
                                                             const std::string& col, int64_t shardIndex) {
  const logging::Logger log = incomingShardLogger(ctx, syncLog_, db, col, shardIndex);
  log.Info().Msg("Starting shard synchronization");
  CS_CHECK(checkIncomingShardArguments(db, col));
  const ShardKey key = NewShardKey(db, col, shardIndex);
  const auto [active, exists, sourcePrefix, targetPrefix] = readState([&](const SynchronizationState& s) {
    return std::tuple(s.Incoming.Status.IsActive(), s.Incoming.Shards.Find(key) != nullptr,
                      s.Incoming.SourceChannelPrefix, s.Incoming.TargetChannelPrefix);
  });
  // This comes before the activity check on purpose. A known shard is a success even while the
  // synchronization is cancelling or inactive; with the order swapped, such a repeat would fail
  // with 412.
  if (exists) return Ok();
  if (!active) return Fail(incomingShardInvalidState());

  auto data = cfg_.mqAPI.CreateMessageQueueTopic(ctx, targetPrefix);
  if (!data) {
    log.Error().Err(data.error()).Msg("Failed to create data channel topic");
    return Fail(data.error());
  }
  auto control = cfg_.mqAPI.CreateMessageQueueTopic(ctx, sourcePrefix);
  if (!control) {
    log.Error().Err(control.error()).Msg("Failed to create control channel topic");
    return Fail(control.error());
  }

  bool triggerNeeded = false;
  CS_CHECK(updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    triggerNeeded = false;
    // Another call may have added the shard while the topics were made. Its entry is kept, since
    // replacing it would swap the channels under work that may already use them.
    if (s.Incoming.Shards.Find(key) != nullptr) return Fail(notChangedError());
    // The synchronization may have been cancelled while the topics were made.
    if (!s.Incoming.Status.IsActive()) return Fail(incomingShardInvalidState());
    // The shard enters as initializing, and Reset is false because there is no earlier run to
    // throw away, unlike the true that ResetShardSynchronization sets.
    s.Incoming.AddShardState(key, ShardSynchronizationState{.Database = db,
                                                            .Collection = col,
                                                            .ShardIndex = shardIndex,
                                                            .Channels = {.Control = *control, .Data = *data},
                                                            .Status = syncapi::SyncStatusInitializing,
                                                            .Reset = false,
                                                            .Volatile = {}});
    triggerNeeded = true;
    return ShardChanges{{.Index = key}};
  }));
  // The flag is still false when another call added the shard first, and then there is nothing new
  // to wake a loop for.
  if (triggerNeeded) TriggerUpdate();
  return Ok();
}

// Only marks the shard as cancelling and wakes the loops. The state of the whole synchronization
// is not consulted, so a shard can be cancelled while everything else is being cancelled too.
corvanesync::Status synchronizationService::CancelSynchronizeShard(const Context& ctx, const std::string& db,
                                                                   const std::string& col, int64_t shardIndex) {
  CS_CHECK(checkIncomingShardArguments(db, col));
  // The shard of a system collection received under its backup name is
  // recorded under the collection's own name.
  const std::string collection = access::GetOriginalCollectionName(col);
  const logging::Logger log = incomingShardLogger(ctx, syncLog_, db, collection, shardIndex);
  log.Info().Msg("Cancelling shard synchronization");
  // Built from the translated name, so a call for "_queuesbackup" in "db", shard 0, finds the
  // entry "db:_queues:0".
  const ShardKey key = NewShardKey(db, collection, shardIndex);
  // Lives outside the callback to carry the result out: empty after a successful update means that
  // nothing was written.
  ShardChanges changed;
  CS_CHECK(updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // Emptied on each run, so keys from an earlier attempt cannot be logged or cause a trigger.
    changed.clear();
    const ShardSynchronizationState* shard = s.Incoming.Shards.Find(key);
    if (!shard) {
      return Fail(errors::WithMessagef(syncapi::NotFoundError(),
                                       "no synchronization is configured for db '{}', col '{}', shard {}", db,
                                       collection, shardIndex));
    }
    // A repeated cancel succeeds without a write, and as the list stays empty it does not wake the
    // loops either.
    if (shard->Status == syncapi::SyncStatusCancelling) return Fail(notChangedError());
    s.Incoming.UpdateShardState(db, collection, shardIndex, [](ShardSynchronizationState& sh, const ShardKey&) {
      sh.Status = syncapi::SyncStatusCancelling;
    });
    changed.push_back({.Index = key});
    return changed;
  }));
  if (changed.empty()) return Ok();
  std::vector<std::string> keys;
  for (const auto& change : changed) keys.push_back(change.Index);
  log.Info().Strs("changes", keys).Msg("shard state has been cancelled");
  TriggerUpdate();
  return Ok();
}

// Stores the reported total without firing the update trigger, as the count alone gives no shard
// loop work.
corvanesync::Status synchronizationService::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& request) {
  logging::With(ctx, syncLog_)
      .Info()
      .Int("total-number-of-shards", request.TotalNumberOfShards)
      .Msg("Updating incoming sync status");
  CS_CHECK_WRAP(updateStateIncoming(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      IncomingSynchronizationState& in = s.Incoming;
                                      // Outside an active synchronization, or when the count is
                                      // already stored, the report is dropped and the caller still
                                      // gets success.
                                      if (!in.Status.IsActive() || in.TotalShardsCount == request.TotalNumberOfShards) {
                                        return Fail(notChangedError());
                                      }
                                      in.TotalShardsCount = request.TotalNumberOfShards;
                                      // An empty list is not the same as notChangedError: the
                                      // record itself is still written, because the count belongs
                                      // to the synchronization and not to one shard.
                                      return ShardChanges{};
                                    }),
                "updateStateIncoming failed");
  return Ok();
}

corvanesync::Status synchronizationService::SynchronizeShardStatus(const Context& ctx,
                                                                   const syncapi::ShardStatusEntries& entries) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  log.Debug().Int("entries", entries.size()).Msg("Updating shard synchronization status");
  // The whole list is checked before the state is touched. With three entries and a missing
  // collection in the last, the call fails naming entry 2, and entries 0 and 1 are not applied.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Database.empty()) {
      return Fail(incomingShardBadRequest(fmt::format("database name missing at entry {}", i)));
    }
    if (entries[i].Collection.empty()) {
      return Fail(incomingShardBadRequest(fmt::format("collection name missing at entry {}", i)));
    }
  }
  CS_CHECK(updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    IncomingSynchronizationState& in = s.Incoming;
    // Reports outside an active synchronization are accepted and ignored.
    if (!in.Status.IsActive()) return Fail(notChangedError());
    ShardChanges changed;
    for (const auto& e : entries) {
      const std::string collection = access::GetOriginalCollectionName(e.Collection);
      const ShardKey key = NewShardKey(e.Database, collection, e.ShardIndex);
      const ShardSynchronizationState* stored = in.Shards.Find(key);
      if (!stored) {
        log.Warn()
            .Str("database", e.Database)
            .Str("collection", e.Collection)
            .Int("shardIndex", e.ShardIndex)
            .Msg("No synchronization is configured for this shard");
        // An unknown shard is logged and passed over, so it does not cost the other entries of the
        // same report their update.
        continue;
      }
      // The report is applied to a copy, which is stored back only if something changed. A second
      // entry for the same shard starts from the result of the first, because the lookup is made
      // anew for each entry.
      ShardSynchronizationState shard = *stored;
      const auto [statusChanged, volatileChanged] = shard.UpdateStatus(e.Status);
      if (!statusChanged && !volatileChanged) continue;
      in.AddShardState(key, std::move(shard));
      changed.push_back({.Index = key});
    }
    if (changed.empty()) return Fail(notChangedError());
    // Derives the overall status from the shards only once the initial synchronization has begun.
    // While still initializing, the shards are updated but the overall status stays.
    if (in.Status.IsInitialSyncOrRunning()) in.UpdateStatusFromShardStates();
    return changed;
  }));
  // Observed outside the callback, so each delay counts once per successful call. Entries that
  // were ignored or unknown count too, and a delay of 1500 ms is recorded as 1.5 seconds.
  for (const auto& e : entries) {
    incomingShardDelaySummary->Observe(std::chrono::duration<double>(e.Status.Delay).count());
  }
  updateIncomingSynchronizationMetrics();
  return Ok();
}

// Writes each valid status on every call, zeros included, so that a status that no longer applies
// loses its old value.
void synchronizationService::updateIncomingSynchronizationMetrics() const {
  readState([](const SynchronizationState& s) {
    const syncapi::SyncStatus incoming = s.Incoming.Status.Normalize();
    for (const syncapi::SyncStatus& status : syncapi::ValidSyncStatusValues) {
      int shards = 0;
      for (const auto& [key, shard] : s.Incoming.Shards.Entries()) {
        // Both sides are compared in normalized form, so an empty status counts as inactive. Two
        // running shards, one failed and one with an empty status give running 2, failed 1 and
        // inactive 1.
        if (shard.Status.Normalize() == status) ++shards;
      }
      incomingSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Set(incoming == status ? 1 : 0);
      incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Set(shards);
    }
  });
}

}  // namespace corvanesync::syncmaster
