// The operations with which a remote target master drives the outgoing
// side (and the local worker reports the progress of its send-shard
// tasks). Each records what was asked for in the state; the drivers
// (outgoing_drivers.cpp) act on it when TriggerUpdate wakes them.
#include <fmt/format.h>

#include <set>

#include "base/logging/service.h"
#include "master/metrics.h"
#include "master/server_mode_switch.h"
#include "master/synchronization_service.h"
#include "master/task_registry.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

Error outgoingBadRequest(std::string_view message) { return errors::WithMessage(syncapi::BadRequestError(), message); }

// Used where an operation needs the target to be there already, so its absence is a failed
// precondition. CancelOutgoingSynchronization answers the same absence with a not-found error
// instead.
Error outgoingNotConfigured(const std::string& targetID) {
  return errors::WithMessagef(syncapi::PreconditionFailedError(),
                              "outgoing synchronization not configured for target '{}'", targetID);
}

// For a known target that lacks the shard. Callers look for the target first, so the two errors
// tell which of them is missing.
Error outgoingShardNotConfigured(const std::string& targetID, const std::string& db, const std::string& col,
                                 int64_t shardIndex) {
  return errors::WithMessagef(syncapi::NotFoundError(),
                              "no synchronization is configured for target '{}', db '{}', col '{}', shard {}", targetID,
                              db, col, shardIndex);
}

// The pointer leads into the map inside s, so changes made through it change the state being
// updated. It must not be used once the target is removed from the map. Null means that there is
// no such target, also when there is no map at all.
OutgoingSynchronizationState* findOutgoingTarget(SynchronizationState& s, const std::string& targetID) {
  if (!s.Outgoing.Targets) return nullptr;
  auto it = s.Outgoing.Targets->find(targetID);
  return it == s.Outgoing.Targets->end() ? nullptr : &it->second;
}

// The target, when it exists and is active; else the 412 errors.
Result<OutgoingSynchronizationState*> activeOutgoingTarget(SynchronizationState& s, const std::string& targetID,
                                                           const logging::Logger& log) {
  OutgoingSynchronizationState* target = findOutgoingTarget(s, targetID);
  if (!target) {
    log.Debug().Msg("target not found");
    return Fail(outgoingNotConfigured(targetID));
  }
  // An unknown target and an inactive one give the same kind of error; only the message tells them
  // apart, the second by naming the current state.
  if (!target->Status.IsActive()) {
    return Fail(errors::WithMessagef(syncapi::PreconditionFailedError(),
                                     "outgoing synchronization is not in correct state for target '{}'. got state '{}'",
                                     targetID, target->Status.String()));
  }
  return target;
}

// The checks of every shard operation, in their order.
Status checkOutgoingShardArguments(const std::string& targetID, const std::string& db, const std::string& col) {
  // The first empty name decides the message: with both db and col empty the answer is "database
  // name missing". The shard index is not looked at here.
  if (targetID.empty()) return Fail(outgoingBadRequest("remote ID missing"));
  if (db.empty()) return Fail(outgoingBadRequest("database name missing"));
  if (col.empty()) return Fail(outgoingBadRequest("collection name missing"));
  return Ok();
}

// A request under a known ID with another inventory channel is a new
// synchronization of that ID (the target was configured again after a
// cancellation this side never heard of): a retry reuses its persistent
// receive-inventory task and with it the channel.
bool isNewOutgoingSynchronization(const OutgoingSynchronizationState& stored,
                                  const syncapi::OutgoingSynchronizationRequest& request) {
  return stored.Channels.Inventory != request.Channels.Inventory;
}

// A retry of a known synchronization leaves its target as it is: nothing
// shows that the request comes from the target itself rather than from
// another cluster naming its ID, nor that it is not a late retry of a
// deposed target leader, and the stored queue token must reach only the
// target's own endpoints. The target's masters, should they move, are
// still followed through the endpoint lists its masters hand out. Only a
// token lost on loading (after a change of the cluster's secret) is taken
// from the request: the source cannot make one itself. Returns whether
// anything changed.
bool refillLostToken(OutgoingSynchronizationState& stored, const syncapi::OutgoingSynchronizationRequest& request) {
  // A reference, so the assignment below writes straight into the stored target.
  std::string& token = stored.MessageQueueConfig.Authentication.ClientToken;
  // A stored token wins over the request's: with "a" stored and "b" asked for, "a" stays and the
  // result is false.
  if (!token.empty() || request.MessageQueueConfig.Authentication.ClientToken.empty()) return false;
  token = request.MessageQueueConfig.Authentication.ClientToken;
  // Its lifetime is unknown: the token loop renews it at once.
  stored.ClientTokenExpiresAt = {};
  return true;
}

