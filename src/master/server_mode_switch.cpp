#include "master/server_mode_switch.h"

namespace corvanesync::syncmaster {

Status serverModeSwitch::Ensure(const Context& ctx, const driver::ServerMode& mode) {
  // Set again on a second run even when this switch set it already: the
  // update that made the second run necessary may have set another mode.
  auto v2 = client_->ClientV2();
  CS_CHECK(access::CheckConditions(ctx, leadership_));
  if (!previous_) {
    driver::ServerMode before = CS_TRY(v2->ServerMode(ctx));
    CS_CHECK(v2->SetServerMode(ctx, mode));
    previous_ = std::move(before);
  } else {
    CS_CHECK(v2->SetServerMode(ctx, mode));
  }
  current_ = mode;
  return Ok();
}

Status serverModeSwitch::Release(const Context& ctx, bool barrierHeld) {
  if (!previous_) return Ok();
  const driver::ServerMode& wanted = barrierHeld ? driver::ServerModeReadOnly : *previous_;
  if (current_ != wanted) {
    CS_CHECK(access::CheckConditions(ctx, leadership_));
    CS_CHECK(client_->ClientV2()->SetServerMode(ctx, wanted));
  }
  previous_.reset();
  return Ok();
}

}  // namespace corvanesync::syncmaster
