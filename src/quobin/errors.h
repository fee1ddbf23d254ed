// Errors of the binary document format.
//
// Every operation of the format returns its failure as a value; nothing is
// logged or retried. Failures are either one of the named errors below,
// each a single process-wide value with a fixed text that callers recognise
// by identity through its predicate, or a record (`InvalidTypeError`,
// `BuilderUnexpectedTypeError`, `ParseError`, `MarshalerError`,
// `UnmarshalTypeError`, `InvalidUnmarshalError`) carried as the payload of an
// error, or a plain error with a fixed text.
//
// Every error leaves the format through the `WithStack` hook and every
// predicate looks through the `Cause` hook. Both default to the identity and
// nothing in this system replaces them, so a returned error is the named
// value or the record itself, and an error that a caller wraps is no longer
// recognised.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"

namespace corvanesync::quobin {

// "number out of range": a UInt above the largest signed 64-bit number read
// as signed, or a negative number read as unsigned.
const Error& NumberOutOfRangeError();
// "index out of range": a member index not below the member count, or an
// iterator read past its end.
const Error& IndexOutOfBoundsError();
// "need attribute translator": an integer key must become a name and no
// translator is installed.
const Error& NeedAttributeTranslatorError();
// "internal": an unassigned head has to be measured, or an array without
// index table has a first member of size 0.
const Error& InternalError();
const Error& BuilderNeedOpenArrayError();      // "builder need open array"
const Error& BuilderNeedOpenObjectError();     // "builder need open object"
const Error& BuilderNeedOpenCompoundError();   // "builder need open array or object"
const Error& DuplicateAttributeNameError();    // "duplicate key name"
const Error& BuilderNotClosedError();          // "builder not closed"
const Error& BuilderKeyAlreadyWrittenError();  // "builder key already written"
const Error& BuilderKeyMustBeStringError();    // "builder key must be string"
const Error& BuilderNeedSubValueError();       // "builder need sub value"; nothing returns it
const Error& InvalidUtf8SequenceError();       // "invalid utf8 sequence"
const Error& NoJSONEquivalentError();          // "no JSON equivalent"
// "value runs past the end of its bytes": a value's own lengths, counts or
// offsets point outside the bytes the reader was given. Input from outside
// is never trusted to be whole.
const Error& ValueOutOfBoundsError();

bool IsNumberOutOfRange(const Error& err);
bool IsIndexOutOfBounds(const Error& err);
bool IsNeedAttributeTranslator(const Error& err);
bool IsInternal(const Error& err);
bool IsBuilderNeedOpenArray(const Error& err);
bool IsBuilderNeedOpenObject(const Error& err);
bool IsBuilderNeedOpenCompound(const Error& err);
bool IsDuplicateAttributeName(const Error& err);
bool IsBuilderNotClosed(const Error& err);
bool IsBuilderKeyAlreadyWritten(const Error& err);
bool IsBuilderKeyMustBeString(const Error& err);
bool IsBuilderNeedSubValue(const Error& err);
bool IsInvalidUtf8Sequence(const Error& err);
bool IsNoJSONEquivalent(const Error& err);
bool IsValueOutOfBounds(const Error& err);

// A value of the wrong type met by the reader; the text is the message.
struct InvalidTypeError {
  std::string Message;
  std::string Error() const { return Message; }
  corvanesync::Error AsError() const;
};

// The builder's refusal of a value of type None; the text is the message.
struct BuilderUnexpectedTypeError {
  std::string Message;
  std::string Error() const { return Message; }
  corvanesync::Error AsError() const;
};

// A failure of the JSON parser: the JSON reader's message, or the number
// conversion's. `Offset` is the byte offset in the text where a syntax
// error was found, 0 for other failures.
struct ParseError {
  std::string Message;
  int64_t Offset = 0;
  std::string Error() const { return Message; }
  corvanesync::Error AsError() const;
};

// A type's own wire form failed: its JSON text could not be made or did
// not parse. "error calling MarshalQBin for type <Type>: <Err's text>".
struct MarshalerError {
  std::string Type;
  corvanesync::Error Err;
  std::string Error() const { return "error calling MarshalQBin for type " + Type + ": " + Err.Message(); }
  corvanesync::Error AsError() const;
};

// A value that does not fit its target. "json: cannot unmarshal <Value>
// into record field <Struct>.<Field> of type <Type>" inside a record
// member, "json: cannot unmarshal <Value> into value of type <Type>"
// elsewhere.
struct UnmarshalTypeError {
  std::string Value;  // "bool", "string", "array", "object", "binary", "number 300"...
  std::string Type;   // the target's type, e.g. "int8" or a record's name
  std::string Struct;
  std::string Field;
  std::string Error() const;
  corvanesync::Error AsError() const;
};

// A decoding target that is a null pointer: "json: Unmarshal(nil <Type>)",
// or "json: Unmarshal(nil)" without a type.
struct InvalidUnmarshalError {
  std::string Type;
  std::string Error() const { return Type.empty() ? "json: Unmarshal(nil)" : "json: Unmarshal(nil " + Type + ")"; }
  corvanesync::Error AsError() const;
};

// The payload that carries an error record; `AsRecord` finds it.
template <class R>
class RecordPayload final : public ErrorPayload {
 public:
  explicit RecordPayload(R record) : record_(std::move(record)) {}
  const R& record() const { return record_; }

 private:
  R record_;
};

// The record of type R that Cause(err) carries, or null. The record lives
// as long as err does.
template <class R>
const R* AsRecord(const Error& err);

// The replaceable hooks. Set once at start-up, before concurrent use; null
// restores the identity.
using StackHook = Error (*)(Error, errors::Location);
using CauseHook = Error (*)(Error);
void SetErrorHooks(StackHook with_stack, CauseHook cause);
// Applied to every error an operation of the format returns:
// `CS_TRY(expr, WithStack)` inside the format.
Error WithStack(Error err, errors::Location where = errors::Location::current());
// For values that become errors (errors::Newf...): preferred over the
// common errors::WithStack that argument-dependent lookup also finds.
template <class E>
requires(!std::same_as<std::remove_cvref_t<E>, Error> && std::convertible_to<E, Error>) Error
    WithStack(E&& err, errors::Location where = errors::Location::current()) {
  return WithStack(Error(std::forward<E>(err)), where);
}
// Applied by every predicate before it compares.
Error Cause(Error err);

template <class R>
const R* AsRecord(const Error& err) {
  const Error c = Cause(err);
  if (!c) return nullptr;
  // Cause only ever returns err or an error err links to, so the payload
  // outlives this call as long as err does.
  const auto* p = dynamic_cast<const RecordPayload<R>*>(c.Payload());
  return p ? &p->record() : nullptr;
}

}  // namespace corvanesync::quobin
