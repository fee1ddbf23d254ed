/*
 * Builds the errors of the sync REST API and classifies them. Status and redirect errors carry a
 * typed payload beside their text; the predicates take the innermost cause with errors::Cause and
 * test what they find there, so added messages do not change the answer. ResponseError turns a
 * status code and a body into such an error and marks client errors for retry loops.
 */
#include "syncapi/errors.h"

#include <fmt/format.h>

#include "base/retry/retry.h"
#include "json/codec.h"

namespace corvanesync::syncapi {

namespace {

const StatusError* InnermostStatus(const Error& err) {
  // Another kind of payload, or no error at all, gives null, which callers read as "not a status
  // error".
  return dynamic_cast<const StatusError*>(errors::Cause(err).Payload());
}

}  // namespace

std::string StatusError::Text() const { return message_.empty() ? fmt::format("Status {}", StatusCode) : message_; }

Error NewStatusError(int code, std::string message) {
  auto payload = std::make_shared<const StatusError>(code, std::move(message));
  // Taken before `payload` is moved, since the evaluation order of arguments within one call is
  // not fixed.
  std::string text = payload->Text();
  return errors::WithPayload(std::move(text), std::move(payload));
}

// The local static is built once, on first use and thread-safe, so callers may keep the reference.
#define CS_STATUS_VALUE(Name, code, message)                \
  const Error& Name() {                                     \
    static const Error err = NewStatusError(code, message); \
    return err;                                             \
  }
CS_STATUS_VALUE(BadRequestError, 400, "bad request")
CS_STATUS_VALUE(UnauthorizedError, 401, "unauthorized")
CS_STATUS_VALUE(NotFoundError, 404, "not found")
CS_STATUS_VALUE(RequestTimeoutError, 408, "request timeout")
CS_STATUS_VALUE(PreconditionFailedError, 412, "precondition failed")
CS_STATUS_VALUE(InternalServerError, 500, "internal server error")
CS_STATUS_VALUE(ServiceUnavailableError, 503, "service unavailable")
#undef CS_STATUS_VALUE

Error NewRedirectToError(std::string location) {
  std::string text = "redirect to " + location;
  return errors::WithPayload(std::move(text), std::make_shared<const RedirectToError>(std::move(location)));
}

bool IsStatusError(const Error& err, int* code) {
  const StatusError* s = InnermostStatus(err);
  if (code != nullptr) *code = s != nullptr ? s->StatusCode : 0;
  return s != nullptr;
}

bool IsStatusErrorWithCode(const Error& err, int code, std::optional<std::string_view> message) {
  const StatusError* s = InnermostStatus(err);
  // Compares the stored message, not Text(): an error made from 502 and "" matches "", not "Status
  // 502".
  return s != nullptr && s->StatusCode == code && (!message || s->Message() == *message);
}

bool IsBadRequest(const Error& err) { return IsStatusErrorWithCode(err, 400); }
bool IsUnauthorized(const Error& err) { return IsStatusErrorWithCode(err, 401); }
bool IsNotFound(const Error& err) { return IsStatusErrorWithCode(err, 404); }
bool IsRequestTimeout(const Error& err) { return IsStatusErrorWithCode(err, 408); }
bool IsPreconditionFailed(const Error& err) { return IsStatusErrorWithCode(err, 412); }
bool IsServiceUnavailable(const Error& err) { return IsStatusErrorWithCode(err, 503); }

bool IsCanceled(const Error& err) { return err && errors::Cause(err).Is(errors::ContextCanceled()); }

bool IsRedirectTo(const Error& err, std::string* location) {
  const auto* r = dynamic_cast<const RedirectToError*>(errors::Cause(err).Payload());
  if (r != nullptr && location != nullptr) *location = r->Location;
  return r != nullptr;
}

Error ResponseError(int statusCode, std::string_view body) {
  ErrorResponse decoded;
  std::string message;
  // A body that does not decode is no failure of its own: the message stays empty and the text
  // becomes, say, "Status 500".
  if (!body.empty() && json::Unmarshal(body, decoded)) message = std::move(decoded.Error);
  Error err = NewStatusError(statusCode, std::move(message));
  if (statusCode >= 400 && statusCode <= 499) return retry::Permanent(std::move(err));
  return err;
}

}  // namespace corvanesync::syncapi
