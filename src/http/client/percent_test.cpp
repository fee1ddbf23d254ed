/*
 * Checks the escaping functions against tables of input and exact output, then decoding in both
 * plus modes and on malformed text. The escapers share one signature, so a table row can name the
 * function it tests.
 */
#include "http/client/percent.h"

#include <gtest/gtest.h>

namespace corvanesync::http {
namespace {

TEST(PercentEncoding, EachPartKeepsItsOwnSetOfBytes) {
  const struct {
    std::string (*escape)(std::string_view);
    std::string_view in, want;
  } cases[] = {
      {EscapePathSegment, "my/db name;x?", "my%2Fdb%20name%3Bx%3F"},
      {EscapePathSegment, "a-b_c.d~e:f@g&h=i+j$k", "a-b_c.d~e:f@g&h=i+j$k"},
      {EscapePathSegment, "!'(),*%", "%21%27%28%29%2C%2A%25"},
      {EscapePathSegment, "\xC3\xA9\x01", "%C3%A9%01"},
      {EscapePath, "/a b/!$&'()*+,;=:@~", "/a%20b/!$&'()*+,;=:@~"},
      {EscapePath, "/x?y#z%", "/x%3Fy%23z%25"},
      {EscapeQueryComponent, "a b+c/d&e=f", "a+b%2Bc%2Fd%26e%3Df"},
      {EscapeQueryComponent, "-._~AZaz09", "-._~AZaz09"},
  };
  // The input is printed on failure because the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(c.escape(c.in), c.want) << c.in;
}

// The row with "%00" gives its expected text a length of 3, since a plain literal would end at the
// zero byte.
TEST(PercentDecode, DecodesEscapesAndPlusOnlyWhereAsked) {
  const struct {
    std::string_view in;
    bool plus_as_space;
    std::string_view want;
  } cases[] = {
      {"my%2Fdb+x", false, "my/db+x"},
      {"my%2fdb+x", true, "my/db x"},
      {"%C3%A9%00", false, std::string_view("\xC3\xA9\0", 3)},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in, c.plus_as_space);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(PercentDecode, AMalformedEscapeFailsTheWholeText) {
  // These cover a non-hexadecimal pair, an escape cut after one digit, a lone "%" at the end, and
  // a bad first digit before a good second one.
  for (std::string_view bad : {"bad%zzescape", "cut%2", "%", "a%g1"}) {
    EXPECT_FALSE(PercentDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanesync::http
