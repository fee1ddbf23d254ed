// The one pattern of the client's REST operations: create the request,
// let the caller add query and body, apply the context settings where the
// operation reads them, send with the caller's context, and accept only the
// listed statuses. Every error leaves through the WithStack hook.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "driver/v1/connection.h"
#include "driver/v1/errors.h"

namespace corvanesync::driver {

struct restCall {
  std::string_view method;
  std::string_view path;
  std::initializer_list<int> accepted;
  // Turn the context's settings into query and headers before sending.
  bool contextSettings = false;
  // Adds query parameters and the body.
  std::function<Status(Request&)> prepare{};
  // Receives what the context's settings asked for, when applied.
  struct contextSettings* settings = nullptr;
};

Result<std::shared_ptr<Response>> sendREST(Connection& conn, const Context& ctx, const restCall& call);

// sendREST, then decode the whole reply into `out`.
template <class T>
Status sendAndDecode(Connection& conn, const Context& ctx, const restCall& call, T& out) {
  auto resp = CS_TRY(sendREST(conn, ctx, call), WithStack);
  CS_CHECK(resp->ParseBody("", out), WithStack);
  return Ok();
}

}  // namespace corvanesync::driver
