/*
 * Checks the JSON codec end to end by turning C++ values into text with Marshal and text back into
 * values with Unmarshal. Most test types are plain structs followed at once by a CS_RECORD entry
 * that names their members and options, while one enum supplies its own Codec specialization.
 * Expected output is compared as exact text, so member order, escaping and key sorting are part of
 * what is pinned down. Failure cases look up the typed error, a syntax error for malformed text or
 * a type error for a value that does not fit its target, and often its byte offset too.
 */
#include "json/codec.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/errors.h"

namespace corvanesync::json {
namespace {

// The unnamed namespace closes right after this enum because a specialization of Codec must be
// declared in a namespace enclosing the template, which the unnamed one is not. It has to stand
// ahead of the records that have a Mode member.
enum class Mode { kDefault, kReadOnly };

}  // namespace

// The extension point: a wire form of its own.
template <>
struct Codec<Mode> {
  static constexpr std::string_view kTypeName = "Mode";
  static Status Encode(Writer& w, const Mode& m) {
    w.String(m == Mode::kReadOnly ? "readonly" : "default");
    return Ok();
  }
  static Status Decode(Decoder& d, Mode& m) {
    // Taken before ReadString moves the decoder on, so that a rejected name is reported at the
    // position where reading began and not after it.
    const std::size_t at = d.InputOffset();
    std::string s;
    CS_CHECK(d.ReadString(s));
    if (s == "default") {
      m = Mode::kDefault;
    } else if (s == "readonly") {
      m = Mode::kReadOnly;
    } else {
      // The target keeps its old value on this path. For the input "sideways" the error carries
      // the text "string sideways" and kTypeName as its type.
      return Fail(d.TypeError("string " + s, kTypeName, at));
    }
    return Ok();
  }
  // Decides when omitempty drops the member: kDefault disappears from the output, kReadOnly is
  // written as "readonly".
  static bool IsEmpty(const Mode& m) { return m == Mode::kDefault; }
};

namespace {

struct Bar {
  std::string name;
};
CS_RECORD(Bar, CS_FIELD(name, "name"))

struct Foo {
  std::string id;
  int64_t count = 0;
  std::optional<Bar> bar;
};
CS_RECORD(Foo, CS_FIELD(id, "id"), CS_FIELD(count, "count", omitempty), CS_FIELD(bar, "bar"))

struct AllEmpty {
  bool b = false;
  int8_t i8 = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  std::unique_ptr<Bar> up;
  std::shared_ptr<Bar> sp;
  nlohmann::json j;
  // The one member here that survives omitempty in a fresh object, even though its own name is
  // empty.
  Bar rec;
  Mode mode = Mode::kDefault;
  std::vector<uint8_t> bytes;
};
// The expected strings list the members in this same order, so moving an entry or a field means
// revisiting them.
CS_RECORD(AllEmpty, CS_FIELD(b, "b", omitempty), CS_FIELD(i8, "i8", omitempty), CS_FIELD(u, "u", omitempty),
          CS_FIELD(d, "d", omitempty), CS_FIELD(f, "f", omitempty), CS_FIELD(s, "s", omitempty),
          CS_FIELD(v, "v", omitempty), CS_FIELD(m, "m", omitempty), CS_FIELD(o, "o", omitempty),
          CS_FIELD(up, "up", omitempty), CS_FIELD(sp, "sp", omitempty), CS_FIELD(j, "j", omitempty),
          CS_FIELD(rec, "rec", omitempty), CS_FIELD(mode, "mode", omitempty), CS_FIELD(bytes, "bytes", omitempty))

TEST(Codec, OmitEmptyLeavesOutEachKindOfEmptyValueButNeverARecord) {
  AllEmpty e;
  EXPECT_EQ(Marshal(e).value(), R"({"rec":{"name":""}})");
  e.d = -0.0;  // negative zero is zero
  EXPECT_EQ(Marshal(e).value(), R"({"rec":{"name":""}})");

  AllEmpty full;
  full.b = true;
  full.i8 = -1;
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so the
  // writer must keep it unsigned throughout.
  full.u = 18446744073709551615u;
  full.d = 0.5;
  full.f = 1.5f;
  full.s = "s";
  full.v = {1};
  full.m = {{"k", 1}};
  full.o = 0;  // present, even though zero
  // What counts for a pointer is whether it is set, not what it points to: a Bar with an empty
  // name is still written as {"name":""}.
  full.up = std::make_unique<Bar>();
  full.sp = std::make_shared<Bar>();
  // An empty object is not null, so it is written as {}, while the untouched j in the first half
  // of the test is left out.
  full.j = nlohmann::json::object();
  full.mode = Mode::kReadOnly;
  // Bytes become base64 text, not a list of numbers. Two bytes fill three characters and need one
  // padding sign, giving "aGk=".
  full.bytes = {'h', 'i'};
  EXPECT_EQ(Marshal(full).value(),
            R"({"b":true,"i8":-1,"u":18446744073709551615,"d":0.5,"f":1.5,"s":"s","v":[1],"m":{"k":1},"o":0,)"
            R"("up":{"name":""},"sp":{"name":""},"j":{},"rec":{"name":""},"mode":"readonly","bytes":"aGk="})");

  AllEmpty back;
  ASSERT_TRUE(Unmarshal(Marshal(full).value(), back));
  // The record types define no equality operator, so the round trip is judged by encoding both
  // objects and comparing the text.
  EXPECT_EQ(Marshal(back).value(), Marshal(full).value());
}

TEST(Codec, AbsentValuesWithoutOmitEmptyAreWrittenAsNullOrEmpty) {
  // The id is written as an empty string and the unset optional as null because neither has
  // omitempty; count does, so its zero is missing.
  Foo f;
  EXPECT_EQ(Marshal(f).value(), R"({"id":"","bar":null})");
}

struct Quoted {
  int64_t i = 0;
  int64_t neg = 0;
  bool b = false;
  double d = 0;
  std::string s;
  std::optional<uint32_t> o;
  std::vector<int> list;  // the option has no effect on lists
};
CS_RECORD(Quoted, CS_FIELD(i, "i", quoted), CS_FIELD(neg, "neg", quoted), CS_FIELD(b, "b", quoted),
          CS_FIELD(d, "d", quoted), CS_FIELD(s, "s", quoted), CS_FIELD(o, "o", quoted, omitempty),
          CS_FIELD(list, "list", quoted))

TEST(Codec, StringOptionWritesScalarsInsideStrings) {
  Quoted q{12, -5, true, 1.5, "abc", 7u, {1, 2}};
  const std::string text = Marshal(q).value();
  // A string with this option is encoded twice: abc becomes "abc" with its quotes, and that text
  // is then written as a string, which escapes those quotes. Numbers and booleans just gain
  // surrounding quotes.
  EXPECT_EQ(text, R"({"i":"12","neg":"-5","b":"true","d":"1.5","s":"\"abc\"","o":"7","list":[1,2]})");
  Quoted back;
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(Marshal(back).value(), text);
  q.s = "<&>";
  EXPECT_EQ(Marshal(q).value(),
            R"({"i":"12","neg":"-5","b":"true","d":"1.5","s":"\"\\u003c\\u0026\\u003e\"","o":"7","list":[1,2]})");
}

