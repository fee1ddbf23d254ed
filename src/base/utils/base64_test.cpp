#include "base/utils/base64.h"

#include <gtest/gtest.h>

namespace corvanesync::base64 {
namespace {

// The test vectors of RFC 4648, in both alphabets.
TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    std::string_view in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.std) << c.in;
    EXPECT_EQ(EncodeURL(c.in), c.url) << c.in;
    std::string back;
    std::size_t bad = 0;
    EXPECT_TRUE(Decode(c.std, back, bad)) << c.std;
    EXPECT_EQ(back, c.in);
    EXPECT_EQ(DecodeURL(c.url), std::optional<std::string>(c.in)) << c.url;
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  std::size_t bad = 0;
  ASSERT_TRUE(Decode(Encode(all), back, bad));
  EXPECT_EQ(back, all);
  EXPECT_EQ(DecodeURL(EncodeURL(all)), all);
}

TEST(Base64, StandardDecodingIsStrictAndNamesTheBadByte) {
  const struct {
    std::string_view in;
    std::size_t bad;
  } cases[] = {
      {"aGk", 3},                     // short of a full group
      {"a=Gk", 1},                    // padding too early
      {"aG=k", 3},                    // data inside the padding
      {"aG!=", 2},                    // outside the alphabet
      {"=aGk", 0},  {"aGk=aGk=", 4},  // data after the padded group
      {"aG-_", 2},                    // the URL alphabet is not the standard one
      {"aGk==", 4},                   // padding beyond the group
  };
  for (const auto& c : cases) {
    std::string out;
    std::size_t bad = 99;
    EXPECT_FALSE(Decode(c.in, out, bad)) << c.in;
    EXPECT_EQ(bad, c.bad) << c.in;
  }
}

TEST(Base64, StandardDecodingSkipsLineBreaks) {
  std::string out;
  std::size_t bad = 0;
  ASSERT_TRUE(Decode("Zm9v\r\nYmFy\n", out, bad));
  EXPECT_EQ(out, "foobar");
  ASSERT_TRUE(Decode("Zg=\n=", out, bad));
  EXPECT_EQ(out, "f");
}

TEST(Base64, URLDecodingRefusesPaddingForeignCharactersAndLeftOverBits) {
  for (std::string_view bad : {"Zg==", "Z", "Zm9v+", "Zm9/", "Zh", "Zm9"}) {
    EXPECT_EQ(DecodeURL(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvanesync::base64
