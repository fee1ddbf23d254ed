// Who may do what: the rights the simulated coordinators check. A
// superuser token may do everything; a user needs "rw" on "_system" to
// administer databases, users and the server, and any grant other than
// "none" to use a database. In read-only mode only a superuser may change
// databases and users (403, errorNum 1004 for anyone else): the target of
// a synchronization is read-only while the synchronization, with the
// cluster's JWT secret, writes into it.
#pragma once

#include <optional>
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

// The refusal of a change to databases or users, when the server is in
// read-only mode and the caller no superuser.
inline std::optional<ApiError> RefusedWhileReadOnly(const State& state, const Context& ctx) {
  if (!state.admin.ReadOnly() || RequestPrincipal(ctx).superuser) return std::nullopt;
  return ApiError{403, kErrReadOnly, "server is in read-only mode"};
}

}  // namespace corvanesync::fakecluster
