/*
 * Checks times through their text form, their comparison, their wall-clock conversion and their
 * use as a record member. Most cases parse a text and format the result, so a mistake in either
 * direction shows up as a changed string. The rest look at the limits: the zero time, instants
 * before 1970, years at both ends of the range and input that must be refused.
 */
#include "json/time.h"

#include <gtest/gtest.h>

#include "json/errors.h"

namespace corvanesync::json {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Includes the first and last years that can be written, a leap day, a fraction with leading zeros
// and an instant just before 1970, where the count of seconds from 1970 is negative.
TEST(Time, TextsReadAndWrittenBackUnchanged) {
  for (const char* text : {
           "0001-01-01T00:00:00Z",
           "2024-05-06T07:08:09Z",
           "2024-05-06T07:08:09.5+02:00",
           "2024-05-06T07:08:09.000000001-05:30",
           "2024-02-29T23:59:59.123456789+14:00",
           "1969-12-31T23:59:59.999999999Z",
           "0000-01-01T00:00:00Z",
           "9999-12-31T23:59:59.999999999Z",
       }) {
    Result<Time> t = Time::Parse(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Message();
    EXPECT_EQ(t->Format().value(), text);
  }
}

// Trailing zeros, digits past the ninth and the spelling of a zero offset are not stored, so these
// texts come back in their shortest form.
TEST(Time, ReadingNormalisesOnlyWhatCarriesNoMeaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"2024-05-06T07:08:09.500000000Z", "2024-05-06T07:08:09.5Z"},
           Case{"2024-05-06T07:08:09.0Z", "2024-05-06T07:08:09Z"},
           Case{"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
           Case{"2024-05-06T07:08:09.1234567891234-01:00", "2024-05-06T07:08:09.123456789-01:00"},
       }) {
    EXPECT_EQ(Time::Parse(c.in).value().Format().value(), c.out) << c.in;
  }
}

// Each text breaks one rule, from the length and separators to the field ranges, the fraction and
// the zone. The empty one also shows that no separator is read before the length is known.
TEST(Time, MalformedTextsAreRefused) {
  for (const char* bad : {
           "",
           "2024-05-06",
           "2024-05-06 07:08:09Z",
           "2024-05-06T07:08:09",
           "2024-13-06T07:08:09Z",
           "2023-02-29T07:08:09Z",
           "2024-05-06T24:00:00Z",
           "2024-05-06T07:60:00Z",
           "2024-05-06T07:08:60Z",
           "2024-05-06T07:08:09.Z",
           "2024-05-06T07:08:09+2:00",
           "2024-05-06T07:08:09+24:00",
           "2024-05-06T07:08:09Zjunk",
           "24-05-06T07:08:09Z",
           "2024-05-06t07:08:09Z",
       }) {
    Result<Time> t = Time::Parse(bad);
    ASSERT_FALSE(t) << bad;
    // Just the common prefix is compared, so the reason after it can be reworded freely.
    EXPECT_NE(t.error().Message().find("parsing time"), std::string::npos);
  }
}

TEST(Time, ComparesInstantsAcrossZones) {
  const Time a = Time::Parse("2024-05-06T09:00:00+02:00").value();
  const Time b = Time::Parse("2024-05-06T07:00:00Z").value();
  const Time c = Time::Parse("2024-05-06T07:00:00.000000001Z").value();
  EXPECT_EQ(a, b);
  EXPECT_LT(b, c);
  EXPECT_GT(c, a);
  // In changes the offset alone, so 07:00Z is shown as 09:00 at +02:00.
  EXPECT_EQ(b.In(hours(2)).Format().value(), "2024-05-06T09:00:00+02:00");
  EXPECT_EQ(a.Offset(), hours(2));
}

TEST(Time, ZeroTimeAndWallClockReadings) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format().value(), "0001-01-01T00:00:00Z");
  // The year 1 lies far below what 64-bit nanoseconds from 1970 can hold, so the result is held at
  // the minimum.
  EXPECT_EQ(zero.ToWall(), WallTime::min());

  const WallTime wall = WallTime(std::chrono::seconds(1715000000) + std::chrono::nanoseconds(42));
  const Time t = Time::FromWall(wall, -minutes(90));
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.ToWall(), wall);
  // 1715000000 is 12:53:20 UTC, and 90 minutes less gives 11:23:20.
  EXPECT_EQ(t.Format().value(), "2024-05-06T11:23:20.000000042-01:30");
  // Rounding toward zero would give second 0 with a negative nanosecond part here.
  EXPECT_EQ(Time::FromWall(WallTime(std::chrono::nanoseconds(-1))).Format().value(), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, YearsBeyondFourDigitsCannotBeWritten) {
  const Time last = Time::Parse("9999-12-31T23:59:59Z").value();
  // The instant itself can be written in UTC; one hour east its local year becomes 10000.
  EXPECT_FALSE(last.In(hours(1)).Format());
  EXPECT_TRUE(Time().In(-hours(1)).Format());  // still the year 0
}

struct Stamped {
  Time at;
};
// omitempty is set on purpose: the zero time must still be written, as Codec<Time>::IsEmpty
// returns false.
CS_RECORD(Stamped, CS_FIELD(at, "at", omitempty))

TEST(Time, InARecordTimesAreNeverOmittedAndNullKeepsTheValue) {
  Stamped s;
  EXPECT_EQ(Marshal(s).value(), R"({"at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(Unmarshal(R"({"at":"2024-05-06T07:08:09.5+02:00"})", s));
  EXPECT_EQ(Marshal(s).value(), R"({"at":"2024-05-06T07:08:09.5+02:00"})");
  // Depends on the value read just before, which null must leave untouched, zone included.
  ASSERT_TRUE(Unmarshal(R"({"at":null})", s));
  EXPECT_EQ(Marshal(s).value(), R"({"at":"2024-05-06T07:08:09.5+02:00"})");

  auto st = Unmarshal(R"({"at":12})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::As<UnmarshalTypeError>(st.error())->Type, "Time");
  // A string passes the kind check, so this one is refused by Time::Parse rather than as a type
  // error.
  EXPECT_FALSE(Unmarshal(R"({"at":"yesterday"})", s));
}

}  // namespace
}  // namespace corvanesync::json
