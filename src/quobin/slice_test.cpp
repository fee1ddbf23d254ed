/*
 * Runs Slice and its iterators on two kinds of input: bytes written by hand as hex, which fix the
 * exact layout, and JSON values passed through the Builder. Getters are checked against known
 * results, and key lookup also against a plain walk of the object. A Slice here either borrows
 * from a local string, which has to outlive it, or comes from FromHex and carries its own bytes.
 * One test swaps the process-wide key translator and has to put it back for the tests that follow.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quobin/builder.h"
#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/slice.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

// A failed build is recorded as a test failure and yields an empty string, which a Slice reads as
// None, so the caller carries on. Keep the result in a named string, because a Slice made from it
// only borrows the bytes.
std::string MustBuild(const nlohmann::ordered_json& j, BuilderOptions options = {}) {
  auto bytes = BuildJSON(j, options);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes.value_or("");
}

// The value under `key` found by walking every pair in storage order.
Slice LinearLookup(const Slice& object, std::string_view key) {
  // The walk relies on no order among the keys, which makes it a fair reference for the indexed
  // search. The value it returns is a view into the object's own bytes, so callers can compare
  // addresses.
  auto it = NewObjectIterator(object, true).value();
  while (it.IsValid()) {
    if (it.Key()->IsEqualString(key).value()) return it.Value().value();
    EXPECT_TRUE(it.Next());
  }
  return Slice();
}

TEST(Slice, SortedLookupFindsWhatALinearScanFinds) {
  // The fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937 rng(58);
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    std::vector<std::string> probes = {"", "~", "a"};
    // A key drawn twice only overwrites its member, so the loop runs until n different keys exist.
    while (object.size() < static_cast<size_t>(n)) {
      std::string key(1 + rng() % 6, 'a');
      for (char& c : key) c = static_cast<char>('a' + rng() % 4);
      // The size is read before the member is added, so the first value is 0. Two keys can end up
      // with the same value: with "a" at 0 and "b" at 1, drawing "a" again sets it to 2, and a new
      // "c" then gets 2 as well.
      object[key] = object.size();
      probes.push_back(key);
      probes.push_back(key + "x");  // absent, sorts right after a present key
      // Dropping the last letter gives a prefix that may or may not be a key itself; for a
      // one-letter key it is the empty string.
      probes.push_back(key.substr(0, key.size() - 1));
    }
    const std::string bytes = MustBuild(object);
    const Slice s(bytes);
    // An object with a single member is built with a head outside 0x0b-0x0e, so it does not count
    // as sorted.
    EXPECT_EQ(s.IsSorted(), n > 1);
    for (const std::string& probe : probes) {
      SCOPED_TRACE(probe);
      const auto found = s.Get(probe);
      ASSERT_TRUE(found) << found.error().Message();
      const Slice expected = LinearLookup(s, probe);
      // Equal addresses prove that both searches reached the same member, which equal numbers
      // would not, since values can repeat. For an absent key both sides are empty views with a
      // null pointer.
      EXPECT_EQ(found->bytes().data(), expected.bytes().data());
      EXPECT_EQ(found->IsNone(), !object.contains(probe));
      if (object.contains(probe)) {
        EXPECT_EQ(found->GetUInt().value(), object[probe].get<uint64_t>());
      }
    }
  }
}

TEST(Slice, GetAndHasKey) {
  const std::string bytes = MustBuild({{"a", {{"b", 1}}}, {"n", 2}, {"c", nullptr}});
  const Slice s(bytes);
  EXPECT_TRUE(s.Get("missing")->IsNone());
  EXPECT_FALSE(s.HasKey("missing").value());
  EXPECT_TRUE(s.HasKey("c").value());  // Null is something
  // With no keys the path is empty, and the result is the value itself at the same address.
  EXPECT_EQ(s.Get()->bytes().data(), s.bytes().data());
  EXPECT_EQ(s.Get("a", "b")->GetInt().value(), 1);
  // The first step finds nothing, and that ends the path with None. In the next check "n" does
  // exist but is a number, so stepping into it is an error.
  EXPECT_TRUE(s.Get("x", "b")->IsNone());
  const auto throughNumber = s.Get("n", "b");
  ASSERT_FALSE(throughNumber);
  EXPECT_EQ(throughNumber.error().Message(), "Expecting Object");
  EXPECT_NE(AsRecord<InvalidTypeError>(throughNumber.error()), nullptr);
  EXPECT_TRUE(FromHex("0a").Get("a")->IsNone());
}

TEST(Slice, CompactObjectLookupWalksInStorageOrder) {
  const std::string bytes =
      MustBuild({{"z", 1}, {"a", 2}, {"m", 3}, {"b", 4}, {"y", 5}}, {.BuildUnindexedObjects = true});
  const Slice s(bytes);
  // Head 0x14 is the compact form without an index table. The keys are stored unsorted, so a
  // binary search could miss some; finding each of them, and reporting "c" as absent, takes a walk
  // over the pairs.
  ASSERT_EQ(s.head(), 0x14);
  for (auto [key, value] : std::vector<std::pair<std::string, int>>{{"z", 1}, {"a", 2}, {"m", 3}, {"b", 4}, {"y", 5}}) {
    EXPECT_EQ(s.Get(key)->GetInt().value(), value);
  }
  EXPECT_TRUE(s.Get("c")->IsNone());
}

TEST(Slice, IntegerKeysReadThroughTheTranslator) {
  // {1: "k", 2: "r", "a": 0}, sorted by name: "_key", "_rev", "a".
  const std::string bytes = Unhex("0b 0f 03 31 41 6b 32 41 72 41 61 30 03 06 09");
  // The head 0b is followed by the size 0f (15 bytes) and the count 03, and the last three bytes
  // are the offsets of the keys. Keys 1 and 2 are stored as the small integers 31 and 32 but take
  // their place by translated name: '_' is 0x5f and sorts before 'a', 0x61.
  const Slice s(bytes);
  EXPECT_EQ(s.Get("_key")->GetString().value(), "k");
  EXPECT_EQ(s.Get("_rev")->GetString().value(), "r");
  EXPECT_EQ(s.Get("a")->GetInt().value(), 0);
  // Without translation the stored key comes back as it is, here the small integer 1.
  EXPECT_EQ(s.KeyAt(0, false)->head(), 0x31);
  EXPECT_EQ(s.KeyAt(0)->GetString().value(), "_key");
  // 28 2a is the unsigned integer 42, which has no name of its own and so becomes its decimal
  // digits. 3f is the small integer -1, and a negative number is not accepted as a key id.
  EXPECT_EQ(makeKey(FromHex("28 2a"))->GetString().value(), "42");
  const auto negative = makeKey(FromHex("3f"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "Cannot translate key of this type");

  // The translator is shared by the whole process. Both results are taken while it is missing, and
  // it is installed again before the first ASSERT, since a failing ASSERT leaves the test at once
  // and would leave later tests without a translator.
  SetAttributeTranslatorForTest(nullptr);
  const auto without = s.Get("_rev");
  const auto keyWithout = s.KeyAt(0);
  SetAttributeTranslatorForTest(&corvaneAttributeIDTranslator());
  ASSERT_FALSE(without);
  EXPECT_TRUE(IsNeedAttributeTranslator(without.error()));
  ASSERT_FALSE(keyWithout);
  EXPECT_TRUE(IsNeedAttributeTranslator(keyWithout.error()));
}

TEST(Slice, TranslatorNames) {
  const attributeIDTranslator& t = corvaneAttributeIDTranslator();
  EXPECT_EQ(t.IDToString(1), "_key");
  EXPECT_EQ(t.IDToString(2), "_rev");
  EXPECT_EQ(t.IDToString(3), "_id");
  EXPECT_EQ(t.IDToString(4), "_from");
  EXPECT_EQ(t.IDToString(5), "_to");
  // 0 and 6 lie just outside the named ids 1 to 5.
  EXPECT_EQ(t.IDToString(0), "0");
  EXPECT_EQ(t.IDToString(6), "6");
}

TEST(Slice, KeysOfOtherTypesEndASearchWithoutError) {
  // {null: 1, "a": 2}, sorted with the null key first.
  const std::string bytes = Unhex("0f 0a 02 18 31 41 61 32 03 05");
  // "a" is in the object, at offset 5, but the index table leads to the null key at offset 3
  // first. That key cannot be compared as a name, so the search stops there with None.
  const auto found = Slice(bytes).Get("a");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->IsNone());
}

TEST(Slice, Integers) {
  struct Case {
    std::string hex;
    // An empty optional means that the getter has to fail with a number-out-of-range error. The
    // bytes after the head are little-endian, so 2f with a last byte of 7f is the largest signed
    // number, and 2^63 fits only the unsigned getter.
    std::optional<int64_t> asInt;
    std::optional<uint64_t> asUInt;
  } cases[] = {
      {"30", 0, 0u},
      {"39", 9, 9u},
      {"3a", -6, std::nullopt},
      {"3f", -1, std::nullopt},
      {"20 f9", -7, std::nullopt},
      {"20 7f", 127, 127u},
      {"27 ff ff ff ff ff ff ff ff", -1, std::nullopt},
      {"28 c8", 200, 200u},
      {"2f ff ff ff ff ff ff ff 7f", INT64_MAX, uint64_t{INT64_MAX}},
      {"2f 00 00 00 00 00 00 00 80", std::nullopt, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Unhex(c.hex);
    const Slice s(bytes);
    const auto i = s.GetInt();
    const auto u = s.GetUInt();
    const auto small = s.GetSmallInt();
    if (c.asInt) {
      EXPECT_EQ(i.value_or(0), *c.asInt);
      EXPECT_EQ(small.value_or(0), *c.asInt);
    } else {
      // The error is read only after the result is known to have failed.
      EXPECT_TRUE(!i && IsNumberOutOfRange(i.error()));
    }
    if (c.asUInt) {
      EXPECT_EQ(u.value_or(0), *c.asUInt);
    } else {
      EXPECT_TRUE(!u && IsNumberOutOfRange(u.error()));
    }
  }
}

TEST(Slice, Scalars) {
  EXPECT_TRUE(FromHex("1a").GetBool().value());
  EXPECT_FALSE(FromHex("19").GetBool().value());
  EXPECT_EQ(FromHex("1b 00 00 00 00 00 00 f8 3f").GetDouble().value(), 1.5);
  // The date is a signed count of milliseconds since the Unix epoch, so -2 lies just before it.
  EXPECT_EQ(FromHex("1c fe ff ff ff ff ff ff ff").GetUTCDate()->time_since_epoch().count(), -2);
  const Slice text = FromHex("43 61 62 63");
  EXPECT_EQ(text.GetStringUTF8().value(), "abc");
  EXPECT_EQ(text.GetStringLength().value(), 3u);
  EXPECT_EQ(text.CompareString("abc").value(), 0);
  // "ab" is a prefix of the stored "abc", so the stored string is the greater one.
  EXPECT_EQ(text.CompareString("ab").value(), 1);
  EXPECT_EQ(text.CompareString("abd").value(), -1);
  EXPECT_EQ(text.CompareString("abc\xff").value(), -1);
  EXPECT_EQ(FromHex("41 ff").CompareString("a").value(), 1);  // unsigned bytes
  EXPECT_TRUE(text.IsEqualString("abc").value());
  // Head c1 is followed by a two-byte little-endian length, 02 00, and then the two payload bytes.
  const Slice binary = FromHex("c1 02 00 de ad");
  EXPECT_EQ(binary.GetBinaryLength().value(), 2u);
  EXPECT_EQ(binary.GetBinary()->front(), 0xde);
  // The text covers the head byte 43 too, not just the characters.
  EXPECT_EQ(text.String(), "43616263");
  EXPECT_EQ(FromHex("31 32").Next()->head(), 0x32);
  EXPECT_TRUE(FromHex("1a").IsTrue());
  EXPECT_TRUE(FromHex("3a").IsInteger() && FromHex("1b").IsNumber());
}

TEST(Slice, TypeErrors) {
  const Slice text = FromHex("41 61");
  const Slice number = FromHex("31");
  const Slice array = FromHex("02 03 31");
  struct Case {
    std::string name;
    Error err;
    std::string text;
  } cases[] = {
      {"AssertType", text.AssertType(ValueType::Int).error(), "expected type 'Int', got 'String'"},
      {"AssertTypeAny", text.AssertTypeAny({ValueType::Int, ValueType::UInt}).error(),
       "expected types '[\"Int\" \"UInt\"]', got 'String'"},
      {"GetBool", text.GetBool().error(), "expected type 'Bool', got 'String'"},
      {"GetDouble", text.GetDouble().error(), "expected type 'Double', got 'String'"},
      {"GetInt", text.GetInt().error(), "Expecting type Int"},
      {"GetUInt", text.GetUInt().error(), "Expecting type UInt"},
      {"GetSmallInt", text.GetSmallInt().error(), "Expecting type SmallInt"},
      {"GetUTCDate", text.GetUTCDate().error(), "Expecting type UTCDate"},
      {"GetString", number.GetString().error(), "Expecting type String"},
      {"GetStringUTF8", number.GetStringUTF8().error(), "Expecting type String"},
      {"CompareString", number.CompareString("a").error(), "Expecting type String"},
      {"GetBinary", number.GetBinary().error(), "Expecting type Binary"},
      {"Length", number.Length().error(), "Expecting type Array or Object"},
      {"At", text.At(0).error(), "Expecting type Array"},
      {"KeyAt", array.KeyAt(0).error(), "Expecting type Object"},
      {"ValueAt", array.ValueAt(0).error(), "Expecting type Object"},
      {"Get", array.Get("a").error(), "Expecting Object"},
      {"NewArrayIterator", NewArrayIterator(text).error(), "Expected Array slice"},
      {"NewObjectIterator", NewObjectIterator(array).error(), "Expected Object slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    ASSERT_NE(AsRecord<InvalidTypeError>(c.err), nullptr);
    // The record's own field is compared as well as the error's message, so the two cannot drift
    // apart.
    EXPECT_EQ(AsRecord<InvalidTypeError>(c.err)->Message, c.text);
  }
  EXPECT_TRUE(text.AssertTypeAny({ValueType::Int, ValueType::String}));
}

TEST(Slice, MemberIndexes) {
  // Head 02 stores neither a count nor offsets. The length follows from the size: 5 bytes less the
  // 2 of the header, divided by the 1 byte of the first member, gives 3.
  const std::string three = Unhex("02 05 31 32 33");
  EXPECT_EQ(Slice(three).At(2)->GetInt().value(), 3);
  EXPECT_TRUE(IsIndexOutOfBounds(Slice(three).At(3).error()));
  EXPECT_EQ(FromHex("01").Length().value(), 0u);
  EXPECT_EQ(FromHex("0a").Length().value(), 0u);
  EXPECT_TRUE(IsIndexOutOfBounds(FromHex("01").At(0).error()));
  EXPECT_TRUE(IsIndexOutOfBounds(FromHex("0a").KeyAt(0).error()));
  // The members take 1 and 3 bytes, so their places cannot be computed from one size. The last two
  // bytes, 03 and 04, are their offsets.
  const std::string indexed = Unhex("06 09 02 31 42 61 62 03 04");
  EXPECT_EQ(Slice(indexed).At(1)->GetString().value(), "ab");
  EXPECT_TRUE(IsIndexOutOfBounds(Slice(indexed).At(2).error()));
  const std::string compact = MustBuild({1, "ab", 3}, {.BuildUnindexedArrays = true});
  EXPECT_EQ(Slice(compact).Length().value(), 3u);
  EXPECT_EQ(Slice(compact).At(2)->GetInt().value(), 3);
  EXPECT_TRUE(IsIndexOutOfBounds(Slice(compact).At(3).error()));
  const std::string object = MustBuild({{"b", 1}, {"a", 2}});
  // The indexes follow the sorted table and not the order of writing, so 0 is "a" although "b" was
  // added first.
  EXPECT_EQ(Slice(object).KeyAt(0)->GetString().value(), "a");
  EXPECT_EQ(Slice(object).ValueAt(0)->GetInt().value(), 2);
}

TEST(Slice, InternalForUnassignedHeads) {
  for (const char* hex : {"15", "16", "d8", "ef"}) {
    const auto size = FromHex(hex).ByteSize();
    ASSERT_FALSE(size);
    EXPECT_TRUE(IsInternal(size.error()));
    EXPECT_EQ(size.error().Message(), "internal");
  }
}

// The iterator is taken by value, so the loop moves its own copy. Keys come out in whatever order
// that iterator was made to follow.
std::vector<std::string> Keys(ObjectIterator it) {
  std::vector<std::string> keys;
  while (it.IsValid()) {
    keys.push_back(it.Key()->GetString().value());
    EXPECT_TRUE(it.Next());
  }
  return keys;
}

TEST(Iterator, ObjectOrder) {
  const nlohmann::ordered_json value{{"c", 1}, {"a", 2}, {"b", 3}};
  const std::string sorted = MustBuild(value);
  const std::string compact = MustBuild(value, {.BuildUnindexedObjects = true});
  using Order = std::vector<std::string>;
  EXPECT_EQ(Keys(NewObjectIterator(Slice(sorted)).value()), (Order{"a", "b", "c"}));
  // The sorted form keeps the written order of the pairs beside its table, and the flag chooses
  // between the two. The compact form has only the written order, so there the flag changes
  // nothing.
  EXPECT_EQ(Keys(NewObjectIterator(Slice(sorted), true).value()), (Order{"c", "a", "b"}));
  EXPECT_EQ(Keys(NewObjectIterator(Slice(compact)).value()), (Order{"c", "a", "b"}));
  EXPECT_EQ(Keys(NewObjectIterator(Slice(compact), true).value()), (Order{"c", "a", "b"}));
}

TEST(Iterator, ValuesAndEnd) {
  const std::string bytes = MustBuild({{"k", {1, "two", {3}}}});
  const Slice array = Slice(bytes).Get("k").value();
  auto it = NewArrayIterator(array).value();
  EXPECT_TRUE(it.IsFirst());
  EXPECT_EQ(it.Value()->GetInt().value(), 1);
  ASSERT_TRUE(it.Next());
  EXPECT_FALSE(it.IsFirst());
  EXPECT_EQ(it.Value()->GetString().value(), "two");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Value()->At(0)->GetInt().value(), 3);
  // Stepping past the last member succeeds and makes the iterator invalid; it is reading from it
  // afterwards that fails.
  ASSERT_TRUE(it.Next());
  EXPECT_FALSE(it.IsValid());
  EXPECT_TRUE(IsIndexOutOfBounds(it.Value().error()));

  auto objects = NewObjectIterator(Slice(bytes)).value();
  EXPECT_EQ(objects.Value()->head(), array.head());
  ASSERT_TRUE(objects.Next());
  EXPECT_TRUE(IsIndexOutOfBounds(objects.Key().error()));
  EXPECT_TRUE(IsIndexOutOfBounds(objects.Value().error()));
  EXPECT_FALSE(NewArrayIterator(FromHex("01"))->IsValid());
  EXPECT_FALSE(NewObjectIterator(FromHex("0a"))->IsValid());
}

}  // namespace
}  // namespace corvanesync::quobin