Error outgoingBeingCancelled(const std::string& targetID) {
  return errors::WithMessagef(syncapi::PreconditionFailedError(),
                              "outgoing synchronization for target '{}' is being cancelled", targetID);
}

}  // namespace

// Everything that can fail outside the state comes first: the request's checks, the local queue
// config, the inventory topic and the cancelling of replaced tasks. Only then is the target added,
// replaced or left alone in one state update. The caller gets the local queue config for a retry
// too, so repeating a call whose answer was lost is harmless.
Result<syncapi::OutgoingSynchronizationResponse> synchronizationService::OutgoingSynchronization(
    const Context& ctx, const syncapi::OutgoingSynchronizationRequest& request) {
  const logging::Logger log = logging::With(ctx, syncLog_).With().Str("target", request.ID).Build();
  log.Info().Msg("Adding outgoing synchronization");
  // The ID is a key in the state: empty it would name the incoming side,
  // with a "/" it would write other agency keys.
  if (request.ID.empty()) return Fail(outgoingBadRequest("remote ID missing"));
  if (request.ID.find('/') != std::string::npos) return Fail(outgoingBadRequest("remote ID must not contain '/'"));

  // Fetched before anything is stored, since it is the answer to the caller: when it fails, no
  // target is left behind that the caller knows nothing about.
  auto config = cfg_.mqAPI.CreateMessageQueueConfig(ctx);
  if (!config) {
    log.Debug().Err(config.error()).Msg("failed to get local MQ config");
    return Fail(errors::WithStack(config.error()));
  }
  // The topic has to exist before the target is stored, because from then on the drivers may start
  // a task that uses it.
  if (auto st = cfg_.mqAPI.EnsureMessageQueueTopic(ctx, request.Channels.Inventory); !st) {
    log.Debug().Err(st.error()).Msg("failed to ensure inventory channel");
    return Fail(errors::WithStack(st.error()));
  }

  // This works on a copy and outside the update, so that tasks are cancelled once and not on every
  // run of the update function. The state can change in between, which is why the function below
  // repeats both checks.
  if (auto stored = cloneOutgoingTarget(request.ID)) {
    if (stored->Status == syncapi::SyncStatusCancelling) return Fail(outgoingBeingCancelled(request.ID));
    if (isNewOutgoingSynchronization(*stored, request)) {
      log.Info()
          .Str("inventory-channel", stored->Channels.Inventory)
          .Msg("Replacing outgoing synchronization with a new one under the same ID");
      // Tasks of the replaced synchronization belong to its old channel and must not live on under
      // the same ID. If a cancel fails, the call ends with the old target still stored, so a retry
      // sees the differing channel and comes through here again.
      for (const auto& task : cfg_.taskAPI.Tasks({TaskPredicates::ByTarget(request.ID)})) {
        CS_CHECK_WRAPF(cfg_.taskAPI.CancelTask(ctx, task.ID), "Failed to cancel task \"{}\"", task.ID);
      }
    }
  }
  bool tokenTaken = false;
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // The update function can run more than once. Without the reset, a flag set by a run whose
    // result was dropped would still be seen after the call.
    tokenTaken = false;
    if (OutgoingSynchronizationState* stored = findOutgoingTarget(s, request.ID)) {
      if (stored->Status == syncapi::SyncStatusCancelling) return Fail(outgoingBeingCancelled(request.ID));
      if (isNewOutgoingSynchronization(*stored, request)) {
        // The barrier stays: it is the cluster's server mode that it holds.
        const bool barrier = stored->ActiveBarrier;
        s.RemoveTarget(request.ID);
        s.AddTarget(request);
        // AddTarget builds the target from the request, which knows nothing of a barrier, so the
        // flag is put back afterwards. If it were lost, the cluster would be held read-only with
        // no barrier on record to cancel.
        s.UpdateTarget(request.ID, [&](OutgoingSynchronizationState& t) { t.ActiveBarrier = barrier; });
        return ShardChanges{};
      }
      tokenTaken = refillLostToken(*stored, request);
      // A plain retry has nothing to store. notChangedError() ends the run without a write.
      if (!tokenTaken) return Fail(notChangedError());
      return ShardChanges{};
    }
    s.AddTarget(request);
    return ShardChanges{};
  }));
  if (tokenTaken) log.Info().Msg("Outgoing synchronization asked for again: its lost queue token taken");
  // Called for an unchanged retry as well, unlike in the shard operations below, so a repeated
  // request also gets the drivers going.
  TriggerUpdate();
  return syncapi::OutgoingSynchronizationResponse{.MessageQueueConfig = *config};
}

