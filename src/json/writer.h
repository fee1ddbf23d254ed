// The JSON writer with the wire rules every peer relies on (the bytes are
// compared and hashed, so they must not drift):
// - no whitespace; records in declared member order, maps and nlohmann
//   objects with keys sorted byte-wise;
// - strings: \" \\ \n \r \t, every other control byte and <, >, & as
//   \u00XX (lower-case hex), U+2028/U+2029 as \u2028/\u2029, each byte that
//   is not part of valid UTF-8 as \ufffd; everything else as it is;
// - numbers: integers in decimal; floats as the shortest text that reads
//   back to the same value, plain for 1e-6 <= |x| < 1e21 (and zero), else
//   exponent form with a signed exponent without leading zeros (1e-7,
//   1e+21); float32 values are shortest as float32. NaN and infinities have
//   no JSON form and fail with UnsupportedValueError.
//
// A Writer appends to its own buffer; it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/error.h"

namespace corvanesync::json {

class Writer {
 public:
  Writer() = default;

  const std::string& Buffer() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() { out_.clear(); }
  // Room for `n` more bytes and a few after them (a trailing newline), so
  // that a large value whose size is known grows the buffer once instead
  // of doubling its way up, copying and touching fresh memory each time.
  void Reserve(std::size_t n) { out_.reserve(out_.size() + n + 16); }

  void Null() { out_.append("null"); }
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  Status Double(double v);
  Status Float(float v);
  void String(std::string_view s);
  // Bytes that are already valid JSON text.
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }

  // A generic value; fails on NaN/Inf, binary values and nesting beyond
  // kMaxNestingDepth.
  Status Value(const nlohmann::json& v);
  // From now on, every number of a generic value is written as a double
  // (an integer beyond 2^53 thus rounded), the way a peer that holds every
  // number of a free-form document as a double writes it. Record members
  // keep their own types. See canonical.h.
  void WriteGenericNumbersAsDoubles() { generic_numbers_as_doubles_ = true; }

  // Bracket every nested array/object written by a codec; fails beyond
  // kMaxNestingDepth (a pointer cycle, or a very deep value).
  Status Enter();
  void Leave() { --depth_; }

 private:
  std::string out_;
  int depth_ = 0;
  bool generic_numbers_as_doubles_ = false;
};

// The float texts on their own (no quotes), as the writer produces them.
Status AppendDouble(std::string& out, double v);
Status AppendFloat(std::string& out, float v);
// A quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

}  // namespace corvanesync::json
