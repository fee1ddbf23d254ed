// The version-2 driver's errors: the database's error answer
// (`CorvaneError`), the predicates that classify an error along its chain of
// causes, the reply envelope (`ResponseStruct`) that every reply record
// embeds, and the two plain error kinds (`InvalidArgumentError`,
// `NoMoreDocumentsError`). Separate from the version-1 driver's error type;
// the two never mix. No state, no input or output; every function is safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "driver/v2/shared/error_numbers.h"
#include "json/record.h"

namespace corvanesync::shared {

// The database's error answer. Inside an `Error` it travels as a copy (the
// payload of a leaf made by `AsError`); every predicate ignores a record
// whose `HasError` is false.
struct CorvaneError final : ErrorPayload {
  bool HasError = false;
  int64_t Code = 0;
  int64_t ErrorNum = 0;
  std::string ErrorMessage;

  // The message, or "CorvaneError: Code <code>, ErrorNum <num>" without one.
  std::string Error() const;
  std::optional<bool> Timeout() const override { return HasError && (Code == 408 || Code == 504); }
  std::optional<bool> Temporary() const override { return HasError && Code == 503; }
};
CS_RECORD(CorvaneError, CS_FIELD(HasError, "error"), CS_FIELD(Code, "code"), CS_FIELD(ErrorNum, "errorNum"),
          CS_FIELD(ErrorMessage, "errorMessage"))

// An error carrying a copy of `e`, with its text and the caller's location.
corvanesync::Error AsError(const CorvaneError& e, errors::Location where = errors::Location::current());

// A caller's argument refused before any request; the text is the message.
struct InvalidArgumentError final : ErrorPayload {
  std::string Message;
};
corvanesync::Error InvalidArgument(std::string message, errors::Location where = errors::Location::current());

// A streamed reply array or cursor is exhausted: "no more documents".
struct NoMoreDocumentsError final : ErrorPayload {};
corvanesync::Error NoMoreDocuments(errors::Location where = errors::Location::current());

// Error numbers of the database that the driver names.
using namespace errnum;

// The cause walk every predicate uses: true when `test` accepts the error
// or one of its causes, followed one cause link at a time, outermost first;
// a cause equal to its error ends the walk.
bool checkCause(corvanesync::Error err, const std::function<bool(const corvanesync::Error&)>& test);

// Predicates: true when the error or one of its causes (followed one cause
// link at a time, outermost first; a cause equal to its error ends the
// walk) passes the test. No error gives false.
bool IsCorvaneError(const corvanesync::Error& err);
bool IsCorvaneErrorWithCode(const corvanesync::Error& err, int64_t code);
bool IsCorvaneErrorWithErrorNum(const corvanesync::Error& err, std::initializer_list<int64_t> numbers);
bool IsInvalidRequest(const corvanesync::Error& err);  // code 400
// The code along the whole chain first; the numbers only when no error of
// the chain has the code.
bool IsNotFound(const corvanesync::Error& err);            // 404, else 1202/1203
bool IsConflict(const corvanesync::Error& err);            // 409, else 1702
bool IsPreconditionFailed(const corvanesync::Error& err);  // 412, else 1200/1210
// Code 503 and number 1496, each sought along the chain on its own.
bool IsNoLeader(const corvanesync::Error& err);
bool IsExternalStorageError(const corvanesync::Error& err);  // 1100, 1101, 1102, 1104, 1107
bool IsNoMoreDocuments(const corvanesync::Error& err);

// The four error keys the database puts at the top level of a JSON answer;
// every reply record embeds it. Absent fields stay out of JSON output.
struct ResponseStruct {
  std::optional<bool> Error;
  std::optional<int64_t> Code;
  std::optional<std::string> ErrorMessage;
  std::optional<int64_t> ErrorNum;

  // No error unless the reply says error true and has a code; then none
  // when that code (the body's, not the HTTP status) is one of `codes`,
  // else the answer as a CorvaneError.
  Status ExpectCode(std::initializer_list<int64_t> codes) const;
  // The four fields, an absent one as false, 0 or "".
  CorvaneError AsCorvaneError() const;
  // Overwrites this envelope's code and error flag (the HTTP status of a
  // reply the caller does not accept), then `AsCorvaneError`.
  CorvaneError AsCorvaneErrorWithCode(int64_t code);
  // "" unless error is true; else "Response error", then " (Code: c)",
  // " (ErrorNum: n)" and ": message" for the fields present.
  std::string String() const;
};
CS_RECORD(ResponseStruct, CS_FIELD(Error, "error", omitempty), CS_FIELD(Code, "code", omitempty),
          CS_FIELD(ErrorMessage, "errorMessage", omitempty), CS_FIELD(ErrorNum, "errorNum", omitempty))

// `AsCorvaneErrorWithCode` of an envelope that may be absent (a fresh,
// empty one then).
CorvaneError AsCorvaneErrorWithCode(ResponseStruct* envelope, int64_t code);

// The reply record that is the envelope alone.
struct Response : ResponseStruct {
  bool GetError() const { return Error.value_or(false); }
  int64_t GetCode() const { return Code.value_or(0); }
  std::string GetErrorMessage() const { return ErrorMessage.value_or(""); }
  int64_t GetErrorNum() const { return ErrorNum.value_or(0); }
};
CS_RECORD(Response, CS_BASE(ResponseStruct))

}  // namespace corvanesync::shared
