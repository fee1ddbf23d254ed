#include "master/server_mode_switch.h"

namespace corvanesync::syncmaster {

Status serverModeSwitch::Ensure(const Context& ctx, const driver::ServerMode& mode) {
  const ScopedContext bounded(WithTimeoutOn(ctx, serverModeCallTimeout, clock_));
  // Set again on a second run even when this switch set it already: the
  // update that made the second run necessary may have set another mode.
  auto v2 = client_->ClientV2();
  CS_CHECK(access::CheckConditions(bounded.ctx(), leadership_));
  if (!previous_) previous_ = CS_TRY(v2->ServerMode(bounded.ctx()));
  current_.reset();
  CS_CHECK(v2->SetServerMode(bounded.ctx(), mode));
  current_ = mode;
  return Ok();
}

Status serverModeSwitch::Release(const Context& ctx, bool barrierHeld) {
  if (!previous_) return Ok();
  const driver::ServerMode& wanted = barrierHeld ? driver::ServerModeReadOnly : *previous_;
  if (current_ != wanted) {
    const ScopedContext bounded(WithTimeoutOn(ctx, serverModeCallTimeout, clock_));
    CS_CHECK(access::CheckConditions(bounded.ctx(), leadership_));
    current_.reset();
    CS_CHECK(client_->ClientV2()->SetServerMode(bounded.ctx(), wanted));
  }
  previous_.reset();
  return Ok();
}

}  // namespace corvanesync::syncmaster