// Marks the target and leaves the teardown to the drivers. The target need not be active: any
// status other than cancelling is accepted, so a target that never got going can be cancelled too.
corvanesync::Status synchronizationService::CancelOutgoingSynchronization(const Context& ctx,
                                                                          const std::string& targetID,
                                                                          const driver::ServerMode& sourceServerMode) {
  logging::With(ctx, syncLog_)
      .Info()
      .Str("target", targetID)
      .Str("source_server_mode", sourceServerMode)
      .Msg("Cancelling outgoing synchronization");
  bool triggerNeeded = false;
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    triggerNeeded = false;
    OutgoingSynchronizationState* target = findOutgoingTarget(s, targetID);
    if (!target) {
      return Fail(
          errors::WithMessagef(syncapi::NotFoundError(), "no synchronization is configured for target '{}'", targetID));
    }
    // A repeated cancel keeps the first call's server mode: after "readonly", a second call with
    // "default" changes nothing.
    if (target->Status == syncapi::SyncStatusCancelling) return Fail(notChangedError());
    target->Status = syncapi::SyncStatusCancelling;
    target->SourceServerMode = sourceServerMode;
    triggerNeeded = true;
    return ShardChanges{};
  }));
  if (triggerNeeded) TriggerUpdate();
  return Ok();
}

// The cluster's server mode and the stored barrier flag live in two places and cannot change in
// one step. So the mode is switched first, from within the update function, the flag is stored
// after it, and an update that fails hands the switch to releaseServerModeSwitch.
corvanesync::Status synchronizationService::CreateOutgoingSynchronizationBarrier(const Context& ctx,
                                                                                 const std::string& targetID) {
  const logging::Logger log = logging::With(ctx, syncLog_).With().Str("target", targetID).Build();
  log.Info().Msg("Creating outgoing synchronization barrier");
  if (targetID.empty()) return Fail(outgoingBadRequest("remote ID missing"));
  // Held until the method returns, so creating and cancelling barriers, for whichever target,
  // cannot mix their mode switches. It has to cover the release after a failed update too.
  const SemaphoreToken switching = CS_TRY(serverModeLock_.Hold(ctx));
  // Lives outside the update function, so that one object sees the switches of all its runs and
  // can be handed to the release afterwards.
  serverModeSwitch modeSwitch(cfg_.client, cfg_.agencyController, clock_);
  bool written = false;
  auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    written = false;
    // Checked before the mode is touched: a call for an unknown or inactive target must not make
    // the cluster read-only.
    OutgoingSynchronizationState* target = CS_TRY(activeOutgoingTarget(s, targetID, log));
    if (target->ActiveBarrier) {
      log.Debug().Msg("synchronization barrier already active for this target");
      // A late call (of a deposed leader, or one the cluster applied after
      // its bound) may have made the cluster writable under the stored
      // barrier: the repeated creation makes it read-only again.
      CS_CHECK(modeSwitch.Ensure(ctx, driver::ServerModeReadOnly));
      return Fail(notChangedError());
    }
    // Comes before the flag is set: if the switch fails, the run ends here and no barrier is
    // stored that the cluster does not keep.
    CS_CHECK(modeSwitch.Ensure(ctx, driver::ServerModeReadOnly));
    target->ActiveBarrier = true;
    // Set only when a run gets as far as returning a change to store. After an error it tells the
    // release whether the last run stopped early or its change had already been handed on.
    written = true;
    return ShardChanges{};
  });
  // The run may have switched the mode although the update failed, so the switch cannot simply be
  // left as it is.
  if (!st) releaseServerModeSwitch(modeSwitch, written, log);
  return st;
}

