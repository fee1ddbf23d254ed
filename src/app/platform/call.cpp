/*
 * Carries a context's token and deadline over to a gRPC call, and the call's status back to an
 * Error.
 */
#include "app/platform/call.h"

#include <chrono>

#include "app/platform/auth.h"

namespace corvanesync::platformapi {

void ApplyCallContext(const Context& ctx, grpc::ClientContext& call) {
  if (const std::string* token = AccessToken(ctx); token != nullptr && !token->empty()) {
    call.AddMetadata("authorization", "bearer " + *token);
  }
  if (const auto remaining = ctx.Remaining()) {
    // The remaining time is relative, so it is added to the current time to form an absolute
    // deadline.
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
  }
}

Error FromGRPCStatus(const grpc::Status& status) {
  return StatusError(static_cast<Code>(status.error_code()), status.error_message());
}

}  // namespace corvanesync::platformapi
