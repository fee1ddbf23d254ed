/*
 * Carries out one described REST call: makes the request, prepares it, applies the context's
 * settings if the call wants them, sends it and checks the status. The first failing step ends the
 * call with its error.
 */
#include "driver/rest.h"

#include "driver/context.h"
#include "driver/errors.h"

namespace corvanesync::driver {

Result<std::shared_ptr<Response>> sendREST(Connection& conn, const Context& ctx, const restCall& call) {
  auto req = conn.NewRequest(call.method, call.path);
  if (!req) return Fail(WithStack(req.error()));
  if (call.prepare) {
    if (auto st = call.prepare(**req); !st) return Fail(WithStack(st.error()));
  }
  if (call.contextSettings) applyContextSettings(ctx, **req);
  auto resp = conn.Do(ctx, **req);
  if (!resp) return Fail(WithStack(resp.error()));
  if (auto st = (*resp)->CheckStatus(std::span<const int>(call.accepted.begin(), call.accepted.size())); !st) {
    return Fail(WithStack(st.error()));
  }
  return resp;
}

}  // namespace corvanesync::driver
