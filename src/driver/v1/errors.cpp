/*
 * Builds the driver's errors as payloads inside an Error and recognises them again later. The
 * predicates first pass the error through Cause and then look at what comes out, so their answers
 * depend on the installed cause hook. Both hooks are process-wide and start as the identity, under
 * which a record inside a text wrapper is not found. isCausedBy goes further and follows the inner
 * errors of some wrapper kinds as well.
 */
#include "driver/v1/errors.h"

#include <algorithm>
#include <atomic>

namespace corvanesync::driver {
namespace {

Error Identity(Error err) { return err; }
Error IdentityAt(Error err, errors::Location) { return err; }

// Constant-initialised and never null, so an error raised before SetErrorHooks has run, even
// during static initialisation, finds a hook to call.
std::atomic<StackHook> with_stack_hook{&IdentityAt};
std::atomic<CauseHook> cause_hook{&Identity};

// Looks at the CorvaneError inside err, if any: the code test first, the
// error-number test only when the code does not match.
bool MatchCodeOrNum(const Error& err, std::optional<int64_t> code, std::initializer_list<int64_t> nums) {
  // HasError is not looked at. Code 200 with number 1203 thus counts as not found through the
  // number; when no code is given, only the numbers decide.
  const CorvaneError* ce = AsCorvaneError(err);
  if (!ce) return false;
  if (code && ce->Code == *code) return true;
  return std::ranges::find(nums, ce->ErrorNum) != nums.end();
}

}  // namespace

std::string CorvaneError::Error() const {
  if (!ErrorMessage.empty()) return ErrorMessage;
  return fmt::format("CorvaneError: Code {}, ErrorNum {}", Code, ErrorNum);
}

// Inside the class the plain name Error means the text method, so the return type has to be
// qualified.
corvanesync::Error CorvaneError::AsError() const {
  return errors::WithPayload(Error(), std::make_shared<CorvaneErrorPayload>(*this));
}

Error newCorvaneError(int64_t code, int64_t error_num, std::string message) {
  return CorvaneError{.HasError = true, .Code = code, .ErrorNum = error_num, .ErrorMessage = std::move(message)}
      .AsError();
}

Error InvalidArgumentError(std::string message) {
  return errors::WithPayload(std::move(message), std::make_shared<InvalidArgumentErrorPayload>());
}

Error NoMoreDocumentsError() {
  return errors::WithPayload("no more documents", std::make_shared<NoMoreDocumentsErrorPayload>());
}

Error ResponseError(Error err) {
  // Taken before err is moved into the call below, as the arguments of a call are evaluated in no
  // fixed order.
  std::string text = err.Message();
  return errors::Transparent(ErrorKind::kResponse, std::move(text), std::move(err));
}

const CorvaneError* AsCorvaneError(const Error& err) {
  Error c = Cause(err);
  if (!c) return nullptr;
  // The payload lives in the node, which outlives this call as long as err
  // does: Cause only ever returns err itself or an error err links to.
  const auto* p = dynamic_cast<const CorvaneErrorPayload*>(c.Payload());
  return p ? &p->value() : nullptr;
}

bool IsResponseError(const Error& err) { return err && err.Kind() == ErrorKind::kResponse; }

Error ErrorSlice::FirstNonNil() const {
  for (const auto& e : errors_) {
    if (e) return e;
  }
  return {};
}

void SetErrorHooks(StackHook with_stack, CauseHook cause) {
  with_stack_hook.store(with_stack ? with_stack : &IdentityAt);
  cause_hook.store(cause ? cause : &Identity);
}

Error WithStack(Error err, errors::Location where) {
  // A relaxed load is enough: the hooks are set before concurrent use, and a function pointer
  // leads to no other data that would have to be published with it.
  return with_stack_hook.load(std::memory_order_relaxed)(std::move(err), where);
}
Error Cause(Error err) { return cause_hook.load(std::memory_order_relaxed)(std::move(err)); }

bool IsCorvaneError(const Error& err) {
  const CorvaneError* ce = AsCorvaneError(err);
  return ce && ce->HasError;
}

bool IsCorvaneErrorWithCode(const Error& err, int64_t code) {
  const CorvaneError* ce = AsCorvaneError(err);
  return ce && ce->Code == code;
}

bool IsCorvaneErrorWithErrorNum(const Error& err, std::span<const int64_t> nums) {
  const CorvaneError* ce = AsCorvaneError(err);
  return ce && std::ranges::find(nums, ce->ErrorNum) != nums.end();
}

bool IsInvalidRequest(const Error& err) { return IsCorvaneErrorWithCode(err, 400); }
bool IsNotFound(const Error& err) {
  return MatchCodeOrNum(err, 404, {ErrCorvaneDocumentNotFound, ErrCorvaneDataSourceNotFound});
}
bool IsConflict(const Error& err) { return MatchCodeOrNum(err, 409, {ErrUserDuplicate}); }
// Can hold together with IsConflict: a unique constraint violation sent with code 409 matches here
// by its number and there by its code.
bool IsPreconditionFailed(const Error& err) {
  return MatchCodeOrNum(err, 412, {ErrCorvaneConflict, ErrCorvaneUniqueConstraintViolated});
}
bool IsNoLeader(const Error& err) {
  const CorvaneError* ce = AsCorvaneError(err);
  return ce && ce->Code == 503 && ce->ErrorNum == ErrClusterNotLeader;
}
bool IsExternalStorageError(const Error& err) {
  return MatchCodeOrNum(err, std::nullopt,
                        {ErrCorvaneCorruptedDatafile, ErrCorvaneIllegalParameterFile, ErrCorvaneCorruptedCollection,
                         ErrCorvaneFileSystemFull, ErrCorvaneDataDirLocked});
}
bool IsNoMoreDocuments(const Error& err) {
  Error c = Cause(err);
  return c && dynamic_cast<const NoMoreDocumentsErrorPayload*>(c.Payload()) != nullptr;
}
bool IsInvalidArgument(const Error& err) {
  Error c = Cause(err);
  return c && dynamic_cast<const InvalidArgumentErrorPayload*>(c.Payload()) != nullptr;
}

bool isCausedBy(const Error& err, const std::function<bool(const Error&)>& test) {
  if (test(err)) return true;
  Error current = Cause(err);
  while (true) {
    // The test runs before the check for an empty error, so `test` must cope with one. Under the
    // identity hook the first round repeats the test on err itself.
    if (test(current)) return true;
    if (!current) return false;
    switch (current.Kind()) {
      case ErrorKind::kResponse:
      case ErrorKind::kUrl:
      case ErrorKind::kNetOp:
      case ErrorKind::kSyscall:
        current = current.Inner();
        break;
      // Any other kind, such as a text wrapper, ends the walk even if a match lies deeper.
      default:
        return false;
    }
  }
}

bool IsCanceled(const Error& err) {
  return isCausedBy(err, [](const Error& e) { return e && e.Is(errors::ContextCanceled()); });
}

}  // namespace corvanesync::driver
