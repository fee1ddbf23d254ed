// Who may do what: the rights the simulated coordinators check. A
// superuser token may do everything; a user needs "rw" on "_system" to
// administer databases, users and the server, and any grant other than
// "none" to use a database.
#pragma once

#include <string_view>

#include "fakecluster/endpoint.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {

inline bool IsAdmin(const State& state, const Context& ctx) {
  const Principal& p = RequestPrincipal(ctx);
  return p.superuser || state.users.DatabaseGrant(p.user, "_system") == "rw";
}

inline bool CanUse(const State& state, const Context& ctx, std::string_view db) {
  const Principal& p = RequestPrincipal(ctx);
  return p.superuser || state.users.DatabaseGrant(p.user, db) != "none";
}

inline ApiError Forbidden() { return ApiError{403, kErrForbidden, "forbidden"}; }

}  // namespace corvanesync::fakecluster