// The reverse of the creation, with one difference: the mode belongs to the whole cluster, so it
// goes back to default only with the last barrier. With barriers for t1 and t2, cancelling t1
// leaves the cluster read-only, and cancelling t2 then makes it writable.
corvanesync::Status synchronizationService::CancelOutgoingSynchronizationBarrier(const Context& ctx,
                                                                                 const std::string& targetID) {
  const logging::Logger log = logging::With(ctx, syncLog_).With().Str("target", targetID).Build();
  log.Info().Msg("Canceling outgoing synchronization barrier");
  if (targetID.empty()) return Fail(outgoingBadRequest("remote ID missing"));
  const SemaphoreToken switching = CS_TRY(serverModeLock_.Hold(ctx));
  serverModeSwitch modeSwitch(cfg_.client, cfg_.agencyController, clock_);
  bool written = false;
  auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    written = false;
    OutgoingSynchronizationState* target = CS_TRY(activeOutgoingTarget(s, targetID, log));
    if (!target->ActiveBarrier) {
      // On a second run: whoever cancelled it meanwhile set the mode the
      // state now calls for.
      log.Debug().Msg("synchronization barrier not active for this target");
      return Fail(notChangedError());
    }
    // Cleared before HasActiveBarriers is asked. Otherwise this target's own barrier would count
    // and the cluster would never leave read-only mode.
    target->ActiveBarrier = false;
    if (s.HasActiveBarriers()) {
      // Another target's barrier keeps the cluster read-only (a first run
      // that switched it to "default" is taken back).
      CS_CHECK(modeSwitch.Release(ctx, true));
    } else {
      CS_CHECK(modeSwitch.Ensure(ctx, driver::ServerModeDefault));
    }
    written = true;
    return ShardChanges{};
  });
  // As in the creation: after a failed update the stored state may still call for the mode from
  // before the switch.
  if (!st) releaseServerModeSwitch(modeSwitch, written, log);
  return st;
}

// Three cases: an unknown shard is added, a known one with the same channels is a retry and stays
// as it is, and a known one with other channels is restarted on them if its status allows it.
corvanesync::Status synchronizationService::OutgoingSynchronizeShard(const Context& ctx, const std::string& targetID,
                                                                     const std::string& db, const std::string& col,
                                                                     int64_t shardIndex,
                                                                     const syncapi::Channels& channels) {
  const logging::Logger log = logging::With(ctx, syncLog_)
                                  .With()
                                  .Str("target", targetID)
                                  .Str("db", db)
                                  .Str("col", col)
                                  .Int("shard", shardIndex)
                                  .Build();
  log.Info().Msg("Adding outgoing shard synchronization");
  // Runs before the topics are asked for, so a request with a missing name creates none.
  CS_CHECK(checkOutgoingShardArguments(targetID, db, col));
  // Both topics are ensured before the shard is stored, so no task is started for channels that do
  // not exist yet. If either fails, the state is untouched and the caller can repeat the call.
  if (auto st = cfg_.mqAPI.EnsureMessageQueueTopic(ctx, channels.Control); !st) {
    log.Debug().Err(st.error()).Msg("failed to ensure control channel");
    return Fail(errors::WithStack(st.error()));
  }
  if (auto st = cfg_.mqAPI.EnsureMessageQueueTopic(ctx, channels.Data); !st) {
    log.Debug().Err(st.error()).Msg("failed to ensure data channel");
    return Fail(errors::WithStack(st.error()));
  }
  const ShardKey key = NewShardKey(db, col, shardIndex);
  bool triggerNeeded = false;
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // Reset on each run, so that a change from a dropped run does not wake the drivers for
    // nothing.
    triggerNeeded = false;
    OutgoingSynchronizationState* target = CS_TRY(activeOutgoingTarget(s, targetID, log));
    if (const ShardSynchronizationState* shard = target->Shards.Find(key)) {
      // Equal channels count as a retry whatever the shard's status is, a failed one included. To
      // start a failed shard again the channels must differ, or OutgoingResetShardSynchronization
      // be used.
      if (shard->Channels.IsEqual(channels)) {
        log.Debug().Msg("synchronization already configured");
        return Fail(notChangedError());
      }
      log.Warn().Msg("synchronization already configured, but for different channels");
      // Only a shard that has failed, or is in initial sync or running, may move to new channels.
      // In any other status, such as cancelling, the old channels stay and the caller gets an
      // error.
      if (shard->Status != syncapi::SyncStatusFailed && !shard->Status.IsInitialSyncOrRunning()) {
        return Fail(errors::WithMessage(syncapi::PreconditionFailedError(),
                                        "synchronization already configured, but for different channels"));
      }
      // Status, channels and Reset change together in one update, so the drivers never see the new
      // channels with the old status. Reset marks a shard that had been set up before.
      target->UpdateShardState(db, col, shardIndex, [&](ShardSynchronizationState& sh, const ShardKey&) {
        sh.Status = syncapi::SyncStatusInitializing;
        sh.Volatile.StatusMessage = "reset shard synchronization for new channels";
        sh.Channels = channels;
        sh.Reset = true;
      });
    } else {
      // Reset is false here because a new shard has no earlier synchronization to start over from.
      target->AddShardState(key, ShardSynchronizationState{.Database = db,
                                                           .Collection = col,
                                                           .ShardIndex = shardIndex,
                                                           .Channels = channels,
                                                           .Status = syncapi::SyncStatusInitializing,
                                                           .Reset = false,
                                                           .Volatile = {}});
    }
    triggerNeeded = true;
    // Names the one shard that this update touched. Operations that change the target itself
    // return an empty ShardChanges.
    return ShardChanges{{.Index = key}};
  }));
  if (triggerNeeded) TriggerUpdate();
  return Ok();
}