TEST(Codec, StringOptionRejectsUnquotedAndMalformedContent) {
  // The JSON around each value is well formed, so these must surface as type errors and not syntax
  // errors. They cover values lacking the outer quotes, a string lacking the inner ones, trailing
  // characters after a complete value, and numbers out of range: twenty nines exceed the int64_t
  // maximum of 9223372036854775807, and -1 does not fit uint32_t.
  const char* bad[] = {
      R"({"i":12})",
      R"({"i":""})",
      R"({"i":"NaN"})",
      R"({"i":"Infinity"})",
      R"({"i":"1.5"})",
      R"({"i":"12 "})",
      R"({"i":"99999999999999999999"})",
      R"({"b":"yes"})",
      R"({"b":true})",
      R"({"d":"1e400"})",
      R"({"s":"abc"})",
      R"({"s":"\"a\" x"})",
      R"({"o":"-1"})",
  };
  for (const char* text : bad) {
    Quoted q;
    auto st = Unmarshal(text, q);
    ASSERT_FALSE(st) << text;
    EXPECT_NE(errors::As<UnmarshalTypeError>(st.error()), nullptr) << text;
  }
  Quoted q;
  // Starts at a nonzero value so that a reset to zero would show: null leaves a quoted number as
  // it was.
  q.i = 4;
  ASSERT_TRUE(Unmarshal(R"({"i":null})", q));
  EXPECT_EQ(q.i, 4);
}

struct Numbers {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
};
CS_RECORD(Numbers, CS_FIELD(i8, "i8"), CS_FIELD(u8, "u8"), CS_FIELD(i32, "i32"), CS_FIELD(u32, "u32"),
          CS_FIELD(i64, "i64"), CS_FIELD(u64, "u64"), CS_FIELD(f, "f"), CS_FIELD(d, "d"))

