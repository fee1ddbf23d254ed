// A point in time as the wire records carry it: an instant to the
// nanosecond together with the zone offset it was written in, so that a
// time read from a peer is written back in the same zone.
//
// JSON form: RFC 3339 text with the fraction of the second to nanosecond
// precision and trailing zeros dropped (no fraction when it is zero), the
// zone as "Z" for offset zero or as "+hh:mm"/"-hh:mm":
//   "2024-05-06T07:08:09.5+02:00", "0001-01-01T00:00:00Z" (the zero time).
// Reading accepts any number of fraction digits (beyond nine they are cut),
// "Z" or an offset below 24 hours; null leaves the time as it is; anything
// else fails with an UnmarshalTypeError or a "parsing time" error. Writing a
// time whose year in its own zone is outside 0..9999 fails.
//
// Comparison is by instant: 09:00+02:00 equals 07:00Z. A Time is a value;
// copies are independent.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "json/codec.h"

namespace corvanesync::json {

class Time {
 public:
  // The zero time: midnight UTC of 1 January of the year 1.
  Time() = default;

  // The wall-clock reading `t`, shown in the zone `offset` east of UTC.
  static Time FromWall(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
  // RFC 3339 text as described above.
  static Result<Time> Parse(std::string_view text);

  // The instant as a wall-clock reading; held at the ends of WallTime's
  // range (about the years 1678 and 2262), so the zero time is its minimum.
  WallTime ToWall() const;
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  // The zone the time is shown in, seconds east of UTC.
  std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }
  // The same instant shown in another zone.
  Time In(std::chrono::seconds offset) const;
  // The RFC 3339 text; fails when the year is outside 0..9999.
  Result<std::string> Format() const;

  bool operator==(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = seconds_ <=> o.seconds_; c != 0) return c;
    return nanos_ <=> o.nanos_;
  }

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0..999999999
  int32_t offset_ = 0;   // seconds east of UTC
};

template <>
struct Codec<Time> {
  static constexpr std::string_view kTypeName = "Time";
  static Status Encode(Writer& w, const Time& t);
  static Status Decode(Decoder& d, Time& t);
  // A time is a nested value: never left out as empty, as records are not.
  static bool IsEmpty(const Time&) { return false; }
};

}  // namespace corvanesync::json
