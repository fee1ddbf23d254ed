/*
 * Checks that errors are recognised by identity and records by payload type, first with the
 * default identity hooks and then with hooks that add and strip a stack. The hooks are
 * process-wide state, so the test that replaces them puts the defaults back before it ends; the
 * other tests rely on those defaults.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quobin/errors.h"

namespace corvanesync::quobin {
namespace {

TEST(Errors, NamedErrorsAndTheirPredicates) {
  const std::vector<std::pair<Error, bool (*)(const Error&)>> named = {
      {NumberOutOfRangeError(), IsNumberOutOfRange},
      {IndexOutOfBoundsError(), IsIndexOutOfBounds},
      {NeedAttributeTranslatorError(), IsNeedAttributeTranslator},
      {InternalError(), IsInternal},
      {BuilderNeedOpenArrayError(), IsBuilderNeedOpenArray},
      {BuilderNeedOpenObjectError(), IsBuilderNeedOpenObject},
      {BuilderNeedOpenCompoundError(), IsBuilderNeedOpenCompound},
      {DuplicateAttributeNameError(), IsDuplicateAttributeName},
      {BuilderNotClosedError(), IsBuilderNotClosed},
      {BuilderKeyAlreadyWrittenError(), IsBuilderKeyAlreadyWritten},
      {BuilderKeyMustBeStringError(), IsBuilderKeyMustBeString},
      {BuilderNeedSubValueError(), IsBuilderNeedSubValue},
      {InvalidUtf8SequenceError(), IsInvalidUtf8Sequence},
      {NoJSONEquivalentError(), IsNoJSONEquivalent},
      {ValueOutOfBoundsError(), IsValueOutOfBounds},
  };
  for (size_t i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(named[i].first.Message());
    // Every predicate runs against every named error, so two names sharing one value, or a
    // predicate tied to the wrong name, fails here.
    for (size_t j = 0; j < named.size(); ++j) EXPECT_EQ(named[j].second(named[i].first), i == j);
    // The same text made anew is another error.
    EXPECT_FALSE(named[i].second(errors::New(named[i].first.Message())));
    EXPECT_FALSE(named[i].second(Error()));
  }
  EXPECT_EQ(BuilderNeedOpenCompoundError().Message(), "builder need open array or object");
  EXPECT_EQ(NoJSONEquivalentError().Message(), "no JSON equivalent");
}

TEST(Errors, AWrappedNamedErrorIsNotRecognised) {
  // With the identity as cause hook, the predicate compares the wrapper itself, not the error
  // inside it.
  const Error wrapped = errors::Wrap(IndexOutOfBoundsError(), "reading");
  EXPECT_FALSE(IsIndexOutOfBounds(wrapped));
  EXPECT_EQ(AsRecord<InvalidTypeError>(errors::Wrap(InvalidTypeError{"x"}.AsError(), "reading")), nullptr);
}

TEST(Errors, ReplacedHooks) {
  // The calls are qualified with errors:: because the format's own WithStack and Cause would call
  // these hooks again without end.
  SetErrorHooks([](Error err, errors::Location where) { return errors::WithStack(std::move(err), where); },
                [](Error err) { return errors::Cause(std::move(err)); });
  const Error stacked = WithStack(IndexOutOfBoundsError());
  // The results are taken while the hooks are installed and checked after the reset, since
  // IsIndexOutOfBounds and AsRecord consult the cause hook when called.
  const bool recognised = IsIndexOutOfBounds(errors::Wrap(stacked, "reading"));
  const bool record = AsRecord<InvalidTypeError>(WithStack(InvalidTypeError{"x"}.AsError())) != nullptr;
  SetErrorHooks(nullptr, nullptr);
  // Is looks at the stacked error directly, without Cause, so a false result shows that the stack
  // hook did change it.
  EXPECT_FALSE(stacked.Is(IndexOutOfBoundsError()));
  EXPECT_TRUE(recognised);
  EXPECT_TRUE(record);
  EXPECT_TRUE(WithStack(IndexOutOfBoundsError()).Is(IndexOutOfBoundsError()));
}

TEST(Errors, Records) {
  const Error invalid = InvalidTypeError{"Expecting type Int"}.AsError();
  EXPECT_EQ(invalid.Message(), "Expecting type Int");
  ASSERT_NE(AsRecord<InvalidTypeError>(invalid), nullptr);
  // The payload's class is specific to its record type, so asking for another record finds null
  // even though both hold just a Message.
  EXPECT_EQ(AsRecord<BuilderUnexpectedTypeError>(invalid), nullptr);
  const Error unexpected = BuilderUnexpectedTypeError{"Cannot set a ValueType::None"}.AsError();
  EXPECT_EQ(AsRecord<BuilderUnexpectedTypeError>(unexpected)->Message, "Cannot set a ValueType::None");
}

}  // namespace
}  // namespace corvanesync::quobin
