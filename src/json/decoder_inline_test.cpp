// The Decoder's inline reads (keys in their written form, short strings,
// integers, booleans, brackets and commas) give exactly what its full reads
// give: the same values, and the same errors at the same offsets. A whole
// buffer with room after the value takes the inline reads; the same text
// handed over a byte at a time through a 16-byte window never has the room
// they need, so each case compares the two.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/decoder.h"
#include "json/errors.h"
#include "json/pieces_testing.h"

namespace corvanesync::json {
namespace {

struct Mixed {
  std::string s;
  int64_t i64 = 0;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  bool b = false;
  std::vector<int32_t> list;
  std::string longName;
};
CS_RECORD(Mixed, CS_FIELD(s, "s"), CS_FIELD(i64, "i64"), CS_FIELD(i8, "i8"), CS_FIELD(u16, "u16"), CS_FIELD(u64, "u64"),
          CS_FIELD(b, "b"), CS_FIELD(list, "list"), CS_FIELD(longName, "a_key_longer_than_a_vector"))

// A record nested in itself, for the depth bound.
struct Nested {
  std::vector<Nested> kids;
};
CS_RECORD(Nested, CS_FIELD(kids, "kids"))

std::string Describe(const Mixed& m) {
  std::string list;
  for (const int32_t e : m.list) list += std::to_string(e) + ",";
  return fmt::format("s=<{}> i64={} i8={} u16={} u64={} b={} list=[{}] long=<{}>", m.s, m.i64, m.i8, m.u16, m.u64, m.b,
                     list, m.longName);
}
std::string Describe(const std::vector<Mixed>& records) {
  std::string out;
  for (const Mixed& m : records) out += Describe(m) + "\n";
  return out;
}
std::string Describe(const std::vector<Nested>& nodes);
std::string Describe(const Nested& n) { return Describe(n.kids); }
std::string Describe(const std::vector<Nested>& nodes) {
  std::string out = "(";
  for (const Nested& n : nodes) out += Describe(n);
  return out + ")";
}

// The description of a Mixed with what `set` sets.
template <class F>
std::string Want(F set) {
  Mixed m;
  set(m);
  return Describe(m);
}

// Reads one T and the end of the input; the value read or the error.
template <class T>
std::string Read(Decoder& d) {
  T v;
  Status s = DecodeValue(d, v);
  if (s) s = d.ExpectEnd();
  return s ? Describe(v) : "error: " + s.error().Message();
}

// `text` read whole, and then streamed: a byte at a time through a 16-byte
// window, which never has room for the inline reads, and in pieces of a
// few bytes through a larger window, which has room for them except where
// the input read so far ends. All have the same room after the value
// (spaces), so that offsets at the end agree.
template <class T>
std::vector<std::string> Readings(const std::string& text) {
  const std::string padded = text + std::string(32, ' ');
  Decoder whole(padded);
  std::vector<std::string> out = {Read<T>(whole)};
  const struct {
    std::size_t piece;
    std::size_t window;
  } streams[] = {{1, 16}, {3, 4096}, {16, 4096}, {17, 4096}};
  for (const auto& s : streams) {
    Decoder streamed(Pieces(padded, s.piece), s.window);
    out.push_back(Read<T>(streamed));
  }
  return out;
}

// The outcome of reading `text` whole, after checking that every streamed
// reading gives it too.
template <class T>
std::string ReadAllWays(const std::string& text) {
  const std::vector<std::string> got = Readings<T>(text);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[0]) << "reading " << i << " of " << text;
  return got[0];
}

template <class T>
void ExpectSame(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) ReadAllWays<T>(text);
}

