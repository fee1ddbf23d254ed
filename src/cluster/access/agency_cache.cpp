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
  std::unique_lock lock(mx_);
  const bool readonly = state_->Corvane.Readonly;
  const uint64_t version = state_->Corvane.Plan.Version;
  const std::map<std::string, std::string> masters = state_->CorvaneDB.Corvanesync.Masters;
  CS_CHECK_WRAP(stateLoader_->Refresh(ctx, discovery), "Refresh failed");
  const auto loaded = stateLoader_->State();
  if (!loaded.Valid) return Ok();
  state_ = loaded.Record;
  // Fired under the lock, so whoever reads the new view and then starts
  // watching is not woken for a change it has already seen.
  if (state_->Corvane.Readonly != readonly) onServerModeChange_.Fire();
  if (state_->Corvane.Plan.Version != version) onPlanVersionChange_.Fire();
  if (state_->CorvaneDB.Corvanesync.Masters != masters) onSyncmasterEndpointsChange_.Fire();
  return Ok();
}

AgencyRoot AgencyCache::State() const {
  std::shared_lock lock(mx_);
  return *state_;
}

}  // namespace corvanesync::access
