/*
 * Checks the builder by its exact output: values go in through `AddValue`, the open and close
 * calls or a JSON document, and the finished buffer is compared as hex, by head and size, or by
 * reading it back through `Slice`. The refusal tests also look at what a failed call leaves
 * behind, since a stray index entry or a lost key would only show in a later `Close`. `Bytes` and
 * `Slice` fail while anything is open, so the closes must balance before the output is compared.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quobin/builder.h"
#include "quobin/errors.h"
#include "quobin/slice.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

// An error comes back as text in place of the bytes, so a builder left open fails the comparison
// instead of having a missing result dereferenced.
std::string Built(const Builder& b) {
  const auto bytes = b.Bytes();
  if (!bytes) return "error: " + bytes.error().Message();
  return std::string(bytes->begin(), bytes->end());
}

// The head and the total size that each width boundary gives.
TEST(Builder, WidthBoundaries) {
  // The sizes follow from the header: width 1 takes 2 bytes without a table, so 253 members give
  // 255, the largest length one byte holds. From width 2 on the members start at offset 9, hence 9
  // + 254 = 263 and 9 + 65526 = 65535. In the indexed array at 255 the members take 1 + 127 + 121
  // = 249 bytes and the table 3. One byte more and the table entries double to 2 bytes each.
  struct Case {
    std::string name;
    nlohmann::json value;
    uint8_t head;
    size_t size;
  } cases[] = {
      {"253 one-byte members fill width 1", std::vector<int>(253, 1), 0x02, 255},
      {"254 take width 2", std::vector<int>(254, 1), 0x03, 263},
      {"65526 one-byte members fill width 2", std::vector<int>(65526, 1), 0x03, 65535},
      {"65527 take width 4", std::vector<int>(65527, 1), 0x04, 65536},
      // Indexed arrays and objects: 3 + M + n in width 1.
      {"indexed at 255 keeps width 1", {1, std::string(126, 'a'), std::string(120, 'a')}, 0x06, 255},
      {"indexed at 256 takes width 2", {1, std::string(126, 'a'), std::string(121, 'a')}, 0x07, 9 + 250 + 6},
      {"object at 255 keeps width 1", {{"a", std::string(126, 'a')}, {"b", std::string(118, 'a')}}, 0x0b, 255},
      {"object at 256 takes width 2", {{"a", std::string(126, 'a')}, {"b", std::string(119, 'a')}}, 0x0c, 9 + 251 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = BuildJSON(c.value);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[0]), c.head);
    EXPECT_EQ(bytes->size(), c.size);
    // Reading back catches wrong index offsets, which the head and size alone would not show.
    const auto back = ReadJSON(Slice(*bytes));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.value);
  }
}

// Int uses the fewest little-endian bytes that keep the sign: 200 needs two, because c8 alone
// would read as -56, and 32768 needs a third zero byte. UInt has no sign to keep, so 255 fits in
// one.
TEST(Builder, ScalarEncodings) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // The table's values only borrow these bytes, so they live in named variables that outlast the
  // loop.
  const uint8_t raw[] = {0xde, 0xad};
  // Dates are whole milliseconds: -1500 microseconds is -1.5 ms and becomes -2 (fe ff ...), where
  // truncation would give -1 (ff ff ...).
  const system_clock::time_point epoch{};
  const std::string intThenMore = Unhex("21 c8 00 ff ff");
  struct Case {
    std::string name;
    Value value;
    std::string hex;
  } cases[] = {
      {"0 as Int", NewIntValue(0), "30"},
      {"-1 as Int", NewIntValue(-1), "3f"},
      {"-7 as Int", NewIntValue(-7), "20 f9"},
      {"smallest Int", NewIntValue(INT64_MIN), "27 00 00 00 00 00 00 00 80"},
      {"32767 in two bytes", NewIntValue(32767), "21 ff 7f"},
      {"32768 in three bytes", NewIntValue(32768), "22 00 80 00"},
      {"SmallInt type writes as Int", Value(ValueType::SmallInt, int64_t{200}), "21 c8 00"},
      {"255 as UInt", NewUIntValue(255), "28 ff"},
      {"256 as UInt", NewUIntValue(256), "29 00 01"},
      {"a double stays a double", NewDoubleValue(2.0), "1b 00 00 00 00 00 00 00 40"},
      {"binary", NewBinaryValue(raw), "c0 02 de ad"},
      {"empty binary", NewBinaryValue({}), "c0 00"},
      {"date", Value(ValueType::UTCDate, epoch + milliseconds(1000)), "1c e8 03 00 00 00 00 00 00"},
      {"date before the epoch drops towards the past",
       Value(ValueType::UTCDate, epoch - std::chrono::microseconds(1500)), "1c fe ff ff ff ff ff ff ff"},
      {"illegal", Value(ValueType::Illegal), "17"},
      {"min key", Value(ValueType::MinKey), "1e"},
      {"max key", Value(ValueType::MaxKey), "1f"},
      {"a slice is copied to its end only", NewSliceValue(Slice(intThenMore)), "21 c8 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    const Status added = b.AddValue(c.value);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(Hex(Built(b)), c.hex);
  }
}

TEST(Builder, RefusedValues) {
  const std::string external = Unhex("1d 00 00 00 00 00 00 00 00");
  // Head 21 announces two bytes of integer, but only one follows.
  const std::string truncated = Unhex("21 c8");
  struct Case {
    std::string name;
    Value value;
    std::string text;
  } cases[] = {
      {"None", Value(ValueType::None), "Cannot set a ValueType::None"},
      {"an empty slice", NewSliceValue(Slice()), "Cannot set a ValueType::None"},
      {"BCD", Value(ValueType::BCD), "Not implemented"},
      {"External", Value(ValueType::External), "External not supported"},
      {"an External slice", NewSliceValue(Slice(external)), "External not supported"},
      {"Custom", Value(ValueType::Custom), "Cannot set a ValueType::Custom with this method"},
      {"a truncated slice", NewSliceValue(Slice(truncated)), "value runs past the end of its bytes"},
      {"a type without its data", Value(ValueType::Int, std::string_view("1")),
       "builder value of type Int carries data of another kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    // The open array makes a leftover entry visible: it would be counted as a member at the close.
    ASSERT_TRUE(b.OpenArray());
    const Status added = b.AddValue(c.value);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), c.text);
    // No index entry is left behind: the array closes empty.
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(Hex(Built(b)), "01");
  }
  Builder b;
  ASSERT_FALSE(b.AddValue(Value(ValueType::None)));
  EXPECT_NE(AsRecord<BuilderUnexpectedTypeError>(b.AddValue(Value(ValueType::None)).error()), nullptr);
}

TEST(Builder, KeyRule) {
  Builder b;
  ASSERT_TRUE(b.OpenObject());
  // A number where a key is due is refused and leaves the index unchanged.
  const Status number = b.AddValue(NewIntValue(1));
  ASSERT_FALSE(number);
  EXPECT_TRUE(IsBuilderKeyMustBeString(number.error()));
  EXPECT_EQ(number.error().Message(), "builder key must be string");
  const Status array = b.AddValue(Value(ValueType::Array));
  EXPECT_TRUE(!array && IsBuilderKeyMustBeString(array.error()));
  // The same mistake has two errors: `AddValue` reports a missing string key, while a direct open
  // reports `BuilderNeedOpenArrayError`.
  const Status open = b.OpenArray();
  EXPECT_TRUE(!open && IsBuilderNeedOpenArray(open.error()));
  // A string where a key is due is a key.
  ASSERT_TRUE(b.AddValue(NewStringValue("k")));
  // The refusal must keep "k" pending, or the "v" below would be taken as another key.
  const auto second = b.addInternalKey("again");
  EXPECT_TRUE(!second && IsBuilderKeyAlreadyWritten(second.error()));
  ASSERT_TRUE(b.AddValue(NewStringValue("v")));
  ASSERT_TRUE(b.Close());
  // Length 7 and count 1 show that none of the refused calls left a byte or a member.
  EXPECT_EQ(Hex(Built(b)), "14 07 41 6b 41 76 01");
}

TEST(Builder, AddInternalKeyNeedsAnOpenObject) {
  Builder b;
  const auto top = b.addInternalKey("k");
  EXPECT_TRUE(!top && IsBuilderNeedOpenObject(top.error()));
  ASSERT_TRUE(b.OpenArray());
  const auto inArray = b.addInternalKey("k");
  EXPECT_TRUE(!inArray && IsBuilderNeedOpenObject(inArray.error()));
  ASSERT_TRUE(b.Close());
  Builder o;
  ASSERT_TRUE(o.OpenObject());
  ASSERT_TRUE(o.addInternalKey("a").value_or(false));
  ASSERT_TRUE(o.OpenArray());  // the key's value
  ASSERT_TRUE(o.Close());
  ASSERT_TRUE(o.Close());
  // The first 01 is the empty array, the second the count of pairs.
  EXPECT_EQ(Hex(Built(o)), "14 06 41 61 01 01");
}

TEST(Builder, OpenAndCloseOrder) {
  Builder b;
  const Status close = b.Close();
  ASSERT_FALSE(close);
  EXPECT_TRUE(IsBuilderNeedOpenCompound(close.error()));
  EXPECT_EQ(close.error().Message(), "builder need open array or object");
  auto empty = b.Slice();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNone());
  ASSERT_TRUE(b.OpenArray());
  EXPECT_FALSE(b.IsClosed());
  const auto open = b.Bytes();
  ASSERT_FALSE(open);
  EXPECT_TRUE(IsBuilderNotClosed(open.error()));
  EXPECT_TRUE(!b.Slice() && IsBuilderNotClosed(b.Slice().error()));
  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(b.IsClosed());
  // Top-level values follow one another; Slice starts at the first.
  ASSERT_TRUE(b.AddValue(NewIntValue(5)));
  EXPECT_EQ(Hex(Built(b)), "01 35");
  EXPECT_TRUE(b.Slice()->IsEmptyArray());
  b.Clear();
  EXPECT_EQ(Built(b), "");
  // Clearing with an object open must drop that level too, or the next value would be written as
  // its member.
  ASSERT_TRUE(b.OpenObject());
  b.Clear();
  EXPECT_TRUE(b.IsClosed());
  ASSERT_TRUE(AddJSON(b, nlohmann::json{{"a", {1, 2}}, {"b", 3}}));
  // Length 0e is 3 header bytes, 9 of members and 2 of table. The keys sit at offsets 03 and 09;
  // the inner array needs no table, as its members are the same size.
  EXPECT_EQ(Hex(Built(b)), "0b 0e 02 41 61 02 04 31 32 41 62 33 03 09");
}

TEST(Builder, DuplicateKeys) {
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    Builder b({.CheckAttributeUniqueness = check});
    ASSERT_TRUE(b.OpenObject());
    for (auto [key, value] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"a", 2}}) {
      ASSERT_TRUE(b.AddValue(NewStringValue(key)));
      ASSERT_TRUE(b.AddValue(NewIntValue(value)));
    }
    const Status closed = b.Close();
    if (check) {
      ASSERT_FALSE(closed);
      EXPECT_TRUE(IsDuplicateAttributeName(closed.error()));
      EXPECT_EQ(closed.error().Message(), "duplicate key name");
      // A failed close does not pop the object.
      EXPECT_FALSE(b.IsClosed());
    } else {
      ASSERT_TRUE(closed);
      const Slice s = *b.Slice();
      // Without the check both pairs are kept.
      EXPECT_EQ(s.Length().value_or(0), 2u);
    }
  }
}

TEST(Builder, CompactObjectsAreNotCheckedForDuplicates) {
  Builder b({.BuildUnindexedObjects = true, .CheckAttributeUniqueness = true});
  ASSERT_TRUE(b.OpenObject());
  for (int value : {1, 2}) {
    ASSERT_TRUE(b.AddValue(NewStringValue("a")));
    ASSERT_TRUE(b.AddValue(NewIntValue(value)));
  }
  ASSERT_TRUE(b.Close());
  // The pairs stay in written order with count 02: the check belongs to the index table, and this
  // form has none.
  EXPECT_EQ(Hex(Built(b)), "14 09 41 61 31 41 61 32 02");
}

TEST(Builder, CompactOnRequestAndIndexedInside) {
  Builder b;
  ASSERT_TRUE(b.OpenArray(true));
  ASSERT_TRUE(b.AddValue(NewIntValue(1)));
  ASSERT_TRUE(b.AddValue(Value(ValueType::Array)));  // indexed, closes empty
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(b.AddValue(Value(ValueType::Object, {}, true)));
  ASSERT_TRUE(b.AddValue(NewStringValue("k")));
  ASSERT_TRUE(b.AddValue(NewIntValue(2)));
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(b.Close());
  // The outer array is 0b = 11 bytes: 31, the empty array 01, the six-byte object and the count
  // 03. Only the outer array and the object were asked to be compact.
  EXPECT_EQ(Hex(Built(b)), "13 0b 31 01 14 06 41 6b 32 01 03");
}

TEST(Builder, LongKeysSortByTheirBytes) {
  const std::string longA(200, 'a');
  const std::string longB = std::string(199, 'a') + "b";
  // `ordered_json` keeps insertion order, so the keys reach the builder unsorted; plain `json`
  // would sort them first. The two long keys differ only in their last byte.
  const nlohmann::ordered_json value{{longB, 1}, {"\xc3\xa9", 2}, {longA, 3}, {"a", 4}, {"", 5}};
  const auto bytes = BuildJSON(value);
  ASSERT_TRUE(bytes);
  const Slice s(*bytes);
  std::vector<std::string> order;
  for (ValueLength i = 0; i < 5; ++i) order.push_back(s.KeyAt(i)->GetString().value());
  // Bytes compare as unsigned: c3 sorts after 'a', though as a signed char it would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", longA, longB, "\xc3\xa9"}));
  // Binary search over long and short keys alike.
  EXPECT_EQ(s.Get(longB)->GetInt().value(), 1);
  EXPECT_EQ(s.Get(longA)->GetInt().value(), 3);
  EXPECT_EQ(s.Get("")->GetInt().value(), 5);
  // A key that extends a stored one by a byte must not match it, and a missing key gives None, not
  // an error.
  EXPECT_TRUE(s.Get(longA + "a")->IsNone());
}

}  // namespace
}  // namespace corvanesync::quobin
