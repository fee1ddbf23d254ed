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
// the agency from the first successful refresh on; from then on it is the
// loader's record itself, changed in place by later refreshes. A failed
// refresh ("Refresh failed: ...") keeps what the record holds and fires
// nothing. A change that reached the record in a refresh that failed
// part-way is what the next refresh compares against, so it fires nothing
// later; the waiters act on timers of their own as well.
//
// Refresh is called from one loop; it holds the cache's lock exclusively
// across the long poll, so State waits while a poll is in progress. The
// triggers fire before the lock is released: a watcher made after State
// showed a change is not woken for that change. All calls are safe from
// any thread.
#pragma once

#include <memory>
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
  mutable std::shared_mutex mx_;
  AgencyRoot empty_;
  const AgencyRoot* state_ = &empty_;  // guarded by mx_
  std::shared_ptr<agency::cache::StateLoader<AgencyRoot>> stateLoader_;
  trigger::Trigger onServerModeChange_;
  trigger::TriggerGroup onPlanVersionChange_;
  trigger::Trigger onSyncmasterEndpointsChange_;
};

std::unique_ptr<AgencyCache> NewAgencyCache();

}  // namespace corvanesync::access
