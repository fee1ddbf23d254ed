#include "cluster/access/agency_cache.h"

#include <mutex>

#include "cluster/agency/poll/agency_applier.h"

namespace corvanesync::access {

corvanesync::corvanedb::ServerMode AgencyCorvane::GetServerMode() const {
  return std::string(Readonly ? corvanesync::corvanedb::ServerModeReadOnly : corvanesync::corvanedb::ServerModeDefault);
}

AgencyCache::AgencyCache() : stateLoader_(agency::poll::NewAgencyApplier(agency::poll::NewApplier<AgencyRoot>())) {}

std::unique_ptr<AgencyCache> NewAgencyCache() { return std::make_unique<AgencyCache>(); }

Status AgencyCache::Refresh(const Context& ctx, agency::cache::LeaderDiscovery& discovery) {
  std::lock_guard refreshing(refreshMx_);
  CS_CHECK_WRAP(stateLoader_->Refresh(ctx, discovery), "Refresh failed");
  const auto loaded = stateLoader_->State();
  if (!loaded.Valid) return Ok();
  // Copied aside: only a refresh changes the loader's record, and readers
  // wait for no more than the swap.
  AgencyRoot next = *loaded.Record;
  std::unique_lock lock(mx_);
  const bool serverModeChanged = next.Corvane.Readonly != state_.Corvane.Readonly;
  const bool planVersionChanged = next.Corvane.Plan.Version != state_.Corvane.Plan.Version;
  const bool mastersChanged = next.CorvaneDB.Corvanesync.Masters != state_.CorvaneDB.Corvanesync.Masters;
  state_ = std::move(next);
  // Fired under the lock, so whoever reads the new view and then starts
  // watching is not woken for a change it has already seen.
  if (serverModeChanged) onServerModeChange_.Fire();
  if (planVersionChanged) onPlanVersionChange_.Fire();
  if (mastersChanged) onSyncmasterEndpointsChange_.Fire();
  return Ok();
}

AgencyRoot AgencyCache::State() const {
  std::shared_lock lock(mx_);
  return state_;
}

}  // namespace corvanesync::access
