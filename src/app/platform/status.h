// Errors of platform calls: the gRPC status a failed call ended with,
// carried as the payload of an error, and the predicates over it.
//
// Pure values; every function is safe from any thread.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace corvanesync::platformapi {

// gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Unavailable", "Cancelled", ...; "Code(<n>)" for a number outside the list.
std::string CodeName(Code code);

class GRPCStatus final : public ErrorPayload {
 public:
  GRPCStatus(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  std::optional<bool> Timeout() const override { return code_ == Code::kDeadlineExceeded; }
  std::optional<bool> Temporary() const override { return code_ == Code::kUnavailable; }

 private:
  Code code_;
  std::string message_;
};

// The error of a call that ended with `code` (no error for kOK), reading
// "rpc error: code = <name> desc = <message>".
Error StatusError(Code code, std::string message);

// Follows the chain of wrapped errors from the outermost: the first error
// that carries a gRPC status, or no error when that status is OK, or when
// the chain ends without one.
Error Cause(const Error& err);

// True when Cause(err) carries the status code CANCELLED.
bool IsCanceled(const Error& err);

// True when Cause(err) carries UNAUTHENTICATED: the platform refused the
// call's token (expired, revoked or unknown).
bool IsUnauthenticated(const Error& err);

}  // namespace corvanesync::platformapi
