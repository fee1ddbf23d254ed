/*
 * Pins the exact text the JSON writer produces for numbers, strings and generic nlohmann values,
 * and the inputs it refuses. Scalars are appended to a plain string through the Append functions,
 * while generic values and refusals go through a Writer, whose Buffer holds the text. The tables
 * pair an input with its full expected output, so a new case is one more row.
 */
#include "json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/errors.h"

namespace corvanesync::json {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the text is still returned, so the caller's comparison reports its row as well.
std::string DoubleText(double v) {
  std::string out;
  auto st = AppendDouble(out, v);
  EXPECT_TRUE(st) << v;
  return out;
}

TEST(Writer, DoublesUsePlainFormInsideTheWireRangeAndShortExponentsOutside) {
  // The rows sit on both sides of the switch in form: 0.000001 and 1e20 stay plain, 9.99e-7 and
  // 1e21 take an exponent, which is never padded (1e-7, not 1e-07). Digits are the shortest that
  // read back to the same double, then zeros: 18446744073709551615.0 is stored as 2^64 and comes
  // out as 18446744073709552000. Negative zero keeps its sign.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {123456.5, "123456.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {2.0, "2"},
      {1e20, "100000000000000000000"},
      {1e6, "1000000"},
      {0.1, "0.1"},
      {-1.5e-10, "-1.5e-10"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {18446744073709551615.0, "18446744073709552000"},
      {9.223372036854775807e18, "9223372036854776000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoubleText(c.v), c.text) << c.text;
}

// A float must not be widened and written as a double: 0.1f would then come out as
// 0.10000000149011612. 16777217 is 2^24 + 1, which a float cannot hold, so 16777216 is expected.
TEST(Writer, FloatsAreShortestAsFloat32) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"}, {1e21f, "1e+21"}, {1e-7f, "1e-7"}, {16777217.0f, "16777216"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.v));
    EXPECT_EQ(out, c.text);
  }
}

TEST(Writer, NaNAndInfinityHaveNoJsonForm) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Writer w;
    auto st = w.Double(v);
    ASSERT_FALSE(st);
    EXPECT_NE(errors::As<UnsupportedValueError>(st.error()), nullptr);
    EXPECT_NE(st.error().Message().find("unsupported value"), std::string::npos);
  }
  // The NaN follows a good element, so the refusal has to travel out of the array to the caller.
  // Only the statuses are checked here, not what the buffer holds after a failure.
  Writer w;
  EXPECT_FALSE(w.Value(nlohmann::json::array({1.0, std::nan("")})));
  EXPECT_FALSE(w.Float(std::numeric_limits<float>::infinity()));
}

TEST(Writer, StringsEscapeHtmlSeparatorsControlsAndInvalidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f\x7f", "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff", R"("a\ufffd")"},
      {"A\xc3", R"("A\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

// Long strings are looked at a word at a time: a byte that needs care is
// found wherever it lies in a word, and runs of such bytes too.
TEST(Writer, StringsEscapeEveryByteThatNeedsItWhereverItLies) {
  // The expected texts carry no outer quotes, because the loop adds them around the padding.
  const struct {
    std::string in;
    std::string out;
  } specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},         {"<", R"(\u003c)"},
      {">", R"(\u003e)"},    {"&", R"(\u0026)"},      {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"}, {"\x7f", "\x7f"},        {"\u00e9", "\u00e9"},
      {"\xff", R"(\ufffd)"}, {"\u2028", R"(\u2028)"}, {"<<>>&&\"\"", R"(\u003c\u003c\u003e\u003e\u0026\u0026\"\")"}};
  for (const auto& c : specials) {
    // The padding totals 20 bytes, so the special starts at each offset from 0 to 20. With words
    // of eight bytes that meets every position in a word at least twice, and the eight-byte run in
    // the last row also straddles two words, for example at offset 4.
    for (size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'z');
      std::string out;
      AppendString(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + c.out + after + "\"") << c.out << " at " << at;
    }
  }
}

// Order goes by raw bytes: "B" (0x42) comes before "a" (0x61), and "z" (0x7a) before "é", whose
// first byte is 0xc3. The largest uint64 must keep all its digits, which it would lose on a way
// through double.
TEST(Writer, GenericValuesWriteObjectKeysInByteOrder) {
  const auto v =
      nlohmann::json::parse(R"({"b":1,"a":[true,null,-3,2.5,"x"],"B":{"\u00e9":1,"z":18446744073709551615}})");
  Writer w;
  ASSERT_TRUE(w.Value(v));
  EXPECT_EQ(w.Buffer(), "{\"B\":{\"z\":18446744073709551615,\"\u00e9\":1},\"a\":[true,null,-3,2.5,\"x\"],\"b\":1}");
}

TEST(Writer, NestingBeyondTheLimitFailsInsteadOfOverflowingTheStack) {
  // One empty array wrapped kMaxNestingDepth times gives kMaxNestingDepth + 1 levels.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < kMaxNestingDepth; ++i) deep = nlohmann::json::array({std::move(deep)});
  Writer w;
  auto st = w.Value(deep);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<UnsupportedValueError>(st.error()), nullptr);
}

}  // namespace
}  // namespace corvanesync::json
