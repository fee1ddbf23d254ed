/*
 * Turns RFC 3339 text and wall-clock readings into whole seconds from the start of the year 1,
 * with nanoseconds and a zone offset beside them, and back again. The seconds are kept in UTC:
 * Parse subtracts the offset it reads and Format adds it back before splitting the sum into a date
 * and a time of day. Divisions round down, so instants before 1970 or before the year 1 still get
 * a non-negative remainder. The codec passes through the same Parse and Format, so JSON values
 * follow their rules.
 */
#include "json/time.h"

#include <fmt/format.h>

#include "json/errors.h"

namespace corvanesync::json {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kSecondsPerDay = 86400;
// 1970-01-01 counted from 0001-01-01.
constexpr int64_t kUnixToZero = 62135596800;

// Negative for the year 0: 0000-01-01 gives -366, the lowest day that Format accepts.
int64_t DaysFromYear1(const std::chrono::year_month_day& ymd) {
  return (sys_days(ymd) - sys_days(std::chrono::year(1) / 1 / 1)).count();
}

// Plain division rounds toward zero, so 1 is taken off when there is a remainder and the signs
// differ: -1 by 86400 gives -1, not 0. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Reads `n` decimal digits at `pos`; -1 when any is missing.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checked before the loop, so the reads below stay inside `s` even for an empty text.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error ParseError(std::string_view text, std::string_view why) {
  return errors::Newf("parsing time \"{}\": {}", text, why);
}

}  // namespace

Time Time::FromWall(WallTime t, std::chrono::seconds offset) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time r;
  // Rounding down keeps nanos_ in 0..999999999: -1 ns becomes second -1 and 999999999 ns.
  const int64_t sec = FloorDiv(ns, 1'000'000'000);
  r.seconds_ = sec + kUnixToZero;
  r.nanos_ = static_cast<int32_t>(ns - sec * 1'000'000'000);
  r.offset_ = static_cast<int32_t>(offset.count());
  return r;
}

WallTime Time::ToWall() const {
  using Ns = std::chrono::nanoseconds;
  // One second short of the full range, so that adding nanos_ to the product below cannot
  // overflow.
  constexpr int64_t kMaxSeconds = Ns::max().count() / 1'000'000'000 - 1;
  const int64_t unix = seconds_ - kUnixToZero;
  if (unix < -kMaxSeconds) return WallTime::min();
  if (unix > kMaxSeconds) return WallTime::max();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Ns(unix * 1'000'000'000 + nanos_)));
}

Time Time::In(std::chrono::seconds offset) const {
  Time r = *this;
  r.offset_ = static_cast<int32_t>(offset.count());
  return r;
}

Result<std::string> Time::Format() const {
  const int64_t local = seconds_ + offset_;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  // Never negative, as `day` is rounded down: the zero time at -01:00 has local -3600, hence day
  // -1 and second 82800, which is 23:00 on 0000-12-31.
  const int64_t secOfDay = local - day * kSecondsPerDay;
  // The year 0 (a leap year) starts 366 days before the year 1; the year
  // 10000 starts 3652059 days after it.
  if (day < -366 || day >= 3'652'059) return Fail(errors::New("time: year outside of range [0,9999]"));
  const std::chrono::year_month_day ymd(sys_days(std::chrono::year(1) / 1 / 1) + days(day));
  const int year = static_cast<int>(ymd.year());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos_ != 0) {
    // Padded to nine digits first so that leading zeros keep their place: 500000000 is cut to "5",
    // while 1 stays "000000001". As nanos_ is not zero here, at least one digit is left.
    std::string frac = fmt::format("{:09}", nanos_);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // The digit checks come first: a `second` that was read proves at least 19 characters, so the
  // separators can then be indexed.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return Fail(ParseError(text, "not in the form YYYY-MM-DDTHH:MM:SS"));
  }
  const std::chrono::year_month_day ymd(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day)));
  // Catches month 13 and also 29 February outside leap years.
  if (!ymd.ok()) return Fail(ParseError(text, "day out of range"));
  if (hour > 23 || minute > 59 || second > 59) return Fail(ParseError(text, "time of day out of range"));

  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100000000 ns, so ".5" adds 500000000. After nine digits `scale` has
      // reached 0 and further digits add nothing, so a long fraction is cut and cannot overflow.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(ParseError(text, "missing fraction digits"));
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = Digits(text, pos + 1, 2);
    const int om = Digits(text, pos + 4, 2);
    // `om` read successfully means the text reaches pos + 6, so the colon at pos + 3 is within it.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return Fail(ParseError(text, "bad zone offset"));
    if (oh > 23 || om > 59) return Fail(ParseError(text, "zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(text, "missing zone"));
  }
  if (pos != text.size()) return Fail(ParseError(text, "extra text after the zone"));

  Time t;
  // The offset is subtracted to reach UTC: 09:00 at +02:00 is 32400 - 7200 = 25200, or 07:00Z.
  t.seconds_ = DaysFromYear1(ymd) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

Status Codec<Time>::Encode(Writer& w, const Time& t) {
  // A year that cannot be written fails here before String is called, so no part of the value is
  // written.
  w.String(CS_TRY(t.Format()));
  return Ok();
}

Status Codec<Time>::Decode(Decoder& d, Time& t) {
  // Taken before Skip moves past the value, so that a type error carries the earlier position.
  const std::size_t at = d.InputOffset();
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kNull) return d.ReadNull();
  if (kind != ValueKind::kString) {
    CS_CHECK(d.Skip());
    return Fail(d.TypeError(std::string(detail::KindName(kind)), kTypeName, at));
  }
  std::string text;
  CS_CHECK(d.ReadString(text));
  // `t` is assigned after a successful parse, so a malformed text leaves the old value in place.
  t = CS_TRY(Time::Parse(text));
  return Ok();
}

}  // namespace corvanesync::json
