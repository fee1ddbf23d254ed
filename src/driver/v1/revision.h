// Revisions as the database numbers them: unsigned 64-bit values that
// travel as the database's revision text, base 64 over its own alphabet
// ("-" is 0, "_" is 1, then A-Z, a-z, 0-9), most significant digit first,
// no leading zero digits; 0 is the empty text and the largest value has 11
// characters. In JSON a revision is a JSON string, in the binary format a
// string value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "quobin/codec.h"

namespace corvanesync::driver {

struct RevisionUInt64 {
  uint64_t value = 0;
  friend bool operator==(const RevisionUInt64&, const RevisionUInt64&) = default;
};

using Revisions = std::vector<RevisionUInt64>;
// The lowest and the highest revision of a range.
using RevisionMinMax = std::array<RevisionUInt64, 2>;

std::string RevisionText(RevisionUInt64 rev);
// Never fails: a character outside the alphabet counts as the digit 0,
// and a text longer than 11 characters wraps modulo 2^64, as the database
// reads it.
RevisionUInt64 ParseRevisionText(std::string_view text);

}  // namespace corvanesync::driver

// Read only from a JSON string; any other value is a type error.
template <>
struct corvanesync::json::Codec<corvanesync::driver::RevisionUInt64> {
  static constexpr std::string_view kTypeName = "RevisionUInt64";
  static Status Encode(Writer& w, const driver::RevisionUInt64& v);
  static Status Decode(Decoder& d, driver::RevisionUInt64& v);
  static bool IsEmpty(const driver::RevisionUInt64& v) { return v.value == 0; }
};

// Read from a string value, the whole string decoded; any other value is
// the format's own error.
template <>
struct corvanesync::quobin::Codec<corvanesync::driver::RevisionUInt64> {
  static Status Encode(Builder& b, const driver::RevisionUInt64& v);
  static Status Decode(const Slice& s, driver::RevisionUInt64& v);
};
