/*
 * Checks the error predicates, the error texts and the reply envelope without any server. Errors
 * are built directly by `Answer` or the two plain constructors, while envelopes are decoded from
 * JSON literals, so the field mapping is exercised along with the logic.
 */
#include "driver/v2/shared/errors.h"

#include <gtest/gtest.h>

#include "json/codec.h"

namespace corvanesync::shared {
namespace {

// Makes an error as if the database had sent it. Passing false for `flag` gives a record that
// carries a code but must be ignored by the predicates.
Error Answer(int64_t code, int64_t num, bool flag = true, std::string message = {}) {
  CorvaneError e;
  e.HasError = flag;
  e.Code = code;
  e.ErrorNum = num;
  e.ErrorMessage = std::move(message);
  return AsError(e);
}

TEST(SharedErrors, PredicatesWalkTheCauseChain) {
  struct Case {
    const char* name;
    Error err;
    bool (*predicate)(const Error&);
    bool want;
  };
  // The `CorvaneError` lies beneath the wrapping, so IsNotFound succeeds only if the walk follows
  // the cause links.
  const Error wrapped404 = errors::WithStack(errors::Wrap(Answer(404, 0), "reading"));
  // Code and number are judged separately. The 409/1200 answer is a conflict by its code and a
  // failed precondition by its number, and 400/1702 is a conflict by number although its code says
  // invalid request.
  const Case cases[] = {
      {"404 wrapped twice is not found", wrapped404, IsNotFound, true},
      {"flag false is nothing", errors::WithStack(Answer(404, 0, false)), IsNotFound, false},
      {"flag false is no corvane error", Answer(404, 0, false), IsCorvaneError, false},
      {"500 with 1202 is not found by number", Answer(500, 1202), IsNotFound, true},
      {"500 with 1203 is not found by number", Answer(500, 1203), IsNotFound, true},
      {"409 with 1200 is a conflict", Answer(409, 1200), IsConflict, true},
      {"409 with 1200 failed a precondition", Answer(409, 1200), IsPreconditionFailed, true},
      {"1702 is a conflict", Answer(400, 1702), IsConflict, true},
      {"400 is an invalid request", Answer(400, 0), IsInvalidRequest, true},
      {"503/1496 has no leader", Answer(503, 1496), IsNoLeader, true},
      {"503/1495 has a leader", Answer(503, 1495), IsNoLeader, false},
      {"200/1496 has a leader", Answer(200, 1496), IsNoLeader, false},
      {"1104 is external storage", errors::WithStack(Answer(500, 1104)), IsExternalStorageError, true},
      {"1200 is not external storage", Answer(500, 1200), IsExternalStorageError, false},
      {"no error", Error(), IsCorvaneError, false},
      {"plain error", errors::New("x"), IsNotFound, false},
      {"no more documents", errors::WithStack(NoMoreDocuments()), IsNoMoreDocuments, true},
      {"invalid argument is no corvane error", InvalidArgument("bad"), IsCorvaneError, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.predicate(c.err), c.want) << c.name;
}

TEST(SharedErrors, ErrorTextAndClassification) {
  EXPECT_EQ(Answer(503, 1496).Message(), "CorvaneError: Code 503, ErrorNum 1496");
  EXPECT_EQ(Answer(503, 1496, true, "no leader").Message(), "no leader");
  // Found through the added stack layer, whereas the timeout checks below look at unwrapped
  // errors. Code 408 stops being a timeout once the flag is false.
  EXPECT_TRUE(errors::IsTemporary(errors::WithStack(Answer(503, 0))));
  EXPECT_TRUE(errors::IsTimeout(Answer(504, 0)));
  EXPECT_TRUE(errors::IsTimeout(Answer(408, 0)));
  EXPECT_FALSE(errors::IsTimeout(Answer(408, 0, false)));
  EXPECT_EQ(NoMoreDocuments().Message(), "no more documents");
  EXPECT_EQ(errors::As<InvalidArgumentError>(InvalidArgument("empty name"))->Message, "empty name");
}

TEST(SharedErrors, ExpectCodeComparesTheBodysCode) {
  Response r;
  ASSERT_TRUE(json::Unmarshal(R"({"error":true,"code":409,"errorNum":1210,"errorMessage":"dup"})", r));
  const Status st = r.ExpectCode({200});
  ASSERT_FALSE(st);
  const auto* e = errors::As<CorvaneError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->HasError);
  EXPECT_EQ(e->Code, 409);
  EXPECT_EQ(e->ErrorNum, 1210);
  EXPECT_EQ(e->ErrorMessage, "dup");
  // The same reply passes when its own code, 409, is listed, although the error flag is still
  // true.
  EXPECT_TRUE(r.ExpectCode({200, 409}));

  Response plain;
  // With no error flag the code is not compared at all, so 500 passes against {200}.
  ASSERT_TRUE(json::Unmarshal(R"({"code":500})", plain));
  EXPECT_TRUE(plain.ExpectCode({200}));
}

TEST(SharedErrors, AsCorvaneErrorWithCodeOverwritesTheEnvelope) {
  Response r;
  ASSERT_TRUE(json::Unmarshal(R"({"error":false,"code":200,"errorNum":7})", r));
  const CorvaneError e = r.AsCorvaneErrorWithCode(404);
  EXPECT_TRUE(e.HasError);
  EXPECT_EQ(e.Code, 404);
  EXPECT_EQ(e.ErrorNum, 7);
  // The call changes the envelope itself as well as returning a copy, so the reply's getters
  // report 404 and true from now on.
  EXPECT_EQ(r.GetCode(), 404);
  EXPECT_TRUE(r.GetError());

  // A null envelope stands for an empty one: just the given code and the flag are set, and the
  // number and message take their defaults.
  const CorvaneError absent = AsCorvaneErrorWithCode(nullptr, 500);
  EXPECT_TRUE(absent.HasError);
  EXPECT_EQ(absent.Code, 500);
  EXPECT_EQ(absent.ErrorNum, 0);
  EXPECT_EQ(absent.ErrorMessage, "");
}

TEST(SharedErrors, EnvelopeTextAndJson) {
  // The first row has no code or number, so those parts are left out. In the third, a false flag
  // suppresses the text even though a code is present.
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"error":true,"errorMessage":"boom"})", "Response error: boom"},
      {R"({"error":true,"code":409,"errorNum":1210,"errorMessage":"dup"})",
       "Response error (Code: 409) (ErrorNum: 1210): dup"},
      {R"({"error":false,"code":409})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    Response r;
    ASSERT_TRUE(json::Unmarshal(c.json, r)) << c.json;
    EXPECT_EQ(r.String(), c.want) << c.json;
  }
  Response empty;
  // Unset fields must vanish from the output instead of appearing as null or zero.
  EXPECT_EQ(json::Marshal(empty).value(), "{}");
  EXPECT_EQ(empty.GetErrorMessage(), "");
}

}  // namespace
}  // namespace corvanesync::shared
