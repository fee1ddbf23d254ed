/*
 * Checks how a version is split into parts, ordered against another and carried as JSON. The first
 * two tests run tables of cases in which malformed, signed, missing and oversized parts stand
 * beside ordinary ones, and each failure prints the text that caused it.
 */
#include "driver/v2/corvanedb/version.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvanesync::corvanedb {
namespace {

TEST(Version, CompareToOrdersMajorMinorThenSubAsNumberOrText) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"3.10.0", "3.9.12", 1},        // minor parts are numbers, not text
      {"3.11", "3.11.0", -1},         // empty sub part is text: "" < "0"
      {"3.11.0", "3.11.0-rc.1", -1},  // "0" is a prefix of "0-rc.1"
      {"3.10.5-1", "3.10.10", 1},     // text: "5-1" > "10"
      {"3.11.10", "3.11.9", 1},
      {"3.11.4-a", "3.11.4-b", -1},
      {"3.11.4-a", "3.11.4-a", 0},
      {"3.11.4.1", "3.11.4.2", -1},  // "4.1" is no integer: text
      {"3.11.4.1", "3.11.10", 1},
      {"3.7.0", "3.8.0", -1},
      {"4.0.0", "3.99.99", 1},
      {"3.08.1", "3.8.1", 0},  // leading zeros are allowed
      {"3.8.+1", "3.8.1", 0},
      {"x.y.z", "0.0.z", 0},
      {"", "0.0", 0},
      {"", "0.0.0", -1},
      {"99999999999999999999.0", "9223372036854775807.0", 0},      // saturates
      {"3.9.99999999999999999999", "3.9.9223372036854775807", 1},  // saturated sub part is text
  };
  // Each pair is compared both ways, and swapping the sides must negate the result; a 0 stays 0.
  for (const auto& c : cases) {
    EXPECT_EQ(Version(c.a).CompareTo(Version(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Version(c.b).CompareTo(Version(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Version, PartsAreReadBetweenDots) {
  const struct {
    const char* v;
    int64_t major;
    int64_t minor;
    const char* sub;
    int64_t subInt;
    bool subIsInt;
  } cases[] = {
      {"3.11.4", 3, 11, "4", 4, true},
      {"3.11.4-1", 3, 11, "4-1", 0, false},
      {"3.11", 3, 11, "", 0, false},
      {"3", 3, 0, "", 0, false},
      {"", 0, 0, "", 0, false},
      {"x.y.z", 0, 0, "z", 0, false},
      {"3.11.4.1", 3, 11, "4.1", 0, false},
      {"-3.+4.-5", -3, 4, "-5", -5, true},
      {" 3.1.2", 0, 1, "2", 2, true},
      {"99999999999999999999.1.-99999999999999999999", std::numeric_limits<int64_t>::max(), 1, "-99999999999999999999",
       std::numeric_limits<int64_t>::min(), false},
  };
  // A part that is no integer reads as 0, as the leading blank in " 3.1.2" shows for the major
  // part. An oversized one reads as the nearest 64-bit limit, and for the sub part the flag is
  // then false.
  for (const auto& c : cases) {
    const Version v(c.v);
    EXPECT_EQ(v.Major(), c.major) << c.v;
    EXPECT_EQ(v.Minor(), c.minor) << c.v;
    EXPECT_EQ(v.Sub(), c.sub) << c.v;
    EXPECT_EQ(v.SubInt(), std::make_pair(c.subInt, c.subIsInt)) << c.v;
  }
}

TEST(Version, TravelsAsAJsonString) {
  Version v;
  ASSERT_TRUE(json::Unmarshal(R"("3.11.4")", v));
  EXPECT_EQ(v.String(), "3.11.4");
  // Relies on the text decoded just above: null leaves the version as it was instead of clearing
  // it.
  ASSERT_TRUE(json::Unmarshal("null", v));
  EXPECT_EQ(v.String(), "3.11.4");
  EXPECT_EQ(json::Marshal(v).value(), R"("3.11.4")");
  // A bare JSON number is refused, even though its digits look like a version.
  EXPECT_FALSE(json::Unmarshal("3.11", v));
}

}  // namespace
}  // namespace corvanesync::corvanedb
