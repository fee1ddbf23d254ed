/*
 * Checks both duration formatters against tables of inputs and expected texts, chosen around the
 * points where the unit changes.
 */
#include "base/utils/duration.h"

#include <gtest/gtest.h>

namespace corvanesync::utils {
namespace {

using namespace std::chrono_literals;

// The smallest Duration is the edge case here: its magnitude has no signed counterpart, so
// negating it as a signed count would overflow.
TEST(FormatDuration, WritesHoursMinutesAndSecondsWithUnitLetters) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},       {120s, "2m0s"}, {1h, "1h0m0s"},   {3723s + 500ms, "1h2m3.5s"},
      {1500ms, "1.5s"}, {59s, "59s"},   {500ms, "500ms"}, {1250us, "1.25ms"},
      {2us, "2µs"},     {7ns, "7ns"},   {-90s, "-1m30s"}, {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

// The rows show that amounts are cut, not rounded: 47 h 59 min stays "47 hours".
TEST(FormatRelativeDuration, DaysFromTwoDaysHoursFromTwoHoursElseMinutes) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {48h, "in 2 days"},         {71h, "in 2 days"},    {47h + 59min, "in 47 hours"}, {2h, "in 2 hours"},
      {119min, "in 119 minutes"}, {59s, "in 0 minutes"}, {-28h, "28 hours ago"},       {-73h, "3 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRelativeDuration(c.d), c.text);
}

}  // namespace
}  // namespace corvanesync::utils
