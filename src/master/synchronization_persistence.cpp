/*
 * Carries changes of the live record to the agency and reads the stored record back at load. An
 * update runs on a clone, which is diffed against state_, written through writeRetried and then
 * moved into place. Loading converts lists to maps, reads the record, opens its secrets and may
 * then write three times: for sealing, for key moves and for the version stamp. A load only
 * returns its record, so the caller has to pass it to installState before updates can build on it.
 * state_.version starts at 0 after a load and rises with each update installed, which is how an
 * updater finds that its clone is stale.
 */
#include "master/synchronization_persistence.h"

#include <fmt/format.h>

#include <set>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "base/utils/duration.h"
#include "driver/v1/agency/agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"
#include "master/synchronization_diff.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

using driver::agency::Key;

// The layout before shards and targets were keyed.
constexpr std::string_view structureVersionV1 = "0.1";

// Built on the first call, not during static initialization, so code running after start-up need
// not care in which order this key and synchronizationStateKey are constructed.
const Key& structureVersionKey() {
  static const Key key = synchronizationStateKey.CreateSubKey({"structureVersion"});
  return key;
}

void countStateLoad(std::string_view result, std::string_view kind) {
  syncStorageCounters->WithLabelValues("load", result, kind).Inc();
}

// A value that cannot be encoded ends the call with that error, so the caller gives up its list of
// changes before any of it is written.
Result<std::shared_ptr<const driver::agency::KeyChanger>> setKey(const Key& key, const auto& value) {
  return driver::agency::NewKeySet(key, CS_TRY(driver::agency::ValueOf(value)), Duration::zero());
}

// The writes that move the shard entries of `shards`, stored below
// `parent` under keys of an older form, to their own keys: every old key
// is deleted before any entry is written, as one entry's old key may be
// another's own. A key with "/" was stored as a nested path; its first
// step goes whole (whatever it held was read as entries and moved).
Result<access::KeyChangers> moveShardsToOwnKeys(ShardsSynchronizationState& shards, const Key& parent,
                                                const logging::Logger& log) {
  // This has already rekeyed `shards` in memory; the pairs returned tell what the agency must
  // still do. If the write of these changes fails later, the load returns the error and the
  // rekeyed record is dropped with it.
  const ShardsSynchronizationState::KeyMoves moves = shards.MoveToOwnKeys();
  for (const auto& [from, kept] : moves.superseded) {
    log.Warn()
        .Str("shard", kept)
        .Str("old-key", from)
        .Msg("Shard stored under an old key and under its own: kept the entry under its own key");
  }
  // Several nested keys can share a first step: "db:a/b:0" and "db:a/c:0" both lie below "db:a",
  // and the set makes that one delete.
  std::set<std::string> deleted;
  access::KeyChangers changes;
  for (const auto& list : {moves.moved, moves.superseded}) {
    for (const auto& [from, to] : list) {
      // "db:a/b:0" gives "db:a". Without a slash find returns npos, and substr then takes the
      // whole key.
      std::string stored = from.substr(0, from.find('/'));
      if (deleted.insert(stored).second) {
        changes.push_back(driver::agency::NewKeyDelete(parent.CreateSubKey({"shards", stored})));
      }
    }
  }
  // With "db:a%1:0" moving to "db:a%251:0" and the old "db:a%251:0" moving on to "db:a%25251:0", a
  // delete placed after the first write would remove the entry just stored. Superseded pairs get
  // no write, as the kept entry already stands under its own key.
  for (const auto& [from, to] : moves.moved) {
    changes.push_back(CS_TRY(setKey(parent.CreateSubKey({"shards", to}), *shards.Find(to))));
  }
  return changes;
}

// The key is computed from each entry's own fields, for example "db:c:0" for database "db",
// collection "c" and index 0, so converted shards need no key move afterwards.
ShardsSynchronizationState::Map byShardKey(const std::vector<ShardSynchronizationState>& shards) {
  ShardsSynchronizationState::Map out;
  // A later entry with the same key replaces an earlier one.
  for (const auto& shard : shards) out[shard.CreateShardKey()] = shard;
  return out;
}

