/*
 * Builds the errors of the format and decides how they are recognised. One macro pairs each named
 * error with its predicate; the predicates go through IsNamed, which applies Cause and then
 * compares identity. Each record's AsError copies the record into a typed payload that AsRecord
 * later finds. WithStack and Cause call through two process-wide atomic pointers set by
 * SetErrorHooks, so replacing the cause hook changes what the predicates and AsRecord see.
 */
#include "quobin/errors.h"

#include <atomic>
#include <memory>

namespace corvanesync::quobin {
namespace {

Error QuobinIdentity(Error err) { return err; }
Error QuobinIdentityAt(Error err, errors::Location) { return err; }

// Both start as the identity and SetErrorHooks never stores null, so WithStack and Cause call the
// loaded pointer without a check.
std::atomic<StackHook> quobin_stack_hook{&QuobinIdentityAt};
std::atomic<CauseHook> quobin_cause_hook{&QuobinIdentity};

// An empty err gives false before the cause hook runs.
bool IsNamed(const Error& err, const Error& named) { return err && Cause(err).Is(named); }

}  // namespace

// The static is built on the first call, which the language makes thread-safe, and later calls
// return the same object. Calling the predicate first builds it too.
#define QUOBIN_NAMED_ERROR(name, predicate, text) \
  const Error& name() {                           \
    static const Error named = errors::New(text); \
    return named;                                 \
  }                                               \
  bool predicate(const Error& err) { return IsNamed(err, name()); }

QUOBIN_NAMED_ERROR(NumberOutOfRangeError, IsNumberOutOfRange, "number out of range")
QUOBIN_NAMED_ERROR(IndexOutOfBoundsError, IsIndexOutOfBounds, "index out of range")
QUOBIN_NAMED_ERROR(NeedAttributeTranslatorError, IsNeedAttributeTranslator, "need attribute translator")
QUOBIN_NAMED_ERROR(InternalError, IsInternal, "internal")
QUOBIN_NAMED_ERROR(BuilderNeedOpenArrayError, IsBuilderNeedOpenArray, "builder need open array")
QUOBIN_NAMED_ERROR(BuilderNeedOpenObjectError, IsBuilderNeedOpenObject, "builder need open object")
QUOBIN_NAMED_ERROR(BuilderNeedOpenCompoundError, IsBuilderNeedOpenCompound, "builder need open array or object")
QUOBIN_NAMED_ERROR(DuplicateAttributeNameError, IsDuplicateAttributeName, "duplicate key name")
QUOBIN_NAMED_ERROR(BuilderNotClosedError, IsBuilderNotClosed, "builder not closed")
QUOBIN_NAMED_ERROR(BuilderKeyAlreadyWrittenError, IsBuilderKeyAlreadyWritten, "builder key already written")
QUOBIN_NAMED_ERROR(BuilderKeyMustBeStringError, IsBuilderKeyMustBeString, "builder key must be string")
QUOBIN_NAMED_ERROR(BuilderNeedSubValueError, IsBuilderNeedSubValue, "builder need sub value")
QUOBIN_NAMED_ERROR(InvalidUtf8SequenceError, IsInvalidUtf8Sequence, "invalid utf8 sequence")
QUOBIN_NAMED_ERROR(NoJSONEquivalentError, IsNoJSONEquivalent, "no JSON equivalent")
QUOBIN_NAMED_ERROR(ValueOutOfBoundsError, IsValueOutOfBounds, "value runs past the end of its bytes")

#undef QUOBIN_NAMED_ERROR

corvanesync::Error InvalidTypeError::AsError() const {
  // Copying *this into the payload lets AsError be called on a temporary record.
  return errors::WithPayload(Message, std::make_shared<RecordPayload<InvalidTypeError>>(*this));
}

corvanesync::Error BuilderUnexpectedTypeError::AsError() const {
  return errors::WithPayload(Message, std::make_shared<RecordPayload<BuilderUnexpectedTypeError>>(*this));
}

corvanesync::Error ParseError::AsError() const {
  return errors::WithPayload(Message, std::make_shared<RecordPayload<ParseError>>(*this));
}

corvanesync::Error MarshalerError::AsError() const {
  return errors::WithPayload(Error(), std::make_shared<RecordPayload<MarshalerError>>(*this));
}

std::string UnmarshalTypeError::Error() const {
  // Either name alone selects the second form. With Value "number 300", Type "int8" and no names,
  // the text is "json: cannot unmarshal number 300 into value of type int8".
  if (Struct.empty() && Field.empty()) return "json: cannot unmarshal " + Value + " into value of type " + Type;
  return "json: cannot unmarshal " + Value + " into record field " + Struct + "." + Field + " of type " + Type;
}

corvanesync::Error UnmarshalTypeError::AsError() const {
  return errors::WithPayload(Error(), std::make_shared<RecordPayload<UnmarshalTypeError>>(*this));
}

corvanesync::Error InvalidUnmarshalError::AsError() const {
  return errors::WithPayload(Error(), std::make_shared<RecordPayload<InvalidUnmarshalError>>(*this));
}

void SetErrorHooks(StackHook with_stack, CauseHook cause) {
  // The two stores are separate, so a concurrent reader could pair the new stack hook with the old
  // cause hook.
  quobin_stack_hook.store(with_stack ? with_stack : &QuobinIdentityAt);
  quobin_cause_hook.store(cause ? cause : &QuobinIdentity);
}

Error WithStack(Error err, errors::Location where) {
  return quobin_stack_hook.load(std::memory_order_relaxed)(std::move(err), where);
}

Error Cause(Error err) { return quobin_cause_hook.load(std::memory_order_relaxed)(std::move(err)); }

}  // namespace corvanesync::quobin
