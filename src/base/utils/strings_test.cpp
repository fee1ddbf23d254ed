/*
 * Checks trimming, case folding and splitting, mostly through tables of inputs and wanted results.
 * The inputs sit at the edges of the ASCII rules: bytes next to the letter ranges, UTF-8
 * sequences, empty texts and separators at the ends.
 */
#include "base/utils/strings.h"

#include <gtest/gtest.h>

namespace corvanesync::utils {
namespace {

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b\t\r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is no ASCII space
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "[" << c.in << "]";
}

// "@" (0x40) and "`" (0x60) differ by 0x20, as "A" and "a" do, and so do "[" and "{". Folding by
// flipping that bit without a range check would wrongly make them equal.
TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"BEARER ", "bearer ", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // neighbours of the letter ranges
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(HasPrefixFold, MatchesAPrefixInAnyCase) {
  EXPECT_TRUE(HasPrefixFold("Bearer abc", "bearer "));
  EXPECT_TRUE(HasPrefixFold("basic", "BASIC"));
  EXPECT_FALSE(HasPrefixFold("bear", "bearer"));
  // The prefix occurs in the text, but not at its start.
  EXPECT_FALSE(HasPrefixFold("xbearer", "bearer"));
}

TEST(Split, KeepsEmptyParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", '/'), V{""});
  EXPECT_EQ(Split("a", '/'), V{"a"});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(Split("a//b/", '/'), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("/a", '/'), (V{"", "a"}));
}

}  // namespace
}  // namespace corvanesync::utils
