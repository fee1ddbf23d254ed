// Writing values of the binary document format as JSON text.
//
// No whitespace is written. Arrays and objects are walked with the
// iterators, an indexed object in its index-table order (for a sorted
// object, the order of the key names); integer keys are written as their
// names. Doubles take the shortest form that reads back the same: plain
// for decimal exponents from -4 to 5 (100000, 0.0001, 1.5, 2), else
// exponent form (1e+06, 1e-05). Strings are checked as UTF-8: a valid
// sequence is copied (or escaped as \uXXXX with `EscapeUnicode`), each
// byte that starts no valid sequence is written as \ufffd, and a sequence
// cut off by the end of the string fails with `InvalidUtf8SequenceError`.
//
// Failures: `NoJSONEquivalentError` for NaN and infinities, and for types
// without JSON form when told to fail on them; a value nested deeper than
// json::kMaxNestingDepth; the reader's errors. What was written before a
// failure stays written.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// What the dumper does with a type that has no JSON form (None, Illegal,
// UTCDate, External, MinKey, MaxKey, Binary, BCD, Custom). Any value other
// than the first two fails.
enum class UnsupportedTypeBehavior : int {
  NullifyUnsupportedType = 0,  // write null
  ConvertUnsupportedType = 1,  // write the string "(non-representable type <name>)"
  FailOnUnsupportedType = 2,   // NoJSONEquivalentError
};

struct DumperOptions {
  // Write every character past ASCII as \uXXXX (a surrogate pair above
  // U+FFFF).
  bool EscapeUnicode = false;
  // Write / as \/.
  bool EscapeForwardSlashes = false;
  quobin::UnsupportedTypeBehavior UnsupportedTypeBehavior = quobin::UnsupportedTypeBehavior::NullifyUnsupportedType;
};

class Dumper {
 public:
  // Appends to `out`, which must outlive the dumper.
  explicit Dumper(std::string& out, DumperOptions options = {}) : w_(out), options_(options) {}

  // Writes one value.
  Status Append(const Slice& s);

 private:
  Status appendValue(const Slice& s, int depth);
  Status appendString(std::string_view text);
  Status appendDouble(double d);
  Status appendUnsupported(const Slice& s);

  std::string& w_;
  DumperOptions options_;
};

}  // namespace corvanesync::quobin
