/*
 * Checks random texts and bytes by length, alphabet and lack of repetition. The expectations on
 * randomness are statistical, with sizes chosen so that a chance failure is negligible.
 */
#include "base/utils/random_text.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace corvanesync::utils {
namespace {

TEST(RandomAlphanumeric, GivesTheAskedLengthOfLettersAndDigitsOnly) {
  // 0 skips the drawing loop, and 100 needs more than one 32-byte draw.
  for (std::size_t n : {0u, 1u, 8u, 100u}) {
    const std::string s = RandomAlphanumeric(n);
    EXPECT_EQ(s.size(), n);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
  }
}

TEST(RandomAlphanumeric, DrawsEveryCharacterAnew) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomAlphanumeric(8));
  // There are 62^8, about 2.2e14, possible texts, so a repeat among 100 is very unlikely.
  EXPECT_EQ(seen.size(), 100u);
  std::set<char> chars;
  for (char c : RandomAlphanumeric(10000)) chars.insert(c);
  // A given character is missing from 10000 draws with probability (61/62)^10000, below 1e-70.
  EXPECT_EQ(chars.size(), 62u);
}

TEST(RandomBytes, FillsTheWholeSpanAnewEachTime) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  // 64 zero bytes from a fair source: about one chance in 2^512.
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
}

}  // namespace
}  // namespace corvanesync::utils
