// Classification of the local cluster's errors, whatever driver made them
// and however often they were wrapped on the way up: one set of predicates
// that every retry loop, agency write, restorer and monitor decides by, and
// `DescribeError`, which puts a short description in front of low-level
// failures before they are logged or returned.
//
// Each predicate is true when either search matches:
// - version 1: the innermost cause (errors::Cause) is a version-1
//   CorvaneError passing the test; the code and number tests do not look at
//   its error flag (only `IsCorvaneError` does);
// - version 2: the error or one of its causes, one link at a time, is a
//   version-2 CorvaneError with its error flag set passing the test.
// So a version-1 error counts only at the root of the chain, a version-2
// error at any depth. No error gives false. All functions are pure and safe
// from any thread.
#pragma once

#include <cstdint>

#include "base/errors/error.h"

namespace corvanesync::access {

// Version-1 CorvaneErrors with the error flag set, no number and no
// message: code 404 and code 412. The cluster helpers return them wrapped
// with a message so that `IsNotFound` / `IsPreconditionFailed` see them.
const Error& NotFoundError();
const Error& PreconditionFailedError();

bool IsCorvaneError(const Error& err);
bool IsCorvaneErrorWithCode(const Error& err, int64_t code);
bool IsDataSourceNotFound(const Error& err);  // number 1203 or 1228
bool IsDatabaseNotFound(const Error& err);    // number 1228
bool IsNotFound(const Error& err);            // code 404, or number 1202 or 1203
bool IsServiceUnavailable(const Error& err);  // code 503
bool IsPreconditionFailed(const Error& err);  // code 412, or number 1200 or 1210
bool IsRequestTimeout(const Error& err);      // code 408
bool IsConflict(const Error& err);            // code 409, or number 1702
bool IsInvalidRequest(const Error& err);      // code 400
// Either driver's "no more documents".
bool IsNoMoreDocuments(const Error& err);
bool IsExternalStorageError(const Error& err);  // number 1100, 1101, 1102, 1104 or 1107

// The error with a description in front, the first that applies:
// "Cluster unavailable (503)", "Request timeout (408)", "Cluster
// unavailable (EOF)", "Cluster unavailable (conn refused)", "Cluster
// unavailable (conn reset)", "Request context canceled", "Request timeout
// (ctx expired)"; then wrapped with "Temporary" when the innermost cause is
// temporary and with "Timeout" when it is a timeout. The cause stays
// reachable, so every predicate answers as before. No error gives none.
Error DescribeError(Error err);

// Makes the version-1 driver record a call stack on every error it returns
// and look through wrappers made anywhere in the system. Idempotent; done
// at start-up of this package and again before the first client is built.
void InstallDriverErrorHooks();

}  // namespace corvanesync::access
