/*
 * Builds the driver's errors and classifies them again later. A reply envelope is turned into a
 * `CorvaneError`, and `AsError` packs a copy of it as the payload of a general `Error`, which
 * callers may wrap further. The predicates go the other way: they hand a test to `checkCause`,
 * which looks at the payload's dynamic type at each step, so classification does not depend on
 * message text.
 */
#include "driver/v2/shared/errors.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace corvanesync::shared {

namespace {

// Null when the payload is missing, of another type or not flagged as an error. The result points
// into the error's payload, so use it only while that error is alive.
const CorvaneError* Flagged(const corvanesync::Error& e) {
  const auto* c = dynamic_cast<const CorvaneError*>(e.Payload());
  return c != nullptr && c->HasError ? c : nullptr;
}

bool Contains(std::initializer_list<int64_t> list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Follows only the one-step cause link, so an error list is never entered.
bool checkCause(corvanesync::Error err, const std::function<bool(const corvanesync::Error&)>& test) {
  while (err) {
    if (test(err)) return true;
    corvanesync::Error cause = err.CauseLink();
    // An error that names itself as its cause would otherwise keep the loop running forever.
    if (!cause || cause.Is(err)) return false;
    err = std::move(cause);
  }
  return false;
}

std::string CorvaneError::Error() const {
  if (!ErrorMessage.empty()) return ErrorMessage;
  return fmt::format("CorvaneError: Code {}, ErrorNum {}", Code, ErrorNum);
}

corvanesync::Error AsError(const CorvaneError& e, errors::Location where) {
  // The payload is a fresh copy, so the returned error stays valid after `e` is gone.
  return errors::WithPayload(e.Error(), std::make_shared<CorvaneError>(e), where);
}

corvanesync::Error InvalidArgument(std::string message, errors::Location where) {
  auto payload = std::make_shared<InvalidArgumentError>();
  // Copied first because the next statement moves `message` away; the payload and the error text
  // each need their own.
  payload->Message = message;
  return errors::WithPayload(std::move(message), std::move(payload), where);
}

corvanesync::Error NoMoreDocuments(errors::Location where) {
  return errors::WithPayload("no more documents", std::make_shared<NoMoreDocumentsError>(), where);
}

bool IsCorvaneError(const corvanesync::Error& err) {
  return checkCause(err, [](const corvanesync::Error& e) { return Flagged(e) != nullptr; });
}

bool IsCorvaneErrorWithCode(const corvanesync::Error& err, int64_t code) {
  return checkCause(err, [code](const corvanesync::Error& e) {
    const CorvaneError* c = Flagged(e);
    return c != nullptr && c->Code == code;
  });
}

bool IsCorvaneErrorWithErrorNum(const corvanesync::Error& err, std::initializer_list<int64_t> numbers) {
  // Capturing the list copies only a view of its elements. That is enough because the walk
  // finishes before the caller's braced list goes out of scope.
  return checkCause(err, [numbers](const corvanesync::Error& e) {
    const CorvaneError* c = Flagged(e);
    return c != nullptr && Contains(numbers, c->ErrorNum);
  });
}

bool IsInvalidRequest(const corvanesync::Error& err) { return IsCorvaneErrorWithCode(err, 400); }

bool IsNotFound(const corvanesync::Error& err) {
  return IsCorvaneErrorWithCode(err, 404) ||
         IsCorvaneErrorWithErrorNum(err, {ErrCorvaneDocumentNotFound, ErrCorvaneDataSourceNotFound});
}

bool IsConflict(const corvanesync::Error& err) {
  return IsCorvaneErrorWithCode(err, 409) || IsCorvaneErrorWithErrorNum(err, {ErrUserDuplicate});
}

bool IsPreconditionFailed(const corvanesync::Error& err) {
  return IsCorvaneErrorWithCode(err, 412) ||
         IsCorvaneErrorWithErrorNum(err, {ErrCorvaneConflict, ErrCorvaneUniqueConstraintViolated});
}

bool IsNoLeader(const corvanesync::Error& err) {
  // Two separate walks joined by "and": 503 with 1495 fails the second, 200 with 1496 fails the
  // first.
  return IsCorvaneErrorWithCode(err, 503) && IsCorvaneErrorWithErrorNum(err, {ErrClusterNotLeader});
}

bool IsExternalStorageError(const corvanesync::Error& err) {
  return IsCorvaneErrorWithErrorNum(
      err, {ErrCorvaneCorruptedDatafile, ErrCorvaneIllegalParameterFile, ErrCorvaneCorruptedCollection,
            ErrCorvaneFileSystemFull, ErrCorvaneDataDirLocked});
}

bool IsNoMoreDocuments(const corvanesync::Error& err) {
  return checkCause(err, [](const corvanesync::Error& e) {
    return dynamic_cast<const NoMoreDocumentsError*>(e.Payload()) != nullptr;
  });
}

Status ResponseStruct::ExpectCode(std::initializer_list<int64_t> codes) const {
  // A reply without a true error flag passes whatever its code: {"code":500} is accepted even when
  // only 200 is expected.
  if (!Error.value_or(false) || !Code.has_value()) return Ok();
  if (Contains(codes, *Code)) return Ok();
  return Fail(AsError(AsCorvaneError()));
}

CorvaneError ResponseStruct::AsCorvaneError() const {
  CorvaneError e;
  e.HasError = Error.value_or(false);
  e.Code = Code.value_or(0);
  e.ErrorNum = ErrorNum.value_or(0);
  e.ErrorMessage = ErrorMessage.value_or("");
  return e;
}

CorvaneError ResponseStruct::AsCorvaneErrorWithCode(int64_t code) {
  // The number and message stay as the reply gave them. For example,
  // {"error":false,"code":200,"errorNum":7} with code 404 yields a flagged error with code 404 and
  // number 7.
  Code = code;
  Error = true;
  return AsCorvaneError();
}

std::string ResponseStruct::String() const {
  if (!Error.value_or(false)) return {};
  std::string s = "Response error";
  if (Code) s = fmt::format("{} (Code: {})", s, *Code);
  if (ErrorNum) s = fmt::format("{} (ErrorNum: {})", s, *ErrorNum);
  // Tests presence, not content, so a present but empty message still adds the colon;
  // `CorvaneError::Error` instead treats an empty message as none.
  if (ErrorMessage) s = fmt::format("{}: {}", s, *ErrorMessage);
  return s;
}

CorvaneError AsCorvaneErrorWithCode(ResponseStruct* envelope, int64_t code) {
  ResponseStruct fresh;
  // Without an envelope the overwrite lands in the local `fresh`; the result is returned by value,
  // so it does not refer to it.
  return (envelope != nullptr ? envelope : &fresh)->AsCorvaneErrorWithCode(code);
}

}  // namespace corvanesync::shared
