/*
 * Checks how the driver's errors are built and recognised: their texts, the code and number rules
 * of the predicates, and which wrappers can be seen through. Tests run under the identity hooks
 * unless they create an InstalledHooks, which changes process-wide state for as long as it lives.
 * The server's replies are stood for by records made with Corvane.
 */
#include "driver/v1/errors.h"

#include <gtest/gtest.h>

namespace corvanesync::driver {
namespace {

Error Corvane(bool has_error, int64_t code, int64_t num, std::string msg = "") {
  return CorvaneError{.HasError = has_error, .Code = code, .ErrorNum = num, .ErrorMessage = std::move(msg)}.AsError();
}

// Installs the stack-recording hooks for one test, as the cluster access does.
struct InstalledHooks {
  InstalledHooks() { SetErrorHooks(&errors::WithStack, &errors::Cause); }
  // Null puts the identities back, so that tests run later in the same process do not inherit the
  // recording hooks.
  ~InstalledHooks() { SetErrorHooks(nullptr, nullptr); }
};

TEST(CorvaneError, TextIsMessageOrCodeAndNumber) {
  EXPECT_EQ(Corvane(true, 404, 1202).Message(), "CorvaneError: Code 404, ErrorNum 1202");
  EXPECT_EQ(Corvane(true, 404, 1202, "document not found").Message(), "document not found");
}

TEST(CorvaneError, TimeoutAndTemporaryNeedTheErrorFlag) {
  // Code 503 alone is not enough: without the error flag the record does not count as a failure,
  // unlike in IsNotFound, which ignores the flag.
  EXPECT_FALSE(errors::IsTemporary(Corvane(false, 503, 0)));
  EXPECT_TRUE(errors::IsTemporary(Corvane(true, 503, 0)));
  EXPECT_TRUE(errors::IsTimeout(Corvane(true, 504, 0)));
  EXPECT_TRUE(errors::IsTimeout(Corvane(true, 408, 0)));
  EXPECT_FALSE(errors::IsTimeout(Corvane(false, 504, 0)));
  // The common classification sees through stack wrapping to the record.
  EXPECT_TRUE(errors::IsTemporary(errors::WithStack(Corvane(true, 503, 0))));
}

TEST(CorvaneErrorPredicates, CodeOrErrorNumberDecides) {
  struct Case {
    Error err;
    bool (*pred)(const Error&);
    bool want;
    const char* name;
  };
  // Several rows let code and number disagree to show which one decides: 200 with 1203 is not
  // found by its number, 400 with 1702 a conflict. IsNoLeader needs both, so 503 without 1496 and
  // 1496 without 503 are refused.
  const Case cases[] = {
      {Corvane(false, 200, 1203), IsNotFound, true, "not found by number, flag ignored"},
      {Corvane(false, 404, 0), IsNotFound, true, "not found by code"},
      {Corvane(true, 409, 0), IsConflict, true, "conflict by code"},
      {Corvane(true, 400, 1702), IsConflict, true, "conflict by number"},
      {Corvane(true, 412, 0), IsPreconditionFailed, true, "precondition by code"},
      {Corvane(true, 409, 1210), IsPreconditionFailed, true, "precondition by unique constraint"},
      {Corvane(true, 503, 1496), IsNoLeader, true, "no leader"},
      {Corvane(true, 503, 0), IsNoLeader, false, "503 without number"},
      {Corvane(true, 500, 1496), IsNoLeader, false, "1496 without 503"},
      {Corvane(true, 500, 1104), IsExternalStorageError, true, "file system full"},
      {Corvane(true, 400, 0), IsInvalidRequest, true, "invalid request"},
      {Corvane(false, 400, 0), IsCorvaneError, false, "flag not set"},
      {errors::New("plain"), IsNotFound, false, "plain error"},
      {Error(), IsNotFound, false, "no error"},
      {NoMoreDocumentsError(), IsNoMoreDocuments, true, "no more documents"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pred(c.err), c.want) << c.name;
  EXPECT_TRUE(IsCorvaneErrorWithErrorNum(Corvane(true, 500, 11), {403, 11}));
  // With an empty list no number can match, whatever the record holds.
  EXPECT_FALSE(IsCorvaneErrorWithErrorNum(Corvane(true, 500, 11), {}));
}

TEST(CorvaneErrorPredicates, WrappedRecordIsSeenOnlyWithInstalledHooks) {
  Error wrapped = errors::Wrap(Corvane(true, 404, 1202), "reading document");
  // The identity hook leaves the text wrapper in place, and the wrapper itself is no CorvaneError.
  // Once errors::Cause is installed, the same error is unwrapped and found.
  EXPECT_FALSE(IsNotFound(wrapped));
  InstalledHooks hooks;
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(WithStack(Corvane(true, 404, 0)).Kind(), ErrorKind::kStack);
}

TEST(ResponseError, IsSeenThroughByCommonClassification) {
  Error refused = errors::NetOp("read", "tcp", "127.0.0.1:1", errors::Syscall("read", errors::Errno(ECONNRESET)));
  Error resp = ResponseError(refused);
  EXPECT_EQ(resp.Message(), refused.Message());
  EXPECT_TRUE(IsResponseError(resp));
  // Four layers lie around ECONNRESET here: stack, response, network operation and system call.
  EXPECT_TRUE(errors::IsConnectionReset(errors::WithStack(resp)));
}

TEST(IsCanceled, FindsCancellationThroughTransparentWrappers) {
  // The walk goes from the response to the URL error to the network operation and meets the
  // cancellation as the innermost error.
  Error chain = ResponseError(
      errors::Url("Post", "http://127.0.0.1/x", errors::NetOp("dial", "tcp", "", errors::ContextCanceled())));
  EXPECT_TRUE(IsCanceled(chain));
  EXPECT_FALSE(IsCanceled(ResponseError(errors::Url("Post", "u", errors::DeadlineExceeded()))));
  // A wrapper of another kind ends the walk.
  Error stopped = ResponseError(errors::Url("Post", "u", errors::Wrap(errors::ContextCanceled(), "x")));
  EXPECT_FALSE(IsCanceled(stopped));
}

TEST(ErrorSlice, FirstNonNilSkipsEmptyEntries) {
  EXPECT_FALSE(ErrorSlice({Error(), Error(), Error()}).FirstNonNil());
  Error second = errors::New("second");
  // Comparing with `second` shows that the search stops at the first real error and does not go on
  // to the third.
  EXPECT_TRUE(ErrorSlice({Error(), second, errors::New("third")}).FirstNonNil().Is(second));
}

}  // namespace
}  // namespace corvanesync::driver