// Reads `key` into `value`; false when it is absent.
template <class T>
Result<bool> readOptional(const Context& ctx, driver::agency::Agency& agency, const Key& key, T& value) {
  // Just the not-found error becomes false. Passing the others on keeps an agency that cannot be
  // read from looking like an absent record, which the load would go on to stamp.
  auto st = agency.ReadKey(ctx, key, value);
  if (st) return true;
  if (driver::agency::IsKeyNotFound(st.error())) return false;
  return Fail(st.error());
}

}  // namespace

// Each call returns the same object, so what an update function returns and what updateState
// compares with are one sentinel.
const Error& notChangedError() {
  static const Error err = errors::New("not changed");
  return err;
}

synchronizationPersistence::synchronizationPersistence(access::AgencyController& agencyController,
                                                       std::string_view stateSecret, logging::Logger log, Clock& clock)
    : agencyController_(agencyController), secrets_(stateSecret), log_(std::move(log)), clock_(clock) {}

// Waiting for persistenceMutex_ keeps the record from being replaced between another update's diff
// and its install. The version comes in with `state`, so after a load the count begins again at 0.
void synchronizationPersistence::installState(SynchronizationState state) {
  std::lock_guard persistence(persistenceMutex_);
  std::unique_lock lock(mutex_);
  state_ = std::move(state);
}

SynchronizationState synchronizationPersistence::cloneState() const {
  std::shared_lock lock(mutex_);
  return state_.Clone();
}

Status synchronizationPersistence::updateState(const Context& ctx, bool incoming, const FuncUpdateState& update) {
  syncUpdateStatsCounter->Inc();
  // The version is copied out before `update` runs, as `update` may alter anything in the clone
  // and the staleness check needs the version the clone was taken at.
  SynchronizationState clone = cloneState();
  const int64_t cloneVersion = clone.version;
  auto shardsChanged = update(clone);
  if (!shardsChanged) {
    // The caller sees success, yet the clone is dropped with whatever `update` did to it and the
    // version stays. The update counter has been raised all the same.
    if (errors::IsSentinel(shardsChanged.error(), notChangedError())) return Ok();
    return Fail(errors::WithStack(shardsChanged.error()));
  }

  std::lock_guard persistence(persistenceMutex_);
  // Nobody else installs while persistenceMutex_ is held: state_ is stable
  // from here on.
  int64_t current = 0;
  {
    // Example: the clone was taken at version 4 and another update has since installed 5, so a new
    // clone is taken here. With 4 still current the result of the first run stands and `update` is
    // not called again.
    std::shared_lock lock(mutex_);
    current = state_.version;
    if (current != cloneVersion) clone = state_.Clone();
  }
  // One repeat is enough and no loop is needed, because the held persistenceMutex_ keeps the new
  // clone from going stale. mutex_ is free during the run, so readers are not held up by it.
  if (current != cloneVersion) {
    // Another update committed since the clone was taken: start again
    // from what it left, or its change would be overwritten.
    shardsChanged = update(clone);
    if (!shardsChanged) {
      if (errors::IsSentinel(shardsChanged.error(), notChangedError())) return Ok();
      return Fail(errors::WithStack(shardsChanged.error()));
    }
  }
  access::KeyChangers changes;
  synchronizationSecrets::replacedValues replaced;
  {
    // The read lock covers the diff and is released before the agency write, so clones and reads
    // go on while the write waits or retries.
    std::shared_lock lock(mutex_);
    changes = CS_TRY(diffSynchronizationStates(
        state_, clone, *shardsChanged, incoming,
        [&](const std::string& field, const syncapi::Endpoint& peer, syncapi::TLSAuthentication auth) {
          return secrets_.SealAuthentication(field, peer, std::move(auth), replaced);
        }));
  }
  // Raised also for an install without a write, so that an updater holding
  // an older clone re-runs instead of dropping in-memory-only changes
  // (shard status reports, token expiries).
  clone.version = current + 1;
  // With nothing to store the agency is not contacted, so the leadership conditions are not
  // checked for such an update either.
  if (!changes.empty()) CS_CHECK(writeRetried(ctx, changes));
  // Comes after the write on purpose: when the write fails, the function has already returned and
  // the values being replaced are still the ones in the live record.
  secrets_.Forget(replaced);
  std::unique_lock lock(mutex_);
  state_ = std::move(clone);
  return Ok();
}