// Only marks the shard; the drivers do the rest once woken. It looks the target up without asking
// whether it is active, so shards of an inactive target can be cancelled as well.
corvanesync::Status synchronizationService::CancelOutgoingSynchronizeShard(const Context& ctx,
                                                                           const std::string& targetID,
                                                                           const std::string& db,
                                                                           const std::string& col, int64_t shardIndex) {
  logging::With(ctx, syncLog_)
      .Info()
      .Str("target", targetID)
      .Str("db", db)
      .Str("col", col)
      .Int("shard", shardIndex)
      .Msg("Cancelling outgoing shard synchronization");
  CS_CHECK(checkOutgoingShardArguments(targetID, db, col));
  bool triggerNeeded = false;
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    triggerNeeded = false;
    OutgoingSynchronizationState* target = findOutgoingTarget(s, targetID);
    if (!target) return Fail(outgoingNotConfigured(targetID));
    const ShardSynchronizationState* shard = target->Shards.Find(NewShardKey(db, col, shardIndex));
    if (!shard) return Fail(outgoingShardNotConfigured(targetID, db, col, shardIndex));
    // The shard is already on its way out, so a second cancel stores nothing and wakes nobody.
    if (shard->Status == syncapi::SyncStatusCancelling) return Fail(notChangedError());
    target->UpdateShardState(db, col, shardIndex, [](ShardSynchronizationState& sh, const ShardKey&) {
      sh.Status = syncapi::SyncStatusCancelling;
    });
    triggerNeeded = true;
    return ShardChanges{{.Index = NewShardKey(db, col, shardIndex)}};
  }));
  if (triggerNeeded) TriggerUpdate();
  return Ok();
}

// Restarts a known shard on the given channels. Unlike OutgoingSynchronizeShard it never adds a
// shard, and it does not compare channels: a running shard asked to reset onto the channels it
// already has is still reset.
corvanesync::Status synchronizationService::OutgoingResetShardSynchronization(
    const Context& ctx, const std::string& targetID, const std::string& db, const std::string& col, int64_t shardIndex,
    const syncapi::Channels& channels) {
  logging::With(ctx, syncLog_)
      .Info()
      .Str("target", targetID)
      .Str("db", db)
      .Str("col", col)
      .Int("shard", shardIndex)
      .Str("new-control-channel", channels.Control)
      .Str("new-data-channel", channels.Data)
      .Msg("Resetting outgoing shard synchronization");
  CS_CHECK(checkOutgoingShardArguments(targetID, db, col));
  bool triggerNeeded = false;
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    triggerNeeded = false;
    OutgoingSynchronizationState* target = findOutgoingTarget(s, targetID);
    if (!target) return Fail(outgoingNotConfigured(targetID));
    const ShardSynchronizationState* shard = target->Shards.Find(NewShardKey(db, col, shardIndex));
    if (!shard) return Fail(outgoingShardNotConfigured(targetID, db, col, shardIndex));
    // A shard in another status is left alone and nothing is stored. OutgoingSynchronizeShard
    // answers the same situation with an error.
    if (shard->Status != syncapi::SyncStatusFailed && !shard->Status.IsInitialSyncOrRunning()) {
      return Fail(notChangedError());
    }
    // The same four fields as when a shard moves to new channels in OutgoingSynchronizeShard. Keep
    // the two alike, since the drivers see the same kind of restart from both.
    target->UpdateShardState(db, col, shardIndex, [&](ShardSynchronizationState& sh, const ShardKey&) {
      sh.Status = syncapi::SyncStatusInitializing;
      sh.Volatile.StatusMessage = "reset failed shard synchronization";
      sh.Channels = channels;
      sh.Reset = true;
    });
    triggerNeeded = true;
    return ShardChanges{{.Index = NewShardKey(db, col, shardIndex)}};
  }));
  if (triggerNeeded) TriggerUpdate();
  return Ok();
}