TEST(Codec, NumbersOutsideTheFieldsRangeAreErrorsNeverCasts) {
  // Several entries sit one step past a limit, such as 128 for int8_t or 4294967296 for uint32_t.
  // Integer fields judge the spelling as well as the value: 1e2 and 1.0 are refused although both
  // are whole numbers, and so is -0 for an unsigned field. 1e39 would fit a double but not a
  // float. Numbers are reported exactly as written, other values only by their kind.
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {R"({"i8":128})", "number 128"},
      {R"({"i8":-129})", "number -129"},
      {R"({"u8":256})", "number 256"},
      {R"({"u8":-1})", "number -1"},
      {R"({"u32":4294967296})", "number 4294967296"},
      {R"({"i32":2147483648})", "number 2147483648"},
      {R"({"i64":9223372036854775808})", "number 9223372036854775808"},
      {R"({"u64":18446744073709551616})", "number 18446744073709551616"},
      {R"({"u64":-0})", "number -0"},
      {R"({"i64":1.5})", "number 1.5"},
      {R"({"i64":1e2})", "number 1e2"},
      {R"({"i64":1.0})", "number 1.0"},
      {R"({"f":1e39})", "number 1e39"},
      {R"({"d":1e400})", "number 1e400"},
      {R"({"d":-1e400})", "number -1e400"},
      {R"({"i64":"12"})", "string"},
      {R"({"i64":true})", "bool"},
      {R"({"d":[]})", "array"},
      {R"({"u8":{}})", "object"},
  };
  for (const auto& c : cases) {
    Numbers n;
    auto st = Unmarshal(c.text, n);
    ASSERT_FALSE(st) << c.text;
    const auto* e = errors::As<UnmarshalTypeError>(st.error());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Value, c.value) << c.text;
    EXPECT_EQ(e->Struct, "Numbers");
    // The offset is where the value starts. In {"i8":128} the colon is at index 5, so 6 is
    // expected; this shortcut works because the texts have no space after the colon.
    EXPECT_EQ(e->Offset, std::string_view(c.text).find(':') + 1) << c.text;
    EXPECT_NE(st.error().Message().find("field Numbers."), std::string::npos) << st.error().Message();
  }
}

TEST(Codec, NumbersAtTheEdgesOfTheRangeAreRead) {
  Numbers n;
  // Underflow and overflow are treated differently: 1e-400 is accepted and becomes zero, whereas
  // 1e400 is an error. The float literal is a rounded decimal that must land on the largest float
  // and not count as too big.
  ASSERT_TRUE(Unmarshal(R"({"i8":-128,"u8":255,"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,)"
                        R"("u64":18446744073709551615,"f":3.4028235e38,"d":1e-400})",
                        n));
  EXPECT_EQ(n.i8, -128);
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(n.u32, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(n.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(n.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n.f, std::numeric_limits<float>::max());
  EXPECT_EQ(n.d, 0.0);  // too small to represent: zero, as any reader rounds it
}

TEST(Codec, MalformedInputIsASyntaxErrorWithItsOffset) {
  const struct {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"", 0},
      {R"({"id":"ab)", 9},
      {R"({"id":"a\x"})", 9},
      {R"({"id":"\u12G4"})", 11},
      {R"({"id":"\u12)", 11},
      {"{\"id\":\"a\x01\"}", 8},
      {R"({"count":NaN})", 9},
      {R"({"count":Infinity})", 9},
      {R"({"count":-Infinity})", 10},
      {R"({"count":01})", 10},
      {R"({"count":1.})", 11},
      {R"({"count":1e})", 11},
      {R"({"count":tru})", 12},
      {R"({"id":"x",})", 10},
      {R"({"id" "x"})", 6},
      {R"({"id":"x"} x)", 11},
      {R"({"bar":{"name":"x"})", 19},
      {R"([1,])", 3},  // malformed text is reported before the kind mismatch
  };
  for (const auto& c : cases) {
    Foo f;
    auto st = Unmarshal(c.text, f);
    ASSERT_FALSE(st) << c.text;
    const auto* e = errors::As<SyntaxError>(st.error());
    ASSERT_NE(e, nullptr) << c.text << ": " << st.error().Message();
    EXPECT_EQ(e->Offset, c.offset) << c.text << ": " << st.error().Message();
  }
  // A json target accepts any kind of value, so here there is no mismatch with the leading
  // bracket, and the offset must still be the same.
  nlohmann::json j;
  auto st = Unmarshal("[1,]", j);
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::As<SyntaxError>(st.error())->Offset, 3u);
}