// The start is stored once, ahead of the retries, so the time in the failure message spans the
// attempts so far. It is atomic because a load writes without holding persistenceMutex_, so calls
// are not limited to one at a time.
Status synchronizationPersistence::writeRetried(const Context& ctx, const access::KeyChangers& changes) {
  agencyTimeStart_ = clock_.Now().time_since_epoch().count();
  return access::UpdateAgencyRetry(ctx, changes, [this](const Context& attempt, const access::KeyChangers& c) {
    return updateAgencySynchronizationState(attempt, c);
  });
}

Status synchronizationPersistence::updateAgencySynchronizationState(const Context& ctx,
                                                                    const access::KeyChangers& changes) {
  return access::WriteTransaction(ctx, changes, agencyController_, this, access::AgencyTracker(),
                                  logging::With(ctx, log_));
}

void synchronizationPersistence::NotifyGetAgencyError() {
  syncStorageCounters->WithLabelValues("save", "failure", "client").Inc();
}

// A null error means the write went through and yields an empty message. On failure the start is
// rebuilt from the bare count that writeRetried stored, so both places must keep the same unit.
std::string synchronizationPersistence::NotifyWriteAgency(const Error& err) {
  if (!err) {
    syncStorageCounters->WithLabelValues("save", "success", "").Inc();
    return {};
  }
  syncStorageCounters->WithLabelValues("save", "failure", "writekey").Inc();
  const WallTime start{Duration(agencyTimeStart_.load())};
  return "Failed to save synchronization state after " + utils::FormatDuration(clock_.Now() - start);
}

Result<SynchronizationState> synchronizationPersistence::loadSynchronizationState(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(log, agency.error());
    countStateLoad("failure", "client");
    return Fail(agency.error());
  }
  // Must come before the read below, which decodes shards and targets as maps, while a "0.1"
  // record holds lists under the same keys.
  if (auto st = convertSynchronizationStateFromV1ToV2(ctx, **agency); !st) {
    log.Error().Err(st.error()).Msg("Failed to convert synchronization state");
    return Fail(st.error());
  }
  SynchronizationState state;
  auto found = readOptional(ctx, **agency, synchronizationStateKey, state);
  if (!found) {
    access::AgencyTracker().Track(log, found.error());
    log.Error().Err(found.error()).Msg("Failed to read synchronization state");
    countStateLoad("failure", "readkey");
    return Fail(found.error());
  }
  // Works on the loaded copy in place: `state` then carries the opened secrets, `rewrites` the
  // changes that seal secrets stored plain, and `skipped` the fields that did not open.
  auto opened = secrets_.OpenStored(state);
  if (!opened) {
    // No retry mends it; the stored record stays.
    log.Error().Err(opened.error()).Msg("Failed to read synchronization state");
    countStateLoad("failure", "readkey");
    return Fail(retry::Permanent(opened.error()));
  }
  for (const auto& [field, reason] : opened->skipped) {
    log.Warn()
        .Str("field", field)
        .Str("reason", reason)
        .Msg(
            "Skipped a stored secret that does not open with this master's secret; it stays stored for a master "
            "that can open it");
  }
  // Counted after the secrets are opened, so one load is not counted both as a success and as a
  // failure. The writes that follow do not change this count.
  if (*found) {
    countStateLoad("success", "non-empty");
    log.Debug().Msg("Read synchronization state");
  } else {
    countStateLoad("success", "empty");
    log.Debug().Msg("Read empty synchronization state");
  }
  // Sealing, key moves and the stamp are separate transactions. If one fails the load ends there,
  // and a later load finds the remaining work from what is stored.
  if (!opened->rewrites.empty()) {
    CS_CHECK(writeRetried(ctx, opened->rewrites));
    log.Info().Int("records", opened->rewrites.size()).Msg("Sealed the secrets of the synchronization state again");
  }
  access::KeyChangers moves =
      CS_TRY(moveShardsToOwnKeys(state.Incoming.Shards, synchronizationStateKey.CreateSubKey({"incoming"}), log));
  // Targets is unset when no record was stored. The targets are taken by reference because the
  // rekeyed maps are part of the record returned, and their changes join those of the incoming
  // side in one transaction.
  if (state.Outgoing.Targets) {
    for (auto& [id, target] : *state.Outgoing.Targets) {
      const access::KeyChangers more = CS_TRY(
          moveShardsToOwnKeys(target.Shards, synchronizationStateKey.CreateSubKey({"outgoing", "targets", id}), log));
      moves.insert(moves.end(), more.begin(), more.end());
    }
  }
  if (!moves.empty()) {
    CS_CHECK(writeRetried(ctx, moves));
    log.Info().Int("changes", moves.size()).Msg("Moved shard entries to the keys of their names");
  }
  // Reached by an absent record, by one without a version, and by a "0.1" record with neither
  // shards nor targets, for which the conversion wrote nothing.
  if (state.StructureVersion != synchronizationStateStructureVersion) {
    CS_CHECK(
        writeRetried(ctx, {CS_TRY(setKey(structureVersionKey(), std::string(synchronizationStateStructureVersion)))}));
    state.StructureVersion = synchronizationStateStructureVersion;
  }
  state.version = 0;
  return state;
}

