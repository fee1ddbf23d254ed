// Who may do what: the rights the simulated coordinators check. A
// superuser token may do everything; a user needs "rw" on "_system" to
// administer databases, users and the server, and any grant other than
// "none" to use a database. In read-only mode only a superuser may change
// anything: anyone else's write of documents, indexes, collection
// properties or users is refused with 403, errorNum 1004, and the creation
// or removal of a database or collection, a named graph's included, with
// 403, errorNum 11. The target
// of a synchronization is read-only while the synchronization, with the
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

// What a write changes: data (documents, indexes, properties, users), or
// which databases and collections there are.
enum class WriteKind { kData, kSchema };

// The refusal of a change when the server is in read-only mode and the
// caller no superuser.
inline std::optional<ApiError> RefusedWhileReadOnly(const State& state, const Context& ctx,
                                                    WriteKind kind = WriteKind::kData) {
  if (!state.admin.ReadOnly() || RequestPrincipal(ctx).superuser) return std::nullopt;
  if (kind == WriteKind::kSchema) return ApiError{403, kErrForbidden, "forbidden in read-only mode"};
  return ApiError{403, kErrReadOnly, "server is in read-only mode"};
}

}  // namespace corvanesync::fakecluster
