// A cheap, change-aware view of three facts in the local cluster's agency:
// whether the cluster is read-only, the plan's version and the endpoints
// the sync masters announced (agency_keys.h). The cluster service's
// agency-cache loop calls Refresh again and again; each call is one long
// poll of the agency (agency/poll), after which the cache fires one
// trigger per fact that changed, in the order server mode, plan version,
// masters. A waiter selects on the Event a trigger accessor returns (a
// firing while nobody waits is kept for the next call, see trigger.h).
//
// The view starts empty (not read-only, version 0, no masters) and follows
// the agency from the first successful refresh on: each successful refresh
// copies the loader's record aside and swaps the copy in. A failed refresh
// ("Refresh failed: ...") keeps the view and fires nothing; a change that
// reached the loader's record in a refresh that failed part-way shows, and
// fires, with the next successful one.
//
// Refresh is called from one loop (a second caller waits for the first).
// Readers never wait for a poll in flight: State returns the last complete
// view at once. The triggers fire while the new view is swapped in, before
// the lock is released: a watcher made after State showed a change is not
// woken for that change. All calls are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/runtime/event.h"
#include "base/trigger/trigger.h"
#include "cluster/access/agency_keys.h"
#include "cluster/agency/cache/state_loader.h"

namespace corvanesync::access {

class AgencyCache {
 public:
  AgencyCache();

  // One long poll through discovery; blocks until the agency answered or
  // ctx ended. Errors: "Refresh failed" around the loader's.
  Status Refresh(const Context& ctx, agency::cache::LeaderDiscovery& discovery);
  // A copy of the current view.
  AgencyRoot State() const;

  Event ServerModeChange() { return onServerModeChange_.Done(); }
  // Each caller gets its own trigger, fired at every later plan-version
  // change: the plan version has several listeners, and a firing one of
  // them takes must still reach the others. The cache must outlive it.
  std::unique_ptr<trigger::GroupMember> WatchPlanVersion() {
    return std::make_unique<trigger::GroupMember>(onPlanVersionChange_);
  }
  Event SyncmasterEndpointsChange() { return onSyncmasterEndpointsChange_.Done(); }

 private:
  // Held across a whole refresh, long poll included; taken before mx_.
  std::mutex refreshMx_;
  mutable std::shared_mutex mx_;
  AgencyRoot state_;                                                     // guarded by mx_
  std::shared_ptr<agency::cache::StateLoader<AgencyRoot>> stateLoader_;  // used under refreshMx_
  trigger::Trigger onServerModeChange_;
  trigger::TriggerGroup onPlanVersionChange_;
  trigger::Trigger onSyncmasterEndpointsChange_;
};

std::unique_ptr<AgencyCache> NewAgencyCache();

}  // namespace corvanesync::access
