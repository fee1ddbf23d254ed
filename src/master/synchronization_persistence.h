// The one way the leading master's synchronization state changes and
// reaches the agency. An update function changes a private clone of the
// live record; the clone is compared with the live record
// (synchronization_diff.h); the sub-keys whose stored values changed are
// written in one transaction conditioned on this master's leadership (the
// controller's conditions); only then is the clone installed. Changes of
// fields that are not stored take effect in memory only.
//
//   Status st = service.updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
//     if (!s.UpdateTarget(id, [](auto& t) { t.ActiveBarrier = true; })) return Fail(notChangedError());
//     return ShardChanges{};
//   });
//
// An update function may run twice for one update (when another update
// was committed after its clone was taken) and must change nothing but the
// record it is given; it reports every shard whose entry it may have
// changed, and returns notChangedError (also wrapped) when it changed
// nothing.
//
// Loading, when a master begins to lead, reads the record whole; it
// converts a record of the older layout "0.1" (shard and target lists) to
// "0.2" (maps by key) in one transaction, and stamps an absent record with
// "0.2". A record of any other layout was written by a newer program: it
// fails the load and is left untouched. Shard entries that an older
// program keyed by the plain names (a name with ":" or "%", or with "/",
// which made a nested path) are moved to the keys of their names
// (NewShardKey) in one transaction; an entry already under its own key
// wins over an old one (logged). The record's
// secrets are sealed in the agency and plain in memory
// (synchronization_secrets.h): writes seal them, loading opens them, seals
// those an older program stored plain, and skips (with a warning) those
// that no longer open, as after a change of the cluster's secret.
//
// Thread-safety: every method may be called from any task. `mutex_` guards
// the live record (read lock for clones and diffs, write lock only to
// install); `persistenceMutex_` admits one update at a time from its diff
// to its install, agency write included, and is always taken first. An
// update function's first run holds neither lock; a second run holds
// `persistenceMutex_`, so that every other update waits for whatever it
// calls (a server-mode switch: serverModeCallTimeout at most).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/status_tracker.h"
#include "master/synchronization_secrets.h"
#include "master/synchronization_state.h"

namespace corvanesync::syncmaster {

// "not changed": an update function changed nothing.
const Error& notChangedError();

// The update function of updateState.
using FuncUpdateState = std::function<Result<ShardChanges>(SynchronizationState&)>;

// A target as the layout "0.1" stored it: its shards as a list.
struct DeprecatedOutgoingTargets : syncapi::OutgoingSynchronizationRequest, ClientTokenExpiration {
  syncapi::SyncStatus Status = {};
  std::vector<ShardSynchronizationState> Shards = {};
  bool ActiveBarrier = false;
};
CS_RECORD(DeprecatedOutgoingTargets, CS_BASE(syncapi::OutgoingSynchronizationRequest), CS_BASE(ClientTokenExpiration),
          CS_FIELD(Status, "state", json::options::omitempty), CS_FIELD(Shards, "shards"),
          CS_FIELD(ActiveBarrier, "active_barrier"))

// The persistence side of the synchronization service
// (synchronization_service.h), which builds on it. Counts loads in
// "synchronization_storage", saves through itself as the notifier of its
// writes, and every update in "synchronization_update_state".
class synchronizationPersistence : public access::AgencyMetricsNotifier {
 public:
  // `agencyController` (the cluster service) must outlive the service; its
  // conditions tie every write to the leadership. `stateSecret` (a
  // secret every master of the cluster holds) keys the sealing of the
  // stored secrets.
  // `log` is "master.sync".
  synchronizationPersistence(access::AgencyController& agencyController, std::string_view stateSecret,
                             logging::Logger log, Clock& clock = RealClock());

  // `incoming` names the part the diff compares: the incoming
  // synchronization, or the outgoing targets; a change to the other part is
  // installed in memory but never written (the cluster ID is compared in
  // both). Blocks while another update writes, and for the agency (its
  // retries take up to access::agencyWriteTimeout). Errors: the update
  // function's (nothing changes), or the write's (the live record stays as
  // it was; a lost leadership ends the retries at once).
  Status updateState(const Context& ctx, bool incoming, const FuncUpdateState& update);
  Status updateStateIncoming(const Context& ctx, const FuncUpdateState& update) {
    return updateState(ctx, true, update);
  }
  Status updateStateOutgoing(const Context& ctx, const FuncUpdateState& update) {
    return updateState(ctx, false, update);
  }

  // Reads the stored record (converting "0.1" first, stamping "0.2" on an
  // absent or unstamped one) with `version` 0; one attempt, no retries. A
  // stored layout other than "", "0.1" and "0.2" fails, marked permanent
  // (no retry can mend it), and nothing is written; so does a sealed secret
  // when this master has no secret. Plain secrets are sealed in one write;
  // secrets that do not open are skipped and stay stored. Other failures: the
  // agency's, or the write's.
  Result<SynchronizationState> loadSynchronizationState(const Context& ctx);
  // Reads the stored record as it stands (no conversion, no stamp, no
  // write; its secrets are not opened) and takes every barrier stored
  // there into the live record, for the targets the live record holds: a
  // write whose answer was lost may have been committed. Nothing else of
  // the stored record is taken, and no barrier is dropped. Errors: the
  // agency's; the live record is then unchanged.
  Status takeStoredBarriers(const Context& ctx);
  // Makes a loaded record the live one.
  void installState(SynchronizationState state);
  // A copy of the live record.
  SynchronizationState cloneState() const;

  // Compare-and-set of the incoming state: with the state not `oldStatus`
  // the 412 status error, "expected status \"<old>\" but got
  // \"<current>\"", all wrapped as "changing status from \"<old>\" to
  // \"<new>\" failed". Equal statuses only check.
  Status changeIncomingStatus(const Context& ctx, const syncapi::SyncStatus& oldStatus,
                              const syncapi::SyncStatus& newStatus, const std::string& reason);

  // One conditional transaction of the changes (access::WriteTransaction).
  Status updateAgencySynchronizationState(const Context& ctx, const access::KeyChangers& changes);
  // Converts a "0.1" record in one transaction; does nothing for "" (or no
  // key) and "0.2"; fails for any other layout without writing.
  Status convertSynchronizationStateFromV1ToV2(const Context& ctx, driver::agency::Agency& agency);

  void NotifyGetAgencyError() override;
  // On failure "Failed to save synchronization state after <time since
  // the write began, all attempts>".
  std::string NotifyWriteAgency(const Error& err) override;

 protected:
  // Calls `read` with the live record under the read lock; `read` must
  // copy out what it needs and must not call back into the service.
  template <class F>
  auto readState(F&& read) const {
    std::shared_lock lock(mutex_);
    return read(static_cast<const SynchronizationState&>(state_));
  }

 private:
  Status writeRetried(const Context& ctx, const access::KeyChangers& changes);

  access::AgencyController& agencyController_;
  synchronizationSecrets secrets_;
  const logging::Logger log_;
  Clock& clock_;

  mutable std::shared_mutex mutex_;
  SynchronizationState state_;  // guarded by mutex_; replaced only under persistenceMutex_ too
  std::mutex persistenceMutex_;
  // When the latest agency write began, as nanoseconds of the wall clock.
  std::atomic<Duration::rep> agencyTimeStart_ = 0;
};

}  // namespace corvanesync::syncmaster
