/*
 * Compile-time values for the errorNum field of an error answer, which is separate from its code
 * field. The predicates in errors.cpp match against some of them, and errors.h brings the
 * namespace into `shared` so they can be used there unqualified.
 */
#pragma once

// The database's error numbers that the drivers name. Both drivers and the
// cluster layer decide on these, so they are kept in one place.

#include <cstdint>

namespace corvanesync::shared::errnum {

inline constexpr int64_t ErrNotImplemented = 9;
inline constexpr int64_t ErrForbidden = 11;
inline constexpr int64_t ErrDisabled = 36;
inline constexpr int64_t ErrHttpForbidden = 403;
inline constexpr int64_t ErrHttpNotFound = 404;
inline constexpr int64_t ErrHttpInternal = 501;
inline constexpr int64_t ErrCorvaneReadOnly = 1004;
inline constexpr int64_t ErrCorvaneCorruptedDatafile = 1100;
inline constexpr int64_t ErrCorvaneIllegalParameterFile = 1101;
inline constexpr int64_t ErrCorvaneCorruptedCollection = 1102;
inline constexpr int64_t ErrCorvaneFileSystemFull = 1104;
inline constexpr int64_t ErrCorvaneDataDirLocked = 1107;
// Despite the name, `IsPreconditionFailed` matches this number and `IsConflict` does not; an
// answer with code 409 and number 1200 satisfies both.
inline constexpr int64_t ErrCorvaneConflict = 1200;
inline constexpr int64_t ErrCorvaneDocumentNotFound = 1202;
inline constexpr int64_t ErrCorvaneDataSourceNotFound = 1203;
inline constexpr int64_t ErrCorvaneIllegalName = 1208;
inline constexpr int64_t ErrCorvaneUniqueConstraintViolated = 1210;
inline constexpr int64_t ErrCorvaneDatabaseNotFound = 1228;
inline constexpr int64_t ErrCorvaneDatabaseNameInvalid = 1229;
inline constexpr int64_t ErrClusterReplicationWriteConcernNotFulfilled = 1429;
inline constexpr int64_t ErrClusterLeadershipChallengeOngoing = 1495;
// `IsNoLeader` also requires code 503, so this number alone is not enough.
inline constexpr int64_t ErrClusterNotLeader = 1496;
inline constexpr int64_t ErrUserDuplicate = 1702;

}  // namespace corvanesync::shared::errnum
