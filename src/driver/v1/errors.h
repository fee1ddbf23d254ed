// Errors of the version-1 driver.
//
// The server's error reply, `CorvaneError`, travels as the payload of an
// `Error`; the driver's own kinds (`InvalidArgumentError`,
// `NoMoreDocumentsError`) are payloads as well, so predicates recognise them
// by kind after `Cause`. A `ResponseError` marks a failure met after the
// request was sent; it is a transparent wrapper (kind kResponse) whose inner
// error the common classification sees through.
//
// Every error leaves the driver through the `WithStack` hook and every
// predicate looks through the `Cause` hook. Both default to the identity;
// the cluster access replaces them once at start-up, before any driver call,
// with the stack-recording wrapper and `errors::Cause`.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "driver/v2/shared/error_numbers.h"
#include "json/record.h"

namespace corvanesync::driver {

// The server's error reply, also embedded in many reply records.
struct CorvaneError {
  bool HasError = false;
  int64_t Code = 0;
  int64_t ErrorNum = 0;
  std::string ErrorMessage{};

  // ErrorMessage when set, else "CorvaneError: Code <code>, ErrorNum <num>".
  std::string Error() const;
  bool Timeout() const { return HasError && (Code == 408 || Code == 504); }
  bool Temporary() const { return HasError && Code == 503; }

  // This record as an error value (no stack hook applied).
  corvanesync::Error AsError() const;

  bool operator==(const CorvaneError&) const = default;
};
CS_RECORD(CorvaneError, CS_FIELD(HasError, "error"), CS_FIELD(Code, "code"), CS_FIELD(ErrorNum, "errorNum"),
          CS_FIELD(ErrorMessage, "errorMessage"))

// A CorvaneError flagged as error with the given values, as an error.
Error newCorvaneError(int64_t code, int64_t error_num, std::string message);

// Error payloads; `errors::As` and the predicates find them.
class CorvaneErrorPayload final : public ErrorPayload {
 public:
  explicit CorvaneErrorPayload(CorvaneError value, std::string body = {})
      : value_(std::move(value)), body_(std::move(body)) {}
  const CorvaneError& value() const { return value_; }
  // The body of the refused answer, kept by the operations whose answer is
  // no JSON record (Metrics) so that a caller can show what was said; else
  // empty.
  const std::string& body() const { return body_; }
  std::optional<bool> Timeout() const override { return value_.Timeout(); }
  std::optional<bool> Temporary() const override { return value_.Temporary(); }

 private:
  CorvaneError value_;
  std::string body_;
};

class InvalidArgumentErrorPayload final : public ErrorPayload {};
class NoMoreDocumentsErrorPayload final : public ErrorPayload {};

// A bad argument; the text is the message itself.
Error InvalidArgumentError(std::string message);
// "no more documents": a cursor has no further document.
Error NoMoreDocumentsError();
// Marks `err` as met after the request had been sent; the text is err's.
Error ResponseError(Error err);

// The CorvaneError of `err` when Cause(err) is one, else null.
const CorvaneError* AsCorvaneError(const Error& err);
bool IsResponseError(const Error& err);

// Results of operations on many documents.
class ErrorSlice {
 public:
  ErrorSlice() = default;
  explicit ErrorSlice(std::vector<corvanesync::Error> errors) : errors_(std::move(errors)) {}
  // The first element that is an error, or no error.
  corvanesync::Error FirstNonNil() const;
  std::vector<corvanesync::Error>& errors() { return errors_; }
  const std::vector<corvanesync::Error>& errors() const { return errors_; }

 private:
  std::vector<corvanesync::Error> errors_;
};

// Error numbers the driver knows.
using namespace ::corvanesync::shared::errnum;

// The replaceable hooks. Set once at start-up, before concurrent use. The
// stack hook is given the place that passed the error up, so that
// errors::WithStack itself can serve as the stack-recording wrapper.
using StackHook = Error (*)(Error, errors::Location);
using CauseHook = Error (*)(Error);
// Null restores a hook's default, the identity.
void SetErrorHooks(StackHook with_stack, CauseHook cause);
// Applied to every error a driver operation returns, at the place it is
// returned: `CS_TRY(expr, WithStack)` and `CS_CHECK(expr, WithStack)`.
Error WithStack(Error err, errors::Location where = errors::Location::current());
// For values that become errors (errors::Newf...): preferred over the
// common errors::WithStack that argument-dependent lookup also finds.
template <class E>
requires(!std::same_as<std::remove_cvref_t<E>, Error> && std::convertible_to<E, Error>) Error
    WithStack(E&& err, errors::Location where = errors::Location::current()) {
  return WithStack(Error(std::forward<E>(err)), where);
}
// Applied by every predicate before it looks at an error.
Error Cause(Error err);

// Predicates; each looks at Cause(err).
bool IsCorvaneError(const Error& err);
bool IsCorvaneErrorWithCode(const Error& err, int64_t code);
bool IsCorvaneErrorWithErrorNum(const Error& err, std::span<const int64_t> nums);
inline bool IsCorvaneErrorWithErrorNum(const Error& err, std::initializer_list<int64_t> nums) {
  return IsCorvaneErrorWithErrorNum(err, std::span<const int64_t>(nums.begin(), nums.size()));
}
bool IsInvalidRequest(const Error& err);
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);
bool IsPreconditionFailed(const Error& err);
bool IsNoLeader(const Error& err);
bool IsExternalStorageError(const Error& err);
bool IsNoMoreDocuments(const Error& err);
bool IsInvalidArgument(const Error& err);
// True when err was caused by the cancellation of a context (not by its
// deadline), looking through response, URL, network and system-call errors.
bool IsCanceled(const Error& err);

// Walks err, its Cause and the inner errors of the transparent wrapper kinds
// (response, URL, network operation, system call) until `test` holds.
bool isCausedBy(const Error& err, const std::function<bool(const Error&)>& test);

}  // namespace corvanesync::driver
