/*
 * Turns gRPC statuses into errors and finds them again under layers of wrapping. StatusError
 * attaches the status as a payload, Cause walks the chain to the first such payload, and the
 * predicates compare its code.
 */
#include "app/platform/status.h"

#include <array>
#include <memory>

namespace corvanesync::platformapi {

std::string CodeName(Code code) {
  // Indexed by the numeric code, so the order must follow the enum: 14 gives "Unavailable", 17
  // gives "Code(17)".
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n < 0 || n >= static_cast<int>(kNames.size())) return "Code(" + std::to_string(n) + ")";
  return kNames[static_cast<size_t>(n)];
}

Error StatusError(Code code, std::string message) {
  if (code == Code::kOK) return {};
  // The text is formatted first, because the next line moves the message into the payload.
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(code), message);
  return errors::WithPayload(std::move(text), std::make_shared<GRPCStatus>(code, std::move(message)));
}

Error Cause(const Error& err) {
  for (Error e = err; e; e = e.CauseLink()) {
    if (const auto* status = dynamic_cast<const GRPCStatus*>(e.Payload())) {
      // Returns the link that carries the status, without its outer wrappers. An OK status ends
      // the search too, as no error.
      return status->code() == Code::kOK ? Error() : e;
    }
  }
  return {};
}

namespace {

bool CauseHasCode(const Error& err, Code code) {
  const Error cause = Cause(err);
  const auto* status = cause ? dynamic_cast<const GRPCStatus*>(cause.Payload()) : nullptr;
  return status != nullptr && status->code() == code;
}

}  // namespace

bool IsCanceled(const Error& err) { return CauseHasCode(err, Code::kCancelled); }

bool IsUnauthenticated(const Error& err) { return CauseHasCode(err, Code::kUnauthenticated); }

}  // namespace corvanesync::platformapi
