/*
 * Runs Unmarshal on small built values and checks both the filled targets and the errors. Values
 * come from JSON through ValueOf, or from a Builder where JSON cannot express the type, such as
 * dates and binary. Errors that are recorded are told apart from those that end decoding by a
 * field placed after the faulty one: it is filled in the first case and untouched in the second.
 */
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quobin/builder.h"
#include "quobin/decoder.h"
#include "quobin/encoder.h"
#include "quobin/errors.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace decodertest {

// Offers narrow and wide integers, text, bytes, an optional and a quoted field, so that a single
// key can provoke one chosen conversion or misfit.
struct Item {
  std::string Name{};
  int8_t small = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t whole = 0;
  std::string text{};
  std::vector<uint8_t> raw{};
  std::optional<int64_t> maybe{};
  int64_t quotedNumber = 0;
  // Read from the key "zlater". A value of 7 shows that decoding got past an earlier misfit, 0
  // that it stopped.
  int64_t later = 0;
  bool operator==(const Item&) const = default;
};
// The quoted flag sends quotedNumber through DecodeQuotedField instead of straight to its integer
// decoder.
CS_RECORD(Item, CS_FIELD(Name, ""), CS_FIELD(small, "small"), CS_FIELD(u32, "u32"), CS_FIELD(u64, "u64"),
          CS_FIELD(whole, "whole"), CS_FIELD(text, "text"), CS_FIELD(raw, "raw"), CS_FIELD(maybe, "maybe"),
          CS_FIELD(quotedNumber, "quotedNumber", quoted), CS_FIELD(later, "zlater"))

struct Twins {
  // The two names differ in case alone, which makes the order of the lookup passes visible.
  int ID = 0;
  int Id = 0;
};
CS_RECORD(Twins, CS_FIELD(ID, ""), CS_FIELD(Id, ""))

struct Whole {
  std::string key;
  int64_t count = 0;
  uint64_t big = 0;
  double score = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, int> labels;
  // Object keys are text, so DecodeMap has to parse these back into int.
  std::map<int, std::string> byNumber;
  std::optional<Item> item;
  std::vector<uint8_t> raw;
  nlohmann::json extra;
  // DecodeValue reads a duration as its bare count, so three seconds have to arrive as 3000000000.
  std::chrono::nanoseconds wait{0};
  bool operator==(const Whole&) const = default;
};
CS_RECORD(Whole, CS_FIELD(key, "_key"), CS_FIELD(count, "count"), CS_FIELD(big, "big"), CS_FIELD(score, "score"),
          CS_FIELD(on, "on"), CS_FIELD(tags, "tags"), CS_FIELD(labels, "labels"), CS_FIELD(byNumber, "byNumber"),
          CS_FIELD(item, "item"), CS_FIELD(raw, "raw"), CS_FIELD(extra, "extra"), CS_FIELD(wait, "wait"))