// Applies a batch of shard reports in a single state update. A malformed entry rejects the batch,
// while an entry for something unknown is merely skipped, because a report can arrive after its
// target or shard is gone.
corvanesync::Status synchronizationService::OutgoingSynchronizeShardStatus(const Context& ctx,
                                                                           const syncapi::ShardStatusEntries& entries) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  log.Debug().Int("entries", entries.size()).Msg("Updating outgoing shard synchronization status");
  // The whole batch is checked before any of it is applied: of three entries with a bad third, "at
  // entry 2" is reported and the first two are not stored either.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].RemoteID.empty()) return Fail(outgoingBadRequest(fmt::format("remote ID missing at entry {}", i)));
    if (entries[i].Database.empty()) {
      return Fail(outgoingBadRequest(fmt::format("database name missing at entry {}", i)));
    }
    if (entries[i].Collection.empty()) {
      return Fail(outgoingBadRequest(fmt::format("collection name missing at entry {}", i)));
    }
  }
  CS_CHECK(updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // Both collections are local to the run, so a repeated run starts with them empty and needs no
    // reset like the flags in the other operations.
    ShardChanges changed;
    std::set<std::string> rollUp;
    for (const auto& e : entries) {
      OutgoingSynchronizationState* target = findOutgoingTarget(s, e.RemoteID);
      // Skips just this entry; returning an error would throw away the other entries' reports with
      // it.
      if (!target) {
        log.Error().Str("remoteID", e.RemoteID).Msg("outgoing synchronization not configured for target");
        continue;
      }
      // A late report must not alter the shards of a target that is no longer active, such as one
      // being cancelled.
      if (!target->Status.IsActive()) continue;
      bool statusChanged = false;
      bool anyChanged = false;
      const bool found = target->UpdateShardState(e.Database, e.Collection, e.ShardIndex,
                                                  [&](ShardSynchronizationState& sh, const ShardKey&) {
                                                    // The two results differ in weight: st calls for
                                                    // working out the target's status again, while vol
                                                    // alone is only stored. With st false and vol true
                                                    // the shard goes into changed but its target not
                                                    // into rollUp.
                                                    auto [st, vol] = sh.UpdateStatus(e.Status);
                                                    statusChanged = st;
                                                    anyChanged = st || vol;
                                                  });
      // UpdateShardState calls the function only for a shard it finds, so both flags are still
      // false when it returns false.
      if (!found) {
        log.Warn()
            .Str("remoteID", e.RemoteID)
            .Str("database", e.Database)
            .Str("collection", e.Collection)
            .Int("shardIndex", e.ShardIndex)
            .Msg("No synchronization is configured for this shard for this target");
        continue;
      }
      if (statusChanged) rollUp.insert(e.RemoteID);
      if (anyChanged) changed.push_back({.Index = NewShardKey(e.Database, e.Collection, e.ShardIndex)});
    }
    // Done after all entries are applied, so that a target's status is worked out from the final
    // shard statuses, and once per target however many of its shards changed.
    for (const auto& id : rollUp) {
      s.UpdateTarget(id, [](OutgoingSynchronizationState& t) { t.UpdateStatusFromShardStates(); });
    }
    // Reports that merely repeat what is known cause no write.
    if (changed.empty()) return Fail(notChangedError());
    return changed;
  }));
  // Kept out of the update function, where a repeated run would count a delay twice. Delays are
  // observed in seconds as a fraction, so 1500 ms goes in as 1.5.
  for (const auto& e : entries) {
    outgoingShardDelaySummary->Observe(std::chrono::duration<double>(e.Status.Delay).count());
  }
  // Runs after the update, so the metrics are refreshed once the new statuses are in the state.
  updateOutgoingSynchronizationMetrics();
  return Ok();
}

}  // namespace corvanesync::syncmaster
