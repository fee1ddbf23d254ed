// The failures of the JSON codec, as payloads of `Error` so that callers
// can tell them apart with `errors::As<T>`.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/error.h"

namespace corvanesync::json {

// Nesting deeper than this is refused where values are read or written
// level by level, so that hostile or broken input cannot exhaust the
// stack; values only scanned (decoder.h) take no stack and are not bounded.
inline constexpr int kMaxNestingDepth = 1000;

// Malformed JSON text (also truncated input and too deep nesting). `Offset`
// is the byte offset at which the problem was found.
class SyntaxError final : public ErrorPayload {
 public:
  SyntaxError(std::string msg, std::size_t offset) : Msg(std::move(msg)), Offset(offset) {}
  std::string Msg;
  std::size_t Offset = 0;
};

// Well-formed JSON whose value does not fit its target: "number 300" into
// an int8, a string into a bool, NaN text into an integer under the
// "string" option... `Struct` and `Field` name the record member being read
// when there was one.
class UnmarshalTypeError final : public ErrorPayload {
 public:
  std::string Value;  // "string", "number 300", "bool", "array", "object"
  std::string Type;   // the target's type, e.g. "int8" or a record's name
  std::size_t Offset = 0;
  std::string Struct;
  std::string Field;
};

// A value that has no JSON form: NaN, infinities, nesting beyond the limit.
class UnsupportedValueError final : public ErrorPayload {
 public:
  explicit UnsupportedValueError(std::string what) : What(std::move(what)) {}
  std::string What;
};

}  // namespace corvanesync::json