TEST(Codec, NestingBeyondTheLimitIsAnErrorNotAStackOverflow) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  nlohmann::json j;
  auto st = Unmarshal(deep, j);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<SyntaxError>(st.error()), nullptr);
  // The brackets at indices 0 up to kMaxNestingDepth - 1 are accepted, so the first one too deep
  // sits at index kMaxNestingDepth. The last check in this test confirms that exactly that depth
  // still passes.
  EXPECT_EQ(errors::As<SyntaxError>(st.error())->Offset, static_cast<std::size_t>(kMaxNestingDepth));

  // Skipped members are only scanned: however deep, they take no stack.
  Foo f;
  st = Unmarshal(R"({"unknown":)" + deep + "}", f);
  EXPECT_TRUE(st) << st.error().Message();
  // One closing bracket too many: skipping a member still checks that its brackets balance.
  st = Unmarshal(R"({"unknown":)" + deep + "]}", f);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<SyntaxError>(st.error()), nullptr);

  // Two levels are taken by the typed lists and the rest falls to the json elements, so the limit
  // has to hold across that change of reader.
  std::vector<std::vector<nlohmann::json>> lists;
  EXPECT_FALSE(Unmarshal(deep, lists));

  // Just inside the limit is fine.
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(Unmarshal(ok, j));
}

// The members start with non-empty values so that a test can tell a cleared member from an
// untouched one.
struct Nullable {
  std::optional<int> o = 1;
  std::vector<int> v{1};
  std::map<std::string, int> m{{"a", 1}};
  int i = 5;
  std::string s = "keep";
  nlohmann::json j = 1;
  std::unique_ptr<Bar> p = std::make_unique<Bar>();
};
CS_RECORD(Nullable, CS_FIELD(o, "o"), CS_FIELD(v, "v"), CS_FIELD(m, "m"), CS_FIELD(i, "i"), CS_FIELD(s, "s"),
          CS_FIELD(j, "j"), CS_FIELD(p, "p"))

TEST(Codec, NullHandlingPerKind) {
  Nullable n;
  ASSERT_TRUE(Unmarshal(R"({"o":null,"v":null,"m":null,"i":null,"s":null,"j":null,"p":null})", n));
  EXPECT_FALSE(n.o);
  EXPECT_TRUE(n.v.empty());
  EXPECT_TRUE(n.m.empty());
  // Null clears the optional, list, map, json value and pointer, but a plain integer or string has
  // no null state and keeps what it held.
  EXPECT_EQ(n.i, 5);
  EXPECT_EQ(n.s, "keep");
  EXPECT_TRUE(n.j.is_null());
  EXPECT_EQ(n.p, nullptr);
}

TEST(Codec, ReadingMergesMapsReplacesListsAndSkipsUnknownKeys) {
  // The list starts as {1} and ends as {7,8}, so its old element is gone, and key a changes from 1
  // to 3. The member o is absent from the text and keeps its 1, unlike a member given as null.
  Nullable n;
  ASSERT_TRUE(Unmarshal(R"({"zz":{"deep":[1,{"x":"\u00e9"}]},"m":{"b":2,"a":3},"v":[7,8],"p":{"name":"n"},)"
                        R"("j":{"k":[1.5,"s",null]}})",
                        n));
  EXPECT_EQ(n.m, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(n.v, (std::vector<int>{7, 8}));
  EXPECT_EQ(n.p->name, "n");
  EXPECT_EQ(n.j, nlohmann::json::parse(R"({"k":[1.5,"s",null]})"));
  EXPECT_EQ(n.o, 1);
  EXPECT_EQ(Marshal(n).value(), R"({"o":1,"v":[7,8],"m":{"a":3,"b":2},"i":5,"s":"keep","j":{"k":[1.5,"s",null]},)"
                                R"("p":{"name":"n"}})");
}

TEST(Codec, StringsAreReadWithInvalidUtf8AndLoneSurrogatesReplaced) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", "\u00e9\U0001F600/\b\f\n\r\t\"\\"},
      {R"("\ud83d")", "\ufffd"},
      {R"("\ud83dx")", "\ufffdx"},
      {R"("\ude00")", "\ufffd"},
      {R"("\ud83d\u0041")", "\ufffdA"},
      {"\"a\xff\xc3\"", "a\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"\u2028\"", "\u2028"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Codec, CustomCodecAndBase64Bytes) {
  Mode m = Mode::kDefault;
  ASSERT_TRUE(Unmarshal(R"("readonly")", m));
  EXPECT_EQ(m, Mode::kReadOnly);
  auto st = Unmarshal(R"("sideways")", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::As<UnmarshalTypeError>(st.error())->Type, "Mode");

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Unmarshal(R"("aGk=")", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'h', 'i'}));
  // The vector still holds the two bytes from the previous read, so this also shows that an empty
  // string empties the target.
  ASSERT_TRUE(Unmarshal(R"("")", bytes));
  EXPECT_TRUE(bytes.empty());
  // Missing padding, padding in the middle, a character outside the base64 alphabet, and padding
  // at the front.
  for (const char* bad : {R"("aGk")", R"("a=Gk")", R"("aG!=")", R"("=aGk")"}) {
    EXPECT_FALSE(Unmarshal(bad, bytes)) << bad;
  }
  // Covers each byte value once. Since 256 is 85 groups of three plus one byte, the text also ends
  // in the two-sign padding that the shorter sample does not reach.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Unmarshal(Marshal(all).value(), back));
  EXPECT_EQ(back, all);
}

