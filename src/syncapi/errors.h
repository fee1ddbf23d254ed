// The error side of the sync REST API: every answer that is not a success
// becomes a `StatusError` (an HTTP status code with a message), and callers
// decide what an error means with the predicates below, never by its text.
//
// Code that fails with one of the ready-made values wraps it with its own
// message (errors::Wrap: the text becomes "<message>: <value's text>" and
// the value stays the cause), so the predicates still recognise it. Every
// predicate looks at the innermost cause (errors::Cause), through wrapping
// with messages, call stacks and the permanent mark of retry::Permanent.
//
// Errors are immutable values; everything here is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "json/record.h"

namespace corvanesync::syncapi {

// An HTTP status code with a message; the payload of a status error.
class StatusError final : public ErrorPayload {
 public:
  StatusError(int code, std::string message) : StatusCode(code), message_(std::move(message)) {}
  // The message, or "Status <code>" when it is empty.
  std::string Text() const;
  const std::string& Message() const { return message_; }

  int StatusCode = 0;

 private:
  std::string message_;
};

Error NewStatusError(int code, std::string message);

// The ready-made values; each call returns the same error.
const Error& BadRequestError();          // 400 "bad request"
const Error& UnauthorizedError();        // 401 "unauthorized"
const Error& NotFoundError();            // 404 "not found"
const Error& RequestTimeoutError();      // 408 "request timeout"
const Error& PreconditionFailedError();  // 412 "precondition failed"
const Error& InternalServerError();      // 500 "internal server error"
const Error& ServiceUnavailableError();  // 503 "service unavailable"

// Tells the HTTP server to send the caller to `Location` (307).
class RedirectToError final : public ErrorPayload {
 public:
  explicit RedirectToError(std::string location) : Location(std::move(location)) {}
  std::string Location;
};
// An error with the text "redirect to <location>".
Error NewRedirectToError(std::string location);

// The body of every error answer.
struct ErrorResponse {
  std::string Error;
};
CS_RECORD(ErrorResponse, CS_FIELD(Error, "error"))

// True when the innermost cause is a StatusError; `code` receives its code
// (0 otherwise) when given.
bool IsStatusError(const Error& err, int* code = nullptr);
// A StatusError with this code and, when `message` is given, exactly that
// message.
bool IsStatusErrorWithCode(const Error& err, int code, std::optional<std::string_view> message = std::nullopt);
bool IsBadRequest(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsNotFound(const Error& err);
bool IsRequestTimeout(const Error& err);
bool IsPreconditionFailed(const Error& err);
bool IsServiceUnavailable(const Error& err);
// The cancellation error of a context (no error is not).
bool IsCanceled(const Error& err);
// True when the innermost cause is a RedirectToError; `location` receives
// its location when given.
bool IsRedirectTo(const Error& err, std::string* location = nullptr);

// The error of an answer with `statusCode` (not a success) and `body`: a
// StatusError with the "error" text of an ErrorResponse body, or with no
// message when the body is empty or is no ErrorResponse. A 4xx error is
// marked permanent (retry::Permanent) so that retry loops stop at once; its
// text and cause stay the StatusError's.
Error ResponseError(int statusCode, std::string_view body);

}  // namespace corvanesync::syncapi
