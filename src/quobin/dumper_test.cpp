/*
 * Checks the text and errors the dumper gives for values made by a `Builder`, built from JSON, or
 * spelled out as raw bytes. Most checks go through `JSONString`; the cut-off string goes to
 * `Dumper` directly, so that the partial output can be seen after the failure. Table tests share
 * one builder, which `OneValue` clears between cases.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quobin/builder.h"
#include "quobin/dumper.h"
#include "quobin/errors.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

// Clearing first lets one builder serve a whole loop: after each call it holds just the new value.
Slice OneValue(Builder& b, const Value& v) {
  b.Clear();
  EXPECT_TRUE(b.AddValue(v));
  return b.Slice().value();
}

// The cases sit on both sides of each switch to exponent form: 100000 has decimal exponent 5 and
// stays plain, 1000000 has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5 and
// becomes 1e-05.
TEST(Dumper, Doubles) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {2.0, "2"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {-2.5e-300, "-2.5e-300"},
  };
  Builder b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OneValue(b, NewDoubleValue(c.value)).JSONString().value_or("error"), c.text);
  }
}

TEST(Dumper, NaNAndInfinitiesHaveNoJSONForm) {
  Builder b;
  // These fail under the default options, too: writing null for unsupported types does not extend
  // to doubles.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const auto text = OneValue(b, NewDoubleValue(d)).JSONString();
    ASSERT_FALSE(text);
    EXPECT_TRUE(IsNoJSONEquivalent(text.error()));
  }
}

TEST(Dumper, UnsupportedTypes) {
  Builder b;
  const Slice date = OneValue(b, Value(ValueType::UTCDate, std::chrono::system_clock::time_point{}));
  EXPECT_EQ(date.JSONString().value(), "null");
  EXPECT_EQ(date.JSONString({.UnsupportedTypeBehavior = UnsupportedTypeBehavior::ConvertUnsupportedType}).value(),
            "\"(non-representable type UTCDate)\"");
  // 7 names no enumerator, but the enum has a fixed underlying type, so the cast is valid and must
  // lead to failure, not to null.
  for (auto behavior : {UnsupportedTypeBehavior::FailOnUnsupportedType, static_cast<UnsupportedTypeBehavior>(7)}) {
    const auto failed = date.JSONString({.UnsupportedTypeBehavior = behavior});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsNoJSONEquivalent(failed.error()));
  }
  const Slice binary = FromHex("c0 01 ff");
  EXPECT_EQ(binary.JSONString().value(), "null");
  EXPECT_EQ(FromHex("1e").JSONString().value(), "null");
}

TEST(Dumper, Strings) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
    DumperOptions options{};
  } cases[] = {
      {"escapes", "\"\\\b\f\n\r\t\x1f\x01", R"("\"\\\b\f\n\r\t\u001F\u0001")"},
      {"slash as it is", "a/b", R"("a/b")"},
      {"slash escaped", "a/b", R"("a\/b")", {.EscapeForwardSlashes = true}},
      {"é as it is", "\xc3\xa9", "\"\xc3\xa9\""},
      {"é escaped", "\xc3\xa9", R"("\u00E9")", {.EscapeUnicode = true}},
      {"three bytes escaped", "\xe2\x82\xac", R"("\u20AC")", {.EscapeUnicode = true}},
      {"four bytes as a surrogate pair", "\xf0\x9f\x98\x80", R"("\uD83D\uDE00")", {.EscapeUnicode = true}},
      {"a stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"a bad lead byte never swallows a quote", "\xc3\"", R"("\ufffd\"")"},
      {"a bad lead byte never swallows a backslash", "\xe2\x82\\", R"("\ufffd\ufffd\\")"},
      {"an overlong form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"bytes no sequence starts with", "\xf8\xff", R"("\ufffd\ufffd")"},
  };
  Builder b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = OneValue(b, NewStringValue(c.bytes)).JSONString(c.options);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.text);
    // Whatever the bytes, the text is one JSON string.
    EXPECT_TRUE(nlohmann::json::accept(*text));
  }
}

TEST(Dumper, ASequenceCutOffByTheEndFails) {
  Builder b;
  // c3 needs one more byte and the string ends there, hence the error; followed by a wrong byte,
  // as in the quote case above, it is replaced instead.
  const Slice s = OneValue(b, NewStringValue("A\xc3"));
  std::string out;
  const Status dumped = Dumper(out).Append(s);
  ASSERT_FALSE(dumped);
  EXPECT_TRUE(IsInvalidUtf8Sequence(dumped.error()));
  EXPECT_EQ(out, "\"A");
}

TEST(Dumper, CompoundsAndNumbers) {
  // The keys are deliberately out of order, and ordered_json keeps them so: the indexed object
  // prints them sorted, the unindexed one as listed here.
  const nlohmann::ordered_json value{{"b", 1},
                                     {"a", {2, -7, nullptr, true, false, "x"}},
                                     {"u", UINT64_MAX},
                                     {"i", INT64_MIN},
                                     {"o", nlohmann::ordered_json::object()}};
  const std::string bytes = BuildJSON(value).value();
  EXPECT_EQ(Slice(bytes).JSONString().value(),
            R"({"a":[2,-7,null,true,false,"x"],"b":1,"i":-9223372036854775808,"o":{},"u":18446744073709551615})");
  const std::string compact = BuildJSON(value, {.BuildUnindexedObjects = true}).value();
  EXPECT_EQ(Slice(compact).JSONString().value(),
            R"({"b":1,"a":[2,-7,null,true,false,"x"],"u":18446744073709551615,"i":-9223372036854775808,"o":{}})");
  EXPECT_EQ(FromHex("0b 0b 02 31 41 78 32 41 79 03 06").JSONString().value(), R"({"_key":"x","_rev":"y"})");
}

TEST(Dumper, NestingIsBoundedAsTheJSONReaderBoundsIt) {
  for (int depth : {1000, 1001}) {
    SCOPED_TRACE(depth);
    Builder b;
    // The builder accepts 1001 levels, so the failure below comes from the dumper.
    for (int i = 0; i < depth; ++i) ASSERT_TRUE(b.OpenArray());
    for (int i = 0; i < depth; ++i) ASSERT_TRUE(b.Close());
    const auto text = b.Slice()->JSONString();
    if (depth == 1000) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, std::string(1000, '[') + std::string(1000, ']'));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), "exceeded max depth of 1000");
    }
  }
}

TEST(Dumper, CorruptValuesFailWithoutReadingPastThem) {
  for (const char* hex : {"02 05 31 32", "0b 06 01 41 61 03", "14 05 41 61 01", "45 61 62"}) {
    SCOPED_TRACE(hex);
    const std::string bytes = Unhex(hex);
    // A std::string keeps a terminating zero after its bytes, where a read one past the end would
    // go unnoticed; the vector has no such byte.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    const auto text = Slice(std::span<const uint8_t>(exact)).JSONString();
    ASSERT_FALSE(text);
    EXPECT_TRUE(IsValueOutOfBounds(text.error())) << text.error().Message();
  }
}

}  // namespace
}  // namespace corvanesync::quobin
