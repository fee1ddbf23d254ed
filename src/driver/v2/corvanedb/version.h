// `Version`: a server's version string ("3.11.4", "3.10.5-1",
// "3.11.0-rc.1") and the comparisons that gate behaviour on it. Both
// database drivers use this one type (the version-1 driver names it in its
// own namespace), so a version compares the same everywhere.
//
// Parts are the pieces between dots: the first is the major part, the
// second the minor part, everything after the second dot (dots included) is
// the sub part. A part is an integer when it is an optional sign followed
// by decimal digits only; too large a number saturates at the 64-bit
// limits. On the wire a Version is a JSON string.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"

namespace corvanesync::corvanedb {

class Version {
 public:
  Version() = default;
  Version(std::string v) : v_(std::move(v)) {}  // NOLINT: a version is its text
  Version(const char* v) : v_(v) {}             // NOLINT

  const std::string& String() const { return v_; }

  // The first part as an integer; 0 when it is not one.
  int64_t Major() const { return ParseInt(Part(0)).first; }
  // The second part as an integer; 0 when there is none or it is not one.
  int64_t Minor() const { return ParseInt(Part(1)).first; }
  // Everything after the second dot; empty with fewer than two dots.
  std::string Sub() const {
    const std::size_t first = v_.find('.');
    if (first == std::string::npos) return {};
    const std::size_t second = v_.find('.', first + 1);
    if (second == std::string::npos) return {};
    return v_.substr(second + 1);
  }
  // The sub part as an integer, and whether it is one (false when it
  // saturated).
  std::pair<int64_t, bool> SubInt() const { return ParseInt(Sub()); }

  // -1, 0 or 1: major and minor numerically, then the sub parts
  // numerically when both are integers, else as text byte by byte.
  int CompareTo(const Version& other) const {
    auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    if (int c = sign(Major(), other.Major()); c != 0) return c;
    if (int c = sign(Minor(), other.Minor()); c != 0) return c;
    const auto [a, aInt] = SubInt();
    const auto [b, bInt] = other.SubInt();
    if (aInt && bInt) return sign(a, b);
    const int c = Sub().compare(other.Sub());
    return sign(c, 0);
  }

  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::string_view Part(int index) const {
    std::string_view rest = v_;
    for (int i = 0; i < index; ++i) {
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return {};
      rest.remove_prefix(dot + 1);
    }
    return rest.substr(0, rest.find('.'));
  }

  // Decimal with an optional sign; saturates (flag false) when too large.
  static std::pair<int64_t, bool> ParseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return {0, false};
    uint64_t magnitude = 0;
    bool overflow = false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (const char c : s) {
      if (c < '0' || c > '9') return {0, false};
      const auto digit = static_cast<uint64_t>(c - '0');
      if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (overflow) {
      return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), false};
    }
    if (negative)
      return {magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude),
              true};
    return {static_cast<int64_t>(magnitude), true};
  }

  std::string v_;
};

}  // namespace corvanesync::corvanedb

template <>
struct corvanesync::json::Codec<corvanesync::corvanedb::Version> {
  static constexpr std::string_view kTypeName = "Version";
  static Status Encode(Writer& w, const corvanedb::Version& v) {
    w.String(v.String());
    return Ok();
  }
  static Status Decode(Decoder& d, corvanedb::Version& v) {
    std::string s = v.String();  // null leaves the version as it is
    CS_CHECK(DecodeValue(d, s));
    v = corvanedb::Version(std::move(s));
    return Ok();
  }
  static bool IsEmpty(const corvanedb::Version& v) { return v.String().empty(); }
};