Status synchronizationPersistence::takeStoredBarriers(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(log, agency.error());
    return Fail(agency.error());
  }
  // Read before the locks are taken, so a slow agency does not hold up updates.
  SynchronizationState stored;
  if (auto found = readOptional(ctx, **agency, synchronizationStateKey, stored); !found) {
    access::AgencyTracker().Track(log, found.error());
    return Fail(found.error());
  }
  // The loop below dereferences Targets without a check and relies on this test, as a barrier can
  // be active only on a target that exists.
  if (!stored.HasActiveBarriers()) return Ok();
  std::vector<std::string> taken;
  {
    std::lock_guard persistence(persistenceMutex_);
    std::unique_lock lock(mutex_);
    for (const auto& [id, target] : *stored.Outgoing.Targets) {
      if (!target.ActiveBarrier) continue;
      // A target that is gone from the live record is passed over. An ID enters `taken` only if
      // its barrier was not yet active, so a call that changes nothing neither raises the version
      // nor logs.
      state_.UpdateTarget(id, [&](OutgoingSynchronizationState& t) {
        if (!t.ActiveBarrier) taken.push_back(id);
        t.ActiveBarrier = true;
      });
    }
    // An updater holding an older clone runs again on this one.
    if (!taken.empty()) ++state_.version;
  }
  for (const std::string& id : taken) {
    log.Warn().Str("target", id).Msg("Took the barrier stored for the target into memory: its write seemed to fail");
  }
  return Ok();
}

