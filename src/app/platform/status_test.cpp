/*
 * Checks that a gRPC status survives as an error: its text, its recovery from below wrappers, and
 * the test for cancellation. One cancelled error is wrapped in several ways and compared with
 * errors that carry another status or none.
 */
#include "app/platform/status.h"

#include <gtest/gtest.h>

namespace corvanesync::platformapi {
namespace {

TEST(StatusError, ReadsAsTheRPCErrorAndOKIsNoError) {
  EXPECT_EQ(StatusError(Code::kUnauthenticated, "who are you").Message(),
            "rpc error: code = Unauthenticated desc = who are you");
  // 42 lies outside the name table, so the number itself appears in the text.
  EXPECT_EQ(StatusError(static_cast<Code>(42), "odd").Message(), "rpc error: code = Code(42) desc = odd");
  EXPECT_FALSE(StatusError(Code::kOK, ""));
}

TEST(Cause, FindsTheStatusAtAnyDepthAndIsCanceledTestsItsCode) {
  const Error cancelled = StatusError(Code::kCancelled, "gone");
  struct Case {
    const char* name;
    Error err;
    bool hasCause;
    bool canceled;
  };
  // A cancelled context is not a cancelled call: ContextCanceled carries no gRPC status, so Cause
  // finds nothing and IsCanceled is false.
  const std::vector<Case> cases = {
      {"status itself", cancelled, true, true},
      {"wrapped twice", errors::Wrap(errors::WithStack(cancelled), "outer"), true, true},
      {"with message", errors::WithMessage(cancelled, "reading"), true, true},
      {"other code", errors::Wrap(StatusError(Code::kUnavailable, "x"), "outer"), true, false},
      {"no status", errors::Wrap(errors::New("plain"), "outer"), false, false},
      {"context canceled", errors::ContextCanceled(), false, false},
      {"no error", Error(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(Cause(c.err)), c.hasCause) << c.name;
    EXPECT_EQ(IsCanceled(c.err), c.canceled) << c.name;
  }
  // Cause must give back the original error, not merely one with an equal code.
  EXPECT_TRUE(Cause(errors::Wrap(cancelled, "outer")).Is(cancelled));
}

}  // namespace
}  // namespace corvanesync::platformapi