TEST(DecoderInline, StringsEndingOrBrokenAtEveryOffsetOfAVector) {
  std::vector<std::string> texts;
  std::string plain;
  for (int i = 0; i < 40; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  // The closing quote at every offset, across the 16 bytes read at once.
  for (std::size_t n = 0; n <= plain.size(); ++n) texts.push_back(R"({"s":")" + plain.substr(0, n) + R"("})");
  // Each byte that ends a plain run, at every offset.
  const std::string specials[] = {R"(\")", R"(\\)", R"(\n)", R"(\u00e9)", "\xc3\xa9", "\xff", "\x01", "\x7f"};
  for (const std::string& sp : specials) {
    for (std::size_t at = 0; at <= 20; ++at) {
      texts.push_back(R"({"s":")" + plain.substr(0, at) + sp + plain.substr(at, 20 - at) + R"("})");
    }
  }
  // Cut inside the string.
  for (std::size_t n = 0; n <= 20; ++n) texts.push_back(R"({"s":")" + plain.substr(0, n));
  ExpectSame<Mixed>(texts);

  // And what they give.
  EXPECT_EQ(ReadAllWays<Mixed>(R"({"s":"abc\"d"})"), Want([](Mixed& m) { m.s = "abc\"d"; }));
  EXPECT_EQ(ReadAllWays<Mixed>(R"({"s":"0123456789abcde"})"), Want([](Mixed& m) { m.s = "0123456789abcde"; }));
  EXPECT_EQ(ReadAllWays<Mixed>("{\"s\":\"ab\xff\"}"), Want([](Mixed& m) { m.s = "ab\xef\xbf\xbd"; }));
}

TEST(DecoderInline, IntegersOfEveryLengthSignAndRange) {
  std::vector<std::string> numbers = {
      "0",
      "-0",
      "7",
      "-7",
      "00",
      "01",
      "-01",
      "1.5",
      "1e3",
      "1E3",
      "1e",
      "1.",
      "-",
      "--1",
      "+1",
      ".5",
      "1x",
      "127",
      "128",
      "-128",
      "-129",
      "255",
      "256",
      "-1",
      "65535",
      "65536",
      "1.0e0",
      "2E+1",
      "3e-1",
      "0.0",
      "-0.5",
      "12 ",
      "12,",
      "12]",
      "12}",
      "tru",
      "9223372036854775807",
      "-9223372036854775808",
      "9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999",
  };
  // Each digit count, across the eight read at once and the 18 read
  // inline, with every digit and both signs.
  for (int n = 1; n <= 21; ++n) {
    std::string digits;
    for (int i = 0; i < n; ++i) digits.push_back(static_cast<char>('1' + (i * 7 + n) % 9));
    numbers.push_back(digits);
    numbers.push_back("-" + digits);
    numbers.push_back(std::string(static_cast<std::size_t>(n), '9'));
    numbers.push_back("1" + std::string(static_cast<std::size_t>(n - 1), '0'));
    numbers.push_back(digits + ".5");
    numbers.push_back(digits + "e2");
  }
  std::vector<std::string> texts;
  for (const char* field : {"i64", "i8", "u16", "u64"}) {
    for (const std::string& n : numbers) texts.push_back(fmt::format(R"({{"{}":{}}})", field, n));
    for (const std::string& n : numbers) texts.push_back(fmt::format(R"({{"{}":{},"b":true}})", field, n));
  }
  for (const std::string& n : numbers) texts.push_back(fmt::format(R"({{"list":[{},{}]}})", n, n));
  ExpectSame<Mixed>(texts);

  EXPECT_EQ(ReadAllWays<Mixed>(R"({"i64":-1234567890123456789})"),
            Want([](Mixed& m) { m.i64 = -1234567890123456789; }));
  EXPECT_EQ(ReadAllWays<Mixed>(R"({"u64":123456789012345678})"), Want([](Mixed& m) { m.u64 = 123456789012345678; }));
  EXPECT_EQ(ReadAllWays<Mixed>(R"({"i8":-128,"u16":65535})"), Want([](Mixed& m) {
              m.i8 = -128;
              m.u16 = 65535;
            }));
}