Status synchronizationPersistence::convertSynchronizationStateFromV1ToV2(const Context& ctx,
                                                                         driver::agency::Agency& agency) {
  const logging::Logger log = logging::With(ctx, log_)
                                  .With()
                                  .Str("from", structureVersionV1)
                                  .Str("to", synchronizationStateStructureVersion)
                                  .Str("action", "Conversion synchronization state")
                                  .Build();
  std::string version;
  // Having no version key is no error here; the load adds the stamp after it has read the record.
  if (!CS_TRY(readOptional(ctx, agency, structureVersionKey(), version))) {
    log.Info().Msg("structureVersion does not exist in the agency so no conversion needed");
    return Ok();
  }
  if (version != structureVersionV1) {
    // A layout this program does not know was written by a newer one: it
    // must not be read as ours, nor stamped over.
    if (!version.empty() && version != synchronizationStateStructureVersion) {
      return Fail(retry::Permanent(
          errors::New(fmt::format("synchronization state has structureVersion \"{}\", which this program does not know "
                                  "(only \"{}\" and \"{}\"); it is left as it is",
                                  version, structureVersionV1, synchronizationStateStructureVersion))));
    }
    log.Info().Msg(fmt::format("structureVersion is '{}' so no conversion needed", version));
    return Ok();
  }
  log.Info().Msg("Start");
  // Both parts and the new version go in one transaction, so that a
  // failure cannot leave a record that claims "0.2" with lists in it.
  access::KeyChangers changes;
  std::vector<ShardSynchronizationState> incomingShards;
  const Key incomingShardsKey = synchronizationStateKey.CreateSubKey({"incoming", "shards"});
  auto incomingFound = readOptional(ctx, agency, incomingShardsKey, incomingShards);
  if (!incomingFound) {
    log.Error().Err(incomingFound.error()).Msg("fail to convert incoming state");
    return Fail(incomingFound.error());
  }
  if (!*incomingFound) {
    log.Info().Msg("Incoming shards does not exist so no conversion needed ");
  } else {
    log.Info().Int("count", static_cast<int64_t>(incomingShards.size())).Msg("Start converting incoming shards");
    // Replaces the list with the map at the same key and leaves its neighbours, such as the
    // incoming state, untouched.
    changes.push_back(CS_TRY(setKey(incomingShardsKey, byShardKey(incomingShards))));
  }

  std::vector<DeprecatedOutgoingTargets> targets;
  const Key targetsKey = synchronizationStateKey.CreateSubKey({"outgoing", "targets"});
  auto targetsFound = readOptional(ctx, agency, targetsKey, targets);
  if (!targetsFound) {
    log.Error().Err(targetsFound.error()).Msg("fail to convert outgoing state");
    return Fail(targetsFound.error());
  }
  if (!*targetsFound) {
    log.Info().Msg("Outgoing targets does not exist so no conversion needed");
  } else {
    log.Info().Int("countTargets", static_cast<int64_t>(targets.size())).Msg("Start converting outgoing targets");
    std::map<std::string, OutgoingSynchronizationState> converted;
    for (const auto& old : targets) {
      log.Info()
          .Str("targetID", old.ID)
          .Int("countShards", static_cast<int64_t>(old.Shards.size()))
          .Msg("Start converting outgoing targets' shards");
      OutgoingSynchronizationState target;
      // The casts copy the fields of the two shared base types in one go; the target's own fields
      // follow one by one, so a field added there is not carried over by itself.
      static_cast<syncapi::OutgoingSynchronizationRequest&>(target) = old;
      static_cast<ClientTokenExpiration&>(target) = old;
      target.Status = old.Status;
      target.Shards = byShardKey(old.Shards);
      target.ActiveBarrier = old.ActiveBarrier;
      // Targets with the same ID collapse into one, and the later in the list wins.
      converted[old.ID] = std::move(target);
    }
    changes.push_back(CS_TRY(setKey(targetsKey, converted)));
  }
  // A record with neither part leaves the list empty and is not written here; the version check at
  // the end of the load stamps it instead.
  if (!changes.empty()) {
    changes.push_back(CS_TRY(setKey(structureVersionKey(), std::string(synchronizationStateStructureVersion))));
    CS_CHECK(writeRetried(ctx, changes));
  }
  log.Info().Msg("End");
  return Ok();
}

Status synchronizationPersistence::changeIncomingStatus(const Context& ctx, const syncapi::SyncStatus& oldStatus,
                                                        const syncapi::SyncStatus& newStatus,
                                                        const std::string& reason) {
  // The comparison sits inside the update function so that a second run repeats it on the newer
  // record. Made beforehand, it could pass on a status that another update has since changed.
  auto st = updateStateIncoming(ctx, [&](SynchronizationState& state) -> Result<ShardChanges> {
    if (state.Incoming.Status != oldStatus) {
      return Fail(errors::Wrapf(syncapi::PreconditionFailedError(), "expected status \"{}\" but got \"{}\"",
                                oldStatus.String(), state.Incoming.Status.String()));
    }
    state.Incoming.Status = newStatus;
    return ShardChanges{};
  });
  if (!st) {
    return Fail(errors::Wrapf(st.error(), "changing status from \"{}\" to \"{}\" failed", oldStatus.String(),
                              newStatus.String()));
  }
  // Logged after the update has returned, so a refused or unwritten change leaves no such line,
  // and a function that ran twice leaves one.
  if (oldStatus != newStatus) {
    log_.Info()
        .Str("old-status", oldStatus.String())
        .Str("new-status", newStatus.String())
        .Str("reason", reason)
        .Msg("incoming synchronization status has changed");
  }
  return Ok();
}

}  // namespace corvanesync::syncmaster