namespace {

// The value of `j` (ordered as written), built.
Slice ValueOf(const nlohmann::ordered_json& j) { return Slice::Owning(BuildJSON(j).value()); }

// Gives null for success and also for an error of another kind, so one non-null check covers both.
const UnmarshalTypeError* TypeErrorOf(const Status& st) {
  return st ? nullptr : AsRecord<UnmarshalTypeError>(st.error());
}

TEST(Decoder, RoundTripOfARecord) {
  Whole w;
  w.key = "k";
  w.count = -3;
  // Lies past INT64_MAX, so it survives only if the unsigned reading is kept.
  w.big = UINT64_MAX;
  w.score = 0.25;
  w.on = true;
  w.tags = {"a", "b"};
  w.labels = {{"x", 1}};
  w.byNumber = {{9, "nine"}, {10, "ten"}};
  w.item = Item{.Name = "n", .small = -8, .raw = {1, 2}};
  w.raw = {0, 255};
  // The null inside the list must come back as a null member, unlike a null read directly into a
  // target, which changes nothing.
  w.extra = nlohmann::json{{"list", {1, -2, 2.5, nullptr, "s"}}, {"u", UINT64_MAX}};
  w.wait = std::chrono::seconds(3);
  const Slice s = Marshal(w).value();
  Whole back;
  const Status decoded = Unmarshal(s, &back);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(back, w);
}

TEST(Decoder, NullTargetIsRefused) {
  // The cast fixes T as Item, which supplies the name in the message. The value 1 is never looked
  // at, since the pointer is checked first.
  const Status st = Unmarshal(ValueOf(1), static_cast<Item*>(nullptr));
  ASSERT_FALSE(st);
  ASSERT_NE(AsRecord<InvalidUnmarshalError>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message(), "json: Unmarshal(nil Item)");
  EXPECT_EQ(InvalidUnmarshalError{}.Error(), "json: Unmarshal(nil)");
}

TEST(Decoder, NullAndDatesLeaveTargetsAlone) {
  // The 5 is there to show that a date leaves the old value in place instead of zeroing it.
  Item item{.whole = 5, .maybe = std::nullopt};
  Builder b;
  ASSERT_TRUE(b.OpenObject());
  ASSERT_TRUE(b.addInternalKey("whole"));
  ASSERT_TRUE(b.AddValue(Value(ValueType::UTCDate, std::chrono::system_clock::time_point{})));
  ASSERT_TRUE(b.addInternalKey("maybe"));
  // Null returns before the optional is given a value, so maybe stays empty.
  ASSERT_TRUE(b.AddValue(Value(ValueType::Null)));
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(Unmarshal(b.Slice().value(), &item));
  EXPECT_EQ(item.whole, 5);
  EXPECT_FALSE(item.maybe.has_value());
}

TEST(Decoder, KeysMatchExactlyThenIgnoringCase) {
  Item item;
  // The key "unknown" matches no field and is skipped without an error.
  ASSERT_TRUE(Unmarshal(ValueOf({{"name", "lower"}, {"unknown", 1}}), &item));
  EXPECT_EQ(item.Name, "lower");
  ASSERT_TRUE(Unmarshal(ValueOf({{"Name", "exact"}}), &item));
  EXPECT_EQ(item.Name, "exact");
  Twins t;
  ASSERT_TRUE(Unmarshal(ValueOf({{"Id", 1}}), &t));
  EXPECT_EQ(t.ID, 0);
  EXPECT_EQ(t.Id, 1);
  // No field is named exactly "id", so the first match ignoring case wins, which is ID.
  ASSERT_TRUE(Unmarshal(ValueOf({{"id", 2}}), &t));
  EXPECT_EQ(t.ID, 2);
}

// A number fits if narrowing and widening again gives it back: 300 cast to int8 becomes 44, so it
// is refused and the field keeps its value.
TEST(Decoder, RecordedMisfitsLetDecodingGoOn) {
  struct Case {
    std::string name;
    nlohmann::ordered_json value;
    std::string errorValue;
    std::string errorType;
  } cases[] = {
      {"300 into int8", {{"small", 300}}, "number 300", "int8"},
      {"-1 into uint32", {{"u32", -1}}, "number -1", "uint32"},
      {"a double past int8", {{"small", 1e10}}, "number 1e+10", "int8"},
      {"a string into an integer", {{"whole", "x"}}, "string", "int64"},
      {"a bool into a string", {{"text", true}}, "bool", "string"},
      {"an array into an integer", {{"whole", {1}}}, "array", "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json value = c.value;
    value["zlater"] = 7;  // after the misfit in key order
    Item item;
    const Status st = Unmarshal(ValueOf(value), &item);
    const UnmarshalTypeError* err = TypeErrorOf(st);
    ASSERT_NE(err, nullptr) << (st ? "no error" : st.error().Message());
    EXPECT_EQ(err->Value, c.errorValue);
    EXPECT_EQ(err->Type, c.errorType);
    EXPECT_EQ(err->Struct, "Item");
    // Each round starts with a fresh Item, so the 7 can only come from this decoding.
    EXPECT_EQ(item.later, 7);
  }
  Item item;
  const Status st = Unmarshal(ValueOf({{"small", 300}}), &item);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number 300 into record field Item.small of type int8");
}

TEST(Decoder, NumbersIntoIntegers) {
  Item item;
  // Integers are compared as 64-bit patterns, so -1 fills a uint64 with all bits set, although the
  // same -1 is a misfit for uint32.
  ASSERT_TRUE(Unmarshal(ValueOf({{"u64", -1}, {"whole", 1.9}}), &item));
  EXPECT_EQ(item.u64, UINT64_MAX);
  EXPECT_EQ(item.whole, 1);
  ASSERT_TRUE(Unmarshal(ValueOf({{"whole", -1.9}, {"u32", 4294967295u}}), &item));
  EXPECT_EQ(item.whole, -1);
  EXPECT_EQ(item.u32, 4294967295u);
  int64_t fromUInt = 0;
  // The reverse case: all bits set, read as signed, is -1 and counts as fitting.
  ASSERT_TRUE(Unmarshal(ValueOf(UINT64_MAX), &fromUInt));
  EXPECT_EQ(fromUInt, -1);
}

// Unlike a bool for a string, a number for a string goes through Fail, so "zlater" is never read.
// The error value is plain "number", without the digits that integer misfits carry.
TEST(Decoder, ANumberForATextEndsTheDecoding) {
  Item item;
  const Status st = Unmarshal(ValueOf({{"text", 1}, {"zlater", 7}}), &item);
  const UnmarshalTypeError* err = TypeErrorOf(st);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Value, "number");
  EXPECT_EQ(item.later, 0);
}

TEST(Decoder, Bytes) {
  Item item;
  ASSERT_TRUE(Unmarshal(ValueOf({{"raw", "aGk="}}), &item));
  EXPECT_EQ(std::string(item.raw.begin(), item.raw.end()), "hi");
  const uint8_t raw[] = {1, 2};
  Builder b;
  ASSERT_TRUE(b.OpenObject());
  ASSERT_TRUE(b.addInternalKey("text"));
  // Binary fills byte vectors but not strings, so here it is a recorded misfit.
  ASSERT_TRUE(b.AddValue(NewBinaryValue(raw)));
  ASSERT_TRUE(b.Close());
  const Status st = Unmarshal(b.Slice().value(), &item);
  ASSERT_NE(TypeErrorOf(st), nullptr);
  EXPECT_EQ(TypeErrorOf(st)->Value, "binary");
  // Bad base64 is recorded as a plain error, not an UnmarshalTypeError, so just the failure is
  // checked.
  EXPECT_FALSE(Unmarshal(ValueOf({{"raw", "a!"}}), &item));
}

TEST(Decoder, ListsAreCutToTheMembersRead) {
  // Starts longer than the input: the first three elements are overwritten and the resize drops
  // the other two.
  std::vector<int> list = {9, 9, 9, 9, 9};
  ASSERT_TRUE(Unmarshal(ValueOf({1, 2, 3}), &list));
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(Unmarshal(ValueOf(nlohmann::ordered_json::array()), &list));
  EXPECT_TRUE(list.empty());
  // Elements of vector<bool> cannot bind to a bool reference, so this exercises the branch of
  // DecodeArray that goes through a local bool.
  std::vector<bool> flags;
  ASSERT_TRUE(Unmarshal(ValueOf({true, false}), &flags));
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

TEST(Decoder, IntegerMapKeys) {
  std::map<int, int> m;
  // "12" is stored before "x" fails to parse as an int. That error is recorded and the loop
  // breaks, so "y" is not read.
  const Status st = Unmarshal(ValueOf({{"12", 1}, {"x", 2}, {"y", 3}}), &m);
  ASSERT_NE(TypeErrorOf(st), nullptr);
  EXPECT_EQ(TypeErrorOf(st)->Value, "number x");
  EXPECT_EQ(m, (std::map<int, int>{{12, 1}}));
}

TEST(Decoder, DynamicValues) {
  nlohmann::json j;
  ASSERT_TRUE(Unmarshal(ValueOf({{"i", -1}, {"u", UINT64_MAX}, {"n", nullptr}, {"d", 0.5}}), &j));
  // is_number_integer is also true for unsigned numbers, hence the second condition to prove the
  // value was stored as signed.
  EXPECT_TRUE(j["i"].is_number_integer() && !j["i"].is_number_unsigned());
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_EQ(j["d"], 0.5);
  Builder b;
  ASSERT_TRUE(b.OpenArray());
  // A date as the whole value would leave j alone. As an array member it reaches DecodeDynamic,
  // which has no form for it and fails.
  ASSERT_TRUE(b.AddValue(Value(ValueType::UTCDate, std::chrono::system_clock::time_point{})));
  ASSERT_TRUE(b.Close());
  const Status st = Unmarshal(b.Slice().value(), &j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown literal type: UTCDate");
}

TEST(Decoder, QuotedFields) {
  Item item{.quotedNumber = 4};
  ASSERT_TRUE(Unmarshal(ValueOf({{"quotedNumber", "12"}}), &item));
  EXPECT_EQ(item.quotedNumber, 12);
  // Empty text leaves the member as it was, so the 12 from the previous call remains.
  ASSERT_TRUE(Unmarshal(ValueOf({{"quotedNumber", ""}}), &item));
  EXPECT_EQ(item.quotedNumber, 12);
  // A bare number is refused even though it would fit. The message names the member's type, int64,
  // not its field.
  const Status st = Unmarshal(ValueOf({{"quotedNumber", 12}}), &item);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: invalid use of ,string struct tag, expected string, got Int in int64 (Expecting type String)");
}

TEST(Decoder, NestingAndCorruptInputFail) {
  Builder b;
  // One level more than allowed: the 1000th array raises the depth to 1000, and the next one finds
  // the limit reached.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(b.OpenArray());
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(b.Close());
  nlohmann::json j;
  const Status deep = Unmarshal(b.Slice().value(), &j);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "exceeded max depth of 1000");
  const std::string bytes = Unhex("0b 06 01 41 61 03");
  const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  std::map<std::string, int> m;
  const Status corrupt = Unmarshal(Slice(std::span<const uint8_t>(exact)), &m);
  ASSERT_FALSE(corrupt);
  // Malformed bytes must surface as the out-of-bounds error itself, still recognisable after the
  // stack wrapping on the way out.
  EXPECT_TRUE(IsValueOutOfBounds(corrupt.error()));
}

}  // namespace
}  // namespace decodertest
}  // namespace corvanesync::quobin
