// The leader's check that a stored barrier holds the cluster read-only.
// The barrier operations switch the mode once; a switch can still land
// after them (a deposed leader's, or a take-back's call that the cluster
// applied after its bound gave up on it), and a repeated creation of the
// barrier only comes when the target asks again.
#include "base/logging/service.h"
#include "cluster/access/agency_write.h"
#include "master/server_mode_switch.h"
#include "master/synchronization_service.h"

namespace corvanesync::syncmaster {

void synchronizationService::RunServerModeCheck(const Context& ctx) {
  do {
    checkServerModeUnderBarriers(ctx);
  } while (trigger::WaitWithContext(ctx, serverModeCheckInterval, clock_) != trigger::Action::ContextDone);
}

void synchronizationService::checkServerModeUnderBarriers(const Context& ctx) {
  // Under the lock of every switch, the barriers in memory are the
  // committed ones: no lift or teardown is half done, and one that
  // committed is not undone here.
  const auto switching = serverModeLock_.Hold(ctx);
  if (!switching) return;
  if (!readState([](const SynchronizationState& s) { return s.HasActiveBarriers(); })) return;
  const logging::Logger log = logging::With(ctx, syncLog_);
  const ScopedContext bounded(WithTimeoutOn(ctx, serverModeCallTimeout, clock_));
  const auto checked = [&]() -> corvanesync::Status {
    auto v2 = cfg_.client->ClientV2();
    const driver::ServerMode mode = CS_TRY(v2->ServerMode(bounded.ctx()));
    if (mode == driver::ServerModeReadOnly) return Ok();
    log.Warn().Str("mode", mode).Msg("The server mode is not read-only while a synchronization barrier is stored");
    // Checked after the read, right before the switch: a leadership lost
    // while the mode was read does not switch the successor's cluster.
    CS_CHECK(access::CheckConditions(bounded.ctx(), cfg_.agencyController));
    return v2->SetServerMode(bounded.ctx(), driver::ServerModeReadOnly);
  }();
  if (!checked && !ctx.Err()) {
    log.Error().Err(checked.error()).Msg("Failed to make the server mode read-only under a synchronization barrier");
  }
}

}  // namespace corvanesync::syncmaster
