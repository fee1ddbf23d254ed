// One unary platform call under a Context: the call's metadata (the bearer
// token of WithAccessToken), its deadline and its cancellation follow the
// context, and a failed call becomes an Error with its gRPC status
// (status.h). Included only by the .cpp files that make calls: it pulls in
// gRPC.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "app/platform/status.h"
#include "base/runtime/context.h"

namespace corvanesync::platformapi {

// Sets the authorization metadata and the deadline of `ctx` on `call`.
void ApplyCallContext(const Context& ctx, grpc::ClientContext& call);

Error FromGRPCStatus(const grpc::Status& status);

// Runs `invoke` (a stub method bound to its request and response, given the
// call's grpc::ClientContext*) and returns its outcome. Blocks until the
// call ends; the end of `ctx` cancels the call (status CANCELLED).
template <class Invoke>
Status Call(const Context& ctx, Invoke&& invoke) {
  grpc::ClientContext call;
  ApplyCallContext(ctx, call);
  const DoneRegistration cancelOnDone = ctx.OnDone([&call] { call.TryCancel(); });
  const grpc::Status status = invoke(&call);
  if (Error err = FromGRPCStatus(status)) return Fail(err);
  return Ok();
}

}  // namespace corvanesync::platformapi