TEST(DecoderInline, KeysBooleansAndDelimiters) {
  ExpectSame<Mixed>({
      R"({"s":"x","i64":1,"i8":2,"u16":3,"u64":4,"b":true,"list":[5,6],"a_key_longer_than_a_vector":"y"})",
      R"({"a_key_longer_than_a_vector":"y","list":[5,6],"b":true,"u64":4,"u16":3,"i8":2,"i64":1,"s":"x"})",
      R"({ "s" : "x" , "i64" : 1 })",
      R"({"s" :"x"})",
      R"({"s": "x"})",
      R"({"S":"x","I64":1})",
      R"({"\u0073":"x"})",
      R"({"s":"x","s":"y"})",
      R"({"ss":1,"s":"x","i":2})",
      R"({"a_key_longer_than_a_vector":"y"})",
      R"({"A_KEY_LONGER_THAN_A_VECTOR":"y"})",
      R"({"a_key_longer_than_a_vecto":"y"})",
      R"({"a_key_longer_than_a_vector_":"y"})",
      // Where the long key is the one tried first.
      R"({"list":[],"a_key_longer_than_a_vector":"y"})",
      R"({"list":[],"a_key_longer_than_a_vecto":"y"})",
      R"({"list":[],"a_key_longer_than_a_vector_":"y"})",
      R"({"list":[],"a_key_longer_than_a_vectoR":"y"})",
      R"({"a_key_longer_than_a_vector" : "y"})",
      R"({"s":"x",})",
      R"({"s":"x")",
      R"({"s":"x"}})",
      R"({"s"})",
      R"({"s" "x"})",
      R"({,"s":"x"})",
      R"({"s":"x";"i64":1})",
      R"({})",
      R"({ })",
      R"(})",
      R"({"b":true})",
      R"({"b":false})",
      R"({"b":tru})",
      R"({"b":truex})",
      R"({"b":fals})",
      R"({"b":"true"})",
      R"({"b":null})",
      R"({"b":1})",
      R"({"list":[]})",
      R"({"list":[ ]})",
      R"({"list":[1 ,2]})",
      R"({"list":[1,,2]})",
      R"({"list":[,1]})",
      R"({"list":[1 2]})",
      R"({"list":[1]]})",
      R"({"list":[1})",
      R"({"list":null})",
  });
}

// Many records through small windows in pieces of every small size: the
// ends of the input read so far fall inside keys, strings and numbers at
// every offset, with earlier input left in the window's buffer past its
// end. Each record's values differ, so that reading a stale byte shows.
TEST(DecoderInline, RecordsAcrossTheEndsOfPiecesAndWindows) {
  std::string text = "[";
  for (int i = 0; i < 120; ++i) {
    std::string name;
    for (int k = 0; k < i % 21; ++k) name.push_back(static_cast<char>('a' + (i + k) % 26));
    const std::string s = i % 7 == 3 ? name + "\\n" : name;
    const int64_t i64 = (i % 2 == 0 ? -1 : 1) * ((int64_t{1} << (i % 56)) + i);
    text += fmt::format(R"({}{{"s":"{}","i64":{},"u16":{},"b":{},"list":[{},{}],"a_key_longer_than_a_vector":"{}"}})",
                        i == 0 ? "" : ",", s, i64, (i * 997) % 65536, i % 3 == 0 ? "true" : "false", i, -i * 31,
                        name.substr(0, static_cast<std::size_t>(i % 5)));
  }
  text += "]";
  Decoder whole(text);
  const std::string want = Read<std::vector<Mixed>>(whole);
  ASSERT_FALSE(want.starts_with("error: ")) << want;
  for (std::size_t window : {16, 32, 48, 64}) {
    for (std::size_t piece = 1; piece <= 33; ++piece) {
      Decoder streamed(Pieces(text, piece), window);
      EXPECT_EQ(Read<std::vector<Mixed>>(streamed), want) << "pieces of " << piece << ", window " << window;
    }
  }
}

