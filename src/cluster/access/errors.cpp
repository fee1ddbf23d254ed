/*
 * Tells the cluster's errors apart by the payloads in their cause chain, not by their texts. The
 * code and number predicates build a small test and hand it to one classifier, which tries a
 * version-1 payload at the root and then walks the chain for a version-2 one. DescribeError uses
 * some of those predicates to choose a prefix. The driver hooks go in during static
 * initialization, ahead of the driver calls that depend on them.
 */
#include "cluster/access/errors.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>

#include "driver/v1/errors.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::access {
namespace {

using namespace shared::errnum;

// The start-up hook: installed as soon as the package is part of the
// program, before any driver call.
[[maybe_unused]] const bool hooks_installed = (InstallDriverErrorHooks(), true);

// One predicate's condition: the code or one of the numbers is enough. `numbers` refers to an
// array that lives until the end of the full expression that wrote the braces, so a Test is passed
// down a call and not stored.
struct Test {
  std::optional<int64_t> code;
  std::initializer_list<int64_t> numbers;

  bool Matches(int64_t c, int64_t n) const {
    return (code && c == *code) || std::ranges::find(numbers, n) != numbers.end();
  }
};

const driver::CorvaneError* VersionOneRoot(const Error& err) {
  const Error root = errors::Cause(err);
  if (!root) return nullptr;
  // The payload lives in a node that err keeps alive.
  const auto* p = dynamic_cast<const driver::CorvaneErrorPayload*>(root.Payload());
  return p ? &p->value() : nullptr;
}

bool VersionTwoAnyLink(const Error& err, const Test& test) {
  return shared::checkCause(err, [&](const Error& e) {
    const auto* ce = dynamic_cast<const shared::CorvaneError*>(e.Payload());
    return ce != nullptr && ce->HasError && test.Matches(ce->Code, ce->ErrorNum);
  });
}

bool Classify(const Error& err, const Test& test) {
  if (!err) return false;
  // With {404, {1202, 1203}}, code 500 with number 1202 matches by number, and code 404 with
  // number 0 matches by code. A version-1 root that fails the test does not end the search.
  if (const driver::CorvaneError* v1 = VersionOneRoot(err); v1 && test.Matches(v1->Code, v1->ErrorNum)) return true;
  return VersionTwoAnyLink(err, test);
}

}  // namespace

void InstallDriverErrorHooks() {
  driver::SetErrorHooks([](Error err, errors::Location where) { return errors::WithStack(std::move(err), where); },
                        &errors::Cause);
}

const Error& NotFoundError() {
  // Allocated on first use and not deleted, so the reference stays good even for code that runs
  // during static destruction.
  static const Error* const err = new Error(driver::newCorvaneError(404, 0, ""));
  return *err;
}

const Error& PreconditionFailedError() {
  static const Error* const err = new Error(driver::newCorvaneError(412, 0, ""));
  return *err;
}

bool IsCorvaneError(const Error& err) {
  if (!err) return false;
  if (const driver::CorvaneError* v1 = VersionOneRoot(err); v1 && v1->HasError) return true;
  return shared::IsCorvaneError(err);
}

bool IsCorvaneErrorWithCode(const Error& err, int64_t code) { return Classify(err, {code, {}}); }
bool IsDataSourceNotFound(const Error& err) {
  return Classify(err, {std::nullopt, {ErrCorvaneDataSourceNotFound, ErrCorvaneDatabaseNotFound}});
}
bool IsDatabaseNotFound(const Error& err) { return Classify(err, {std::nullopt, {ErrCorvaneDatabaseNotFound}}); }
bool IsNotFound(const Error& err) {
  return Classify(err, {404, {ErrCorvaneDocumentNotFound, ErrCorvaneDataSourceNotFound}});
}
bool IsServiceUnavailable(const Error& err) { return Classify(err, {503, {}}); }
// Predicates can overlap: a reply with code 409 and number 1200 satisfies this one by number and
// IsConflict by code, so a caller that treats them differently has to mind the order it asks in.
bool IsPreconditionFailed(const Error& err) {
  return Classify(err, {412, {ErrCorvaneConflict, ErrCorvaneUniqueConstraintViolated}});
}
bool IsRequestTimeout(const Error& err) { return Classify(err, {408, {}}); }
bool IsConflict(const Error& err) { return Classify(err, {409, {ErrUserDuplicate}}); }
bool IsInvalidRequest(const Error& err) { return Classify(err, {400, {}}); }
bool IsExternalStorageError(const Error& err) {
  return Classify(err, {std::nullopt,
                        {ErrCorvaneCorruptedDatafile, ErrCorvaneIllegalParameterFile, ErrCorvaneCorruptedCollection,
                         ErrCorvaneFileSystemFull, ErrCorvaneDataDirLocked}});
}

bool IsNoMoreDocuments(const Error& err) {
  if (!err) return false;
  const Error root = errors::Cause(err);
  if (root && dynamic_cast<const driver::NoMoreDocumentsErrorPayload*>(root.Payload()) != nullptr) return true;
  return shared::checkCause(
      err, [](const Error& e) { return dynamic_cast<const shared::NoMoreDocumentsError*>(e.Payload()) != nullptr; });
}

Error DescribeError(Error err) {
  if (!err) return err;
  struct Description {
    bool (*applies)(const Error&);
    const char* text;
  };
  static constexpr Description kDescriptions[] = {
      {&IsServiceUnavailable, "Cluster unavailable (503)"},
      {&IsRequestTimeout, "Request timeout (408)"},
      {&errors::IsEOF, "Cluster unavailable (EOF)"},
      {&errors::IsConnectionRefused, "Cluster unavailable (conn refused)"},
      {&errors::IsConnectionReset, "Cluster unavailable (conn reset)"},
      {&errors::IsContextCanceled, "Request context canceled"},
      {&errors::IsContextDeadlineExpired, "Request timeout (ctx expired)"},
  };
  // Table order decides, and the loop stops at the first hit, so an error gets at most one
  // description.
  for (const Description& d : kDescriptions) {
    if (d.applies(err)) {
      err = errors::WithMessage(std::move(err), d.text);
      break;
    }
  }
  // These wraps go outside the description. A 503 with text M becomes "Cluster unavailable (503):
  // M" and then "Temporary: Cluster unavailable (503): M".
  if (errors::IsTemporary(err)) err = errors::Wrap(std::move(err), "Temporary");
  if (errors::IsTimeout(err)) err = errors::Wrap(std::move(err), "Timeout");
  return err;
}

}  // namespace corvanesync::access
