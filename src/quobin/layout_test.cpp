/*
 * Pins the value layout to exact bytes. One table of cases is built, compared as hex, measured and
 * read back; a second table holds handwritten bytes that are only measured and read. The remaining
 * tests cover the None value and measure every possible head byte.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quobin/builder.h"
#include "quobin/slice.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

using ojson = nlohmann::ordered_json;

// Puts a space between copies but not at the ends, so the pieces join into the spacing that the
// expected hex uses.
std::string Repeat(std::string_view hex, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += std::string(i == 0 ? "" : " ") + std::string(hex);
  return out;
}

struct LayoutCase {
  std::string name;
  ojson value;
  std::string hex;
  BuilderOptions options{};
};

// Every value the format's documentation spells out byte by byte, built,
// compared with its exact bytes, and read back.
std::vector<LayoutCase> LayoutCases() {
  // 126 bytes is the longest short string, with head 0x40 + 126 = 0xbe. One byte more switches to
  // 0xbf and an 8-byte length.
  const std::string text126(126, 'x');
  const std::string text127(127, 'x');
  // Each 1 takes one byte (31). The padded array is 9 + 300 = 309 bytes (35 01), too long for a
  // 1-byte length. The compact one is 1 + 2 + 300 + 2 = 305 bytes (b1 02), with its count of 300
  // stored as 02 ac and read from the end.
  ojson small300 = ojson::array();
  for (int i = 0; i < 300; ++i) small300.push_back(1);
  // In the indexed forms the trailing bytes are offsets from the head. For the object written as
  // b, a the table is 06 03: "a" sorts first and its key lies at offset 6, while "b" lies at 3.
  // The signed 200 needs two bytes, c8 00, because c8 alone would read back as negative.
  return {
      {"three small ints", ojson::array({1, 2, 3}), "02 05 31 32 33"},
      {"members of two sizes", ojson::array({1, "ab"}), "06 09 02 31 42 61 62 03 04"},
      {"one-member object is compact", ojson::object({{"a", 1}}), "14 06 41 61 31 01"},
      {"sorted object", ojson::object({{"a", 1}, {"b", 2}}), "0b 0b 02 41 61 31 41 62 32 03 06"},
      {"object table sorted, members stored as written", ojson::object({{"b", 1}, {"a", 2}}),
       "0b 0b 02 41 62 31 41 61 32 06 03"},
      {"empty array", ojson::array(), "01"},
      {"empty object", ojson::object(), "0a"},
      {"nested array", ojson::array({ojson::array({1})}), "02 05 02 03 31"},
      {"minus seven", -7, "20 f9"},
      {"200 as UInt", 200u, "28 c8"},
      {"200 as Int", 200, "21 c8 00"},
      {"128 as Int", 128, "21 80 00"},
      {"-129 as Int", -129, "21 7f ff"},
      {"9 as UInt", 9u, "39"},
      {"10 as UInt", 10u, "28 0a"},
      {"-6 as SmallInt", -6, "3a"},
      {"largest Int", INT64_MAX, "27 ff ff ff ff ff ff ff 7f"},
      {"largest UInt", UINT64_MAX, "2f ff ff ff ff ff ff ff ff"},
      {"null, true, false", ojson::array({nullptr, true, false}), "02 05 18 1a 19"},
      {"double", 1.5, "1b 00 00 00 00 00 00 f8 3f"},
      {"126-byte string is short", text126, "be " + Repeat("78", 126)},
      {"127-byte string is long", text127, "bf 7f 00 00 00 00 00 00 00 " + Repeat("78", 127)},
      {"300 small ints: width 2, padded to 9", small300, "03 35 01 00 00 00 00 00 00 " + Repeat("31", 300)},
      {"compact array counts 300 backwards",
       small300,
       "13 b1 02 " + Repeat("31", 300) + " 02 ac",
       {.BuildUnindexedArrays = true}},
      {"compact object when asked",
       ojson::object({{"a", 1}, {"b", 2}}),
       "14 09 41 61 31 41 62 32 02",
       {.BuildUnindexedObjects = true}},
  };
}

TEST(Layout, ExamplesBuildToTheirBytesAndReadBack) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = BuildJSON(c.value, c.options);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(Hex(*bytes), c.hex);
    const Slice s(*bytes);
    const auto size = s.ByteSize();
    ASSERT_TRUE(size) << size.error().Message();
    EXPECT_EQ(*size, bytes->size());
    const auto back = ReadJSON(s);
    ASSERT_TRUE(back) << back.error().Message();
    // Dumping and parsing turns the ordered value into a plain json, which keeps its keys sorted,
    // so the order in which members were written does not affect the comparison.
    EXPECT_EQ(*back, nlohmann::json::parse(c.value.dump()));
  }
}

// Forms this builder never writes but every reader must take: padding,
// other widths, unsorted tables, 8-byte widths with the count at the end.
TEST(Layout, OtherWritersFormsRead) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, any
  // other list an array. The 8-byte case is 1 + 8 + 4 + 16 + 8 = 37 (0x25) bytes: head, length,
  // members, two offsets and the count.
  struct Case {
    std::string name;
    std::string hex;
    nlohmann::json value;
  } cases[] = {
      {"members right after a 2-byte length", "03 05 00 31 32", {1, 2}},
      {"4-byte width padded to 9", "04 0b 00 00 00 00 00 00 00 31 32", {1, 2}},
      {"8-byte width, count at the end",
       "09 25 00 00 00 00 00 00 00 31 42 61 62 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 "
       "02 00 00 00 00 00 00 00",
       {1, "ab"}},
      {"unsorted object table", "0f 0b 02 41 62 31 41 61 32 03 06", {{"a", 2}, {"b", 1}}},
      {"2-byte object padded to 9", "0c 0e 00 01 00 00 00 00 00 41 61 31 09 00", {{"a", 1}}},
      {"integer keys name system attributes", "0b 0b 02 31 41 78 32 41 79 03 06", {{"_key", "x"}, {"_rev", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Unhex(c.hex);
    const Slice s(bytes);
    // A failed measurement becomes 0, which cannot equal the size of these non-empty inputs.
    EXPECT_EQ(s.ByteSize().value_or(0), bytes.size());
    const auto back = ReadJSON(s);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Layout, NothingReadsAsNone) {
  EXPECT_TRUE(Slice().IsNone());
  // The fallback 9 differs from the expected size, so a failure cannot pass for a result.
  EXPECT_EQ(Slice().ByteSize().value_or(9), 0u);
  // The count constructor is needed to get one real zero byte; a string made from the literal "\0"
  // would be empty.
  const std::string zero(1, '\0');
  EXPECT_TRUE(Slice(zero).IsNone());
  EXPECT_EQ(Slice(zero).ByteSize().value_or(9), 1u);
}

TEST(Layout, EveryAssignedHeadHasASize) {
  for (int head = 0; head < 256; ++head) {
    SCOPED_TRACE(head);
    // A head followed by enough zeros for any length field: each measures.
    std::string bytes(300, '\0');
    bytes[0] = static_cast<char>(head);
    // Three bytes are the least a compact value takes: the head, the length 3 and a count, here 0.
    if (head == 0x13 || head == 0x14) bytes[1] = 3;  // compact: length, count
    // 9 is the largest minimum header size of these heads, so it suffices for each width. The
    // length is little-endian and the other bytes are 0, so it reads as 9 at every width.
    if ((head >= 0x02 && head <= 0x09) || (head >= 0x0b && head <= 0x12)) bytes[1] = 9;
    const auto size = Slice(bytes).ByteSize();
    // These are the heads for which LengthFieldOf finds no form; measuring them must fail with
    // InternalError and not with some other error.
    const bool unassigned = head == 0x15 || head == 0x16 || (head >= 0xd8 && head <= 0xef);
    if (unassigned) {
      EXPECT_TRUE(!size && IsInternal(size.error()));
    } else {
      EXPECT_TRUE(size) << size.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvanesync::quobin