// Skipped values are scanned without the stack and without a bound, the
// same way whole and streamed, past the fast path's 64 levels too.
TEST(DecoderInline, SkippedValuesAtAnyDepthAndTheirFaults) {
  // Objects and arrays by turns, the innermost holding `inner`.
  auto nested = [](int levels, const std::string& inner, const std::string& innermostClose) {
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
      const bool object = i % 2 == 0;
      open += object ? R"({"k": )" : "[1, ";
      close = (i + 1 == levels ? innermostClose : std::string(object ? "}" : "]")) + close;
    }
    return open + inner + close;
  };
  std::vector<std::string> texts;
  for (int levels : {1, 2, 63, 64, 65, 2 * kMaxNestingDepth + 1}) {
    const std::string innermost = levels % 2 == 1 ? "}" : "]";
    const std::string wrong = levels % 2 == 1 ? "]" : "}";
    for (const std::string& value : {nested(levels, R"("x")", innermost), nested(levels, R"("x")", wrong),
                                     nested(levels, R"("x" "y")", innermost), nested(levels, "", innermost)}) {
      texts.push_back(R"({"unknown":)" + value + R"(,"i8":1})");
      texts.push_back(R"({"unknown":)" + value);
    }
  }
  ExpectSame<Mixed>(texts);
  EXPECT_EQ(ReadAllWays<Mixed>(R"({"unknown":)" + nested(2 * kMaxNestingDepth + 1, "{}", "}") + R"(,"i8":1})"),
            Want([](Mixed& m) { m.i8 = 1; }));

  // How deeply a skipped value nests, an empty innermost one counting.
  for (int levels : {1, 2, 63, 64, 65, 2 * kMaxNestingDepth + 1}) {
    SCOPED_TRACE(levels);
    for (const std::string& inner : {std::string(R"("x")"), std::string(levels % 2 == 1 ? "[]" : "{}")}) {
      const std::string value = nested(levels, inner, levels % 2 == 1 ? "}" : "]") + " ";
      const int want = inner == R"("x")" ? levels : levels + 1;
      Decoder whole(value);
      Decoder streamed(Pieces(value, 1), 16);
      for (Decoder* d : {&whole, &streamed}) {
        int got = -1;
        ASSERT_TRUE(d->Skip(got));
        EXPECT_EQ(got, want);
      }
    }
  }
  Decoder scalar("17 ");
  int none = -1;
  ASSERT_TRUE(scalar.Skip(none));
  EXPECT_EQ(none, 0);
}

TEST(DecoderInline, NestingBoundAsOnTheFullPath) {
  // `levels` records, each an object holding an array.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"kids":[)";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  const int most = kMaxNestingDepth / 2;
  const std::string tooDeep =
      fmt::format("error: json: exceeded max depth of {} at offset {}", kMaxNestingDepth, 9 * most);
  // Objects at the odd depths: the first past the bound is an object.
  EXPECT_FALSE(ReadAllWays<Nested>(nested(most)).starts_with("error: "));
  EXPECT_EQ(ReadAllWays<Nested>(nested(most + 1)), tooDeep);
  // Inside an array, arrays at the odd depths: the first past the bound
  // is an array.
  EXPECT_FALSE(ReadAllWays<std::vector<Nested>>("[" + nested(most - 1) + "]").starts_with("error: "));
  EXPECT_EQ(ReadAllWays<std::vector<Nested>>("[" + nested(most) + "]"), tooDeep);

  // Closing brackets give back their level: many siblings stay far from
  // the bound.
  std::string siblings = "[";
  for (int i = 0; i < 2 * kMaxNestingDepth; ++i) siblings += R"({},{"s":"x"},{"list":[]},{"list":[1]},)";
  siblings += "{}]";
  Decoder d(siblings);
  std::vector<Mixed> records;
  EXPECT_TRUE(DecodeValue(d, records));
  EXPECT_EQ(records.size(), 8u * kMaxNestingDepth + 1);
}

}  // namespace
}  // namespace corvanesync::json
