/*
 * Checks that status, redirect and cancellation errors are recognised by their innermost cause,
 * whatever wraps them, and that ResponseError sets text, code and permanence from an HTTP answer.
 * The last test also runs a real retry loop to show the effect of the permanent mark.
 */
#include "syncapi/errors.h"

#include <gtest/gtest.h>

#include "base/retry/retry.h"

namespace corvanesync::syncapi {
namespace {

TEST(StatusError, ValuesCarryTheirCodeAndText) {
  struct Case {
    // Holding references works because the ready-made values are statics that outlive the table.
    const Error& err;
    int code;
    const char* text;
    // Null where no predicate exists for the code, as for 500; the inner loop skips it.
    bool (*is)(const Error&);
  };
  const Case cases[] = {
      {BadRequestError(), 400, "bad request", &IsBadRequest},
      {UnauthorizedError(), 401, "unauthorized", &IsUnauthorized},
      {NotFoundError(), 404, "not found", &IsNotFound},
      {RequestTimeoutError(), 408, "request timeout", &IsRequestTimeout},
      {PreconditionFailedError(), 412, "precondition failed", &IsPreconditionFailed},
      {InternalServerError(), 500, "internal server error", nullptr},
      {ServiceUnavailableError(), 503, "service unavailable", &IsServiceUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    int code = 0;
    EXPECT_TRUE(IsStatusError(c.err, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(IsStatusErrorWithCode(c.err, c.code, c.text));
    EXPECT_FALSE(IsStatusErrorWithCode(c.err, c.code, "other text"));
    // Each predicate accepts its own code only.
    for (const Case& other : cases) {
      if (other.is != nullptr) {
        EXPECT_EQ(other.is(c.err), other.code == c.code) << c.text;
      }
    }
  }
  EXPECT_EQ(NewStatusError(502, "").Message(), "Status 502");
  // The message stays empty even though the text reads "Status 502".
  EXPECT_TRUE(IsStatusErrorWithCode(NewStatusError(502, ""), 502, ""));
}

TEST(StatusError, PredicatesLookThroughWrappingToTheInnermostCause) {
  const Error twice = errors::Wrap(errors::Wrap(ServiceUnavailableError(), "master not ready"), "call failed");
  EXPECT_EQ(twice.Message(), "call failed: master not ready: service unavailable");
  EXPECT_TRUE(IsServiceUnavailable(twice));
  // Neither the stack nor the permanent mark may hide the cause.
  EXPECT_TRUE(IsServiceUnavailable(errors::WithStack(retry::Permanent(twice))));
  EXPECT_TRUE(IsBadRequest(errors::Wrap(BadRequestError(), "source missing")));

  // Only the innermost cause counts: a status error wrapping another error
  // is not one.
  const Error outer = errors::Wrap(errors::New("disk full"), "x");
  EXPECT_FALSE(IsStatusError(outer));
  // Starts at a value other than 0, so the check below proves that the call resets it.
  int code = 7;
  EXPECT_FALSE(IsStatusError(Error(), &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(IsNotFound(Error()));
}

TEST(StatusError, RedirectAndCancellation) {
  std::string location;
  EXPECT_TRUE(IsRedirectTo(errors::Wrap(NewRedirectToError("https://leader:8629"), "not the leader"), &location));
  EXPECT_EQ(location, "https://leader:8629");
  EXPECT_FALSE(IsRedirectTo(NotFoundError()));
  // A redirect has its own payload type and does not count as a status error, although it stands
  // for an HTTP answer.
  EXPECT_FALSE(IsStatusError(NewRedirectToError("x")));

  EXPECT_TRUE(IsCanceled(errors::Wrap(errors::ContextCanceled(), "waiting")));
  // An expired deadline is a different error from a cancellation.
  EXPECT_FALSE(IsCanceled(errors::DeadlineExceeded()));
  EXPECT_FALSE(IsCanceled(Error()));
}

TEST(ResponseError, ClientErrorsArePermanentServerErrorsAreNot) {
  struct Case {
    int code;
    std::string body;
    std::string text;
    bool permanent;
  };
  // An empty "error" text and an undecodable body both end in "Status <code>". 499 is the upper
  // edge of the permanent range; 302 and the 5xx rows lie outside it, so they stay unmarked even
  // with a message.
  const Case cases[] = {
      {404, R"({"error":"no such task"})", "no such task", true},
      {400, R"({"error":""})", "Status 400", true},
      {499, "", "Status 499", true},
      {503, "", "Status 503", false},
      {503, R"({"error":"master not in running phase yet"})", "master not in running phase yet", false},
      {500, "<html>oops</html>", "Status 500", false},
      {302, R"({"error":"moved"})", "moved", false},
  };
  for (const Case& c : cases) {
    const Error err = ResponseError(c.code, c.body);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(IsStatusErrorWithCode(err, c.code));
    // The expectation is inverted: without a mark the result must still be the error itself, with
    // one it must be something else.
    EXPECT_EQ(retry::GetCausePermanentError(err).Is(err), !c.permanent) << c.code;
  }
  // A retry loop stops at the first 404. (The budget only bounds the loop
  // should the mark be missing.)
  int attempts = 0;
  Status st = retry::Retry(
      [&]() -> Status {
        ++attempts;
        return Fail(ResponseError(404, R"({"error":"gone"})"));
      },
      std::chrono::milliseconds(5));
  EXPECT_EQ(attempts, 1);
  // The prefix comes from the retry loop, since ResponseError alone gives just "gone"; the 404
  // underneath is still found.
  EXPECT_EQ(st.error().Message(), "permanent error: gone");
  EXPECT_TRUE(IsNotFound(st.error()));
}

}  // namespace
}  // namespace corvanesync::syncapi
