/*
 * Checks the classification against errors made by both drivers, bare and under layers of
 * wrapping. One table of predicates and matching errors serves two tests: one crosses it with
 * driver, flag and depth, the other feeds the same predicates an error they must reject. Further
 * tests pin where in a chain an error may sit, the package's own error values, the driver hooks,
 * and the exact texts of DescribeError.
 */
#include "cluster/access/errors.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "driver/v1/errors.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::access {
namespace {

enum class Driver { kV1, kV2 };

Error Make(Driver driver, bool flag, int64_t code, int64_t num, std::string message = "boom") {
  if (driver == Driver::kV1) {
    return driver::CorvaneError{.HasError = flag, .Code = code, .ErrorNum = num, .ErrorMessage = message}.AsError();
  }
  shared::CorvaneError e;
  e.HasError = flag;
  e.Code = code;
  e.ErrorNum = num;
  e.ErrorMessage = message;
  return shared::AsError(e);
}

// Alternates the two kinds of wrapper, starting with a message: depth 3 gives message, stack,
// message from the inside out, and depth 0 returns the error bare.
Error WrapTimes(Error err, int depth) {
  for (int i = 0; i < depth; ++i) err = i % 2 == 0 ? errors::Wrap(err, "layer") : errors::WithStack(err);
  return err;
}

struct PredicateCase {
  const char* name;
  bool (*predicate)(const Error&);
  int64_t code;
  int64_t num;
};

// A row exercises one half of its test: rows matching by code carry number 0, and rows matching by
// number carry a code the predicate does not look for, such as 500 with 1202 for IsNotFound.
const PredicateCase kMatching[] = {
    {"NotFound by code", &IsNotFound, 404, 0},
    {"NotFound by 1202", &IsNotFound, 500, 1202},
    {"NotFound by 1203", &IsNotFound, 500, 1203},
    {"DataSourceNotFound by 1203", &IsDataSourceNotFound, 404, 1203},
    {"DataSourceNotFound by 1228", &IsDataSourceNotFound, 404, 1228},
    {"DatabaseNotFound", &IsDatabaseNotFound, 404, 1228},
    {"ServiceUnavailable", &IsServiceUnavailable, 503, 0},
    {"PreconditionFailed by code", &IsPreconditionFailed, 412, 0},
    {"PreconditionFailed by 1200", &IsPreconditionFailed, 409, 1200},
    {"PreconditionFailed by 1210", &IsPreconditionFailed, 409, 1210},
    {"RequestTimeout", &IsRequestTimeout, 408, 0},
    {"Conflict by code", &IsConflict, 409, 0},
    {"Conflict by 1702", &IsConflict, 400, 1702},
    {"InvalidRequest", &IsInvalidRequest, 400, 0},
    {"ExternalStorage 1100", &IsExternalStorageError, 500, 1100},
    {"ExternalStorage 1107", &IsExternalStorageError, 500, 1107},
};

// A version-1 error counts whatever its flag; a version-2 error only with
// its flag set; both at any depth of wrapping.
TEST(Classification, PredicatesOverDriversFlagsAndWrapDepths) {
  // 16 rows, 2 drivers, 2 flags and 3 depths make 192 checks, so the streamed text names the
  // combination that failed.
  for (const PredicateCase& c : kMatching) {
    for (Driver driver : {Driver::kV1, Driver::kV2}) {
      for (bool flag : {true, false}) {
        for (int depth : {0, 1, 3}) {
          const Error err = WrapTimes(Make(driver, flag, c.code, c.num), depth);
          const bool want = driver == Driver::kV1 || flag;
          EXPECT_EQ(c.predicate(err), want)
              << c.name << " v" << (driver == Driver::kV1 ? 1 : 2) << " flag=" << flag << " depth=" << depth;
        }
      }
    }
  }
}

TEST(Classification, OtherCodesAndNumbersDoNotMatch) {
  for (const PredicateCase& c : kMatching) {
    for (Driver driver : {Driver::kV1, Driver::kV2}) {
      // Code 418 and number 1 are in no predicate's test. The flag is set, so a version-2 error is
      // turned down for its values and not for a missing flag.
      EXPECT_FALSE(c.predicate(WrapTimes(Make(driver, true, 418, 1, "teapot"), 2))) << c.name;
    }
  }
  EXPECT_FALSE(IsNotFound(Error()));
  EXPECT_FALSE(IsCorvaneError(Error()));
  // The text mentions 404, but there is no driver payload behind it, and the predicates go by
  // payload.
  EXPECT_FALSE(IsNotFound(errors::New("404 not found")));
}

TEST(Classification, IsCorvaneErrorNeedsTheFlagForBothDrivers) {
  for (Driver driver : {Driver::kV1, Driver::kV2}) {
    EXPECT_TRUE(IsCorvaneError(WrapTimes(Make(driver, true, 404, 0), 2)));
    EXPECT_FALSE(IsCorvaneError(WrapTimes(Make(driver, false, 404, 0), 2)));
  }
  // The same unflagged error under a code test: version 1 passes, because that search ignores the
  // flag, and version 2 fails, because its flag is checked before Matches.
  EXPECT_TRUE(IsCorvaneErrorWithCode(WrapTimes(Make(Driver::kV1, false, 404, 0), 2), 404));
  EXPECT_FALSE(IsCorvaneErrorWithCode(WrapTimes(Make(Driver::kV2, false, 404, 0), 2), 404));
}

// A version-1 error is looked for only at the root of the cause chain;
// inside another error's text it is no database error.
TEST(Classification, VersionOneOnlyAtTheRootVersionTwoAtAnyLink) {
  const Error v1 = Make(Driver::kV1, true, 404, 0);
  EXPECT_FALSE(IsNotFound(errors::New("failed: " + v1.Message())));
  EXPECT_TRUE(IsNotFound(WrapTimes(v1, 3)));

  const Error v2 = errors::Wrap(Make(Driver::kV2, true, 404, 0), "read");
  EXPECT_TRUE(IsNotFound(errors::Wrap(v2, "outer")));
}

TEST(Classification, NoMoreDocumentsOfEitherDriver) {
  EXPECT_TRUE(IsNoMoreDocuments(errors::Wrap(driver::NoMoreDocumentsError(), "read")));
  EXPECT_TRUE(IsNoMoreDocuments(errors::Wrap(shared::NoMoreDocuments(), "read")));
  EXPECT_FALSE(IsNoMoreDocuments(errors::New("no more documents")));
}

TEST(Classification, PackageErrorValuesAreRecognisedWrapped) {
  // Wrapping leaves the payload with code 404 at the root, where the version-1 search looks.
  const Error nf = errors::Wrap(NotFoundError(), "shardIndex 3 out of range 2");
  EXPECT_TRUE(IsNotFound(nf));
  EXPECT_TRUE(IsCorvaneErrorWithCode(nf, 404));
  EXPECT_TRUE(IsCorvaneError(nf));
  const Error pf = errors::Wrap(PreconditionFailedError(), "Unknown cluster mode");
  EXPECT_TRUE(IsPreconditionFailed(pf));
  EXPECT_FALSE(IsNotFound(pf));
}

TEST(Classification, TheVersionOneDriverRecordsStacksAndSeesThroughWrappers) {
  // The package installs the hooks at start-up.
  const Error wrapped = errors::Wrap(driver::newCorvaneError(404, 0, "gone"), "outer");
  // This is the driver's own predicate, not the package's. It finds the error below a foreign
  // wrapper through the cause hook, which is errors::Cause.
  EXPECT_TRUE(driver::IsNotFound(wrapped));
  EXPECT_NE(driver::WithStack(errors::New("x")).Kind(), ErrorKind::kLeaf);
}

struct DescribeCase {
  const char* name;
  Error err;
  std::string text;
};

TEST(DescribeError, Texts) {
  const Error refused =
      errors::NetOp("dial", "tcp", "127.0.0.1:1", errors::Syscall("connect", errors::Errno(ECONNREFUSED)));
  const Error reset = errors::NetOp("read", "tcp", "127.0.0.1:1", errors::Syscall("read", errors::Errno(ECONNRESET)));
  // The expected texts read from the last wrap to the first. The deadline row collects the
  // description, then Temporary, then Timeout. The 504 row has no entry in the description table
  // and still gets Timeout, and the 404 row comes back with its text unchanged.
  const DescribeCase cases[] = {
      {"v1 503", Make(Driver::kV1, true, 503, 0, "M"), "Temporary: Cluster unavailable (503): M"},
      {"v2 503 wrapped", errors::Wrap(Make(Driver::kV2, true, 503, 0, "M"), "call"),
       "Temporary: Cluster unavailable (503): call: M"},
      {"408", Make(Driver::kV1, true, 408, 0, "M"), "Timeout: Request timeout (408): M"},
      {"504", Make(Driver::kV2, true, 504, 0, "M"), "Timeout: M"},
      {"EOF", errors::Wrap(errors::EndOfStream(), "read"), "Cluster unavailable (EOF): read: EOF"},
      {"refused", refused, "Cluster unavailable (conn refused): " + refused.Message()},
      {"reset", reset, "Temporary: Cluster unavailable (conn reset): " + reset.Message()},
      {"canceled", errors::ContextCanceled(), "Request context canceled: context canceled"},
      {"deadline", errors::DeadlineExceeded(),
       "Timeout: Temporary: Request timeout (ctx expired): context deadline exceeded"},
      {"404", Make(Driver::kV1, true, 404, 0, "M"), "M"},
      {"plain", errors::New("plain"), "plain"},
  };
  for (const DescribeCase& c : cases) {
    EXPECT_EQ(DescribeError(c.err).Message(), c.text) << c.name;
  }
  EXPECT_FALSE(DescribeError(Error()));
}

TEST(DescribeError, KeepsTheCause) {
  const Error err = DescribeError(Make(Driver::kV1, true, 503, 0, "M"));
  // A retry loop may describe an error first and classify it afterwards, so the answers must
  // survive the added layers.
  EXPECT_TRUE(IsServiceUnavailable(err));
  EXPECT_TRUE(errors::IsTemporary(err));
}

}  // namespace
}  // namespace corvanesync::access
