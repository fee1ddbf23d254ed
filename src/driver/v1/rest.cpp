/*
 * Carries out one REST call step by step; a failure while the request is created or prepared
 * returns before anything is sent.
 */
#include "driver/v1/rest.h"

#include "driver/v1/context.h"
#include "driver/v1/errors.h"

namespace corvanesync::driver {

Result<std::shared_ptr<Response>> sendREST(Connection& conn, const Context& ctx, const restCall& call) {
  auto req = CS_TRY(conn.NewRequest(call.method, call.path), WithStack);
  if (call.prepare) {
    CS_CHECK(call.prepare(*req), WithStack);
  }
  if (call.contextSettings) {
    auto cs = applyContextSettings(ctx, *req);
    // The request carries the settings either way; without a target the caller just gets no report
    // of them.
    if (call.settings) *call.settings = std::move(cs);
  }
  auto resp = CS_TRY(conn.Do(ctx, *req), WithStack);
  CS_CHECK(resp->CheckStatus(std::span<const int>(call.accepted.begin(), call.accepted.size())), WithStack);
  return resp;
}

}  // namespace corvanesync::driver