TEST(Codec, MapKeysAreWrittenInByteOrder) {
  // The order is by unsigned byte, not by number or alphabet: "10" precedes "9", capital B
  // precedes a, and é comes last because its UTF-8 form starts with byte c3.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"10", 5}, {"9", 6}};
  EXPECT_EQ(Marshal(m).value(), "{\"10\":5,\"9\":6,\"B\":3,\"a\":2,\"b\":1,\"\u00e9\":4}");
}

struct ShardTable {
  std::map<int, std::string> byIndex;
  // Lets the output tell a missing map, written as null, from an empty one, written as {}.
  std::optional<std::map<int64_t, int>> unset;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds delay{};
};
CS_RECORD(ShardTable, CS_FIELD(byIndex, "byIndex"), CS_FIELD(unset, "unset"), CS_FIELD(timeout, "timeout"),
          CS_FIELD(delay, "delay", omitempty))

TEST(Codec, IntegerKeyedMapsWriteDecimalKeysInTextOrder) {
  // The map itself iterates as -1, 2, 10, but the keys must appear sorted as text, where "10"
  // comes before "2". Writing them in iteration order would break the expected string.
  ShardTable t{.byIndex = {{2, "b"}, {10, "c"}, {-1, "a"}}, .unset = std::nullopt, .timeout = {}, .delay = {}};
  const std::string text = Marshal(t).value();
  EXPECT_EQ(text, R"({"byIndex":{"-1":"a","10":"c","2":"b"},"unset":null,"timeout":0})");
  ShardTable back;
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(back.byIndex, t.byIndex);
  EXPECT_FALSE(back.unset.has_value());
  ASSERT_TRUE(Unmarshal(R"({"unset":{"7":1}})", back));
  EXPECT_EQ(back.unset, (std::map<int64_t, int>{{7, 1}}));
}

TEST(Codec, IntegerKeyedMapsRefuseKeysThatAreNotIntegersOfTheirType) {
  // The key type is uint8_t, so "300" and "-1" are out of range. A leading space or plus sign is
  // refused too, although many integer parsers let them through.
  for (const char* bad :
       {R"({"x":1})", R"({"1.5":1})", R"({"":1})", R"({" 1":1})", R"({"+1":1})", R"({"300":1})", R"({"-1":1})"}) {
    std::map<uint8_t, int> m;
    auto st = Unmarshal(bad, m);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(errors::As<UnmarshalTypeError>(st.error()), nullptr) << bad;
  }
}

TEST(Codec, DurationsAreIntegerNanoseconds) {
  ShardTable t;
  t.timeout = std::chrono::seconds(60);
  EXPECT_EQ(Marshal(t).value(), R"({"byIndex":{},"unset":null,"timeout":60000000000})");
  // A negative duration is not empty, so omitempty keeps it; the zero delay in the line above was
  // dropped.
  t.delay = std::chrono::nanoseconds(-5);
  EXPECT_EQ(Marshal(t).value(), R"({"byIndex":{},"unset":null,"timeout":60000000000,"delay":-5})");
  ShardTable back;
  // The largest int64_t count is accepted, and one more, tried in the loop below, is refused.
  // Strings with a unit such as "1s" and fractions are refused as well.
  ASSERT_TRUE(Unmarshal(R"({"timeout":9223372036854775807,"delay":null})", back));
  EXPECT_EQ(back.timeout.count(), std::numeric_limits<int64_t>::max());
  for (const char* bad : {R"({"timeout":"1s"})", R"({"timeout":1.5})", R"({"timeout":9223372036854775808})"}) {
    EXPECT_FALSE(Unmarshal(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace corvanesync::json
