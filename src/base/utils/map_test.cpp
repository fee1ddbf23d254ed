/*
 * Checks the JSON field access, the list helpers and the replaceable clock. The field tests share
 * one constant document whose entries cover each supported type, a null and a list that mixes an
 * object with a number. The sorting test builds its own documents, since sorting changes them, and
 * the clock test swaps a process-wide function and puts it back.
 */
#include "base/utils/map.h"

#include <gtest/gtest.h>

#include "base/utils/time_now.h"

namespace corvanesync::utils {
namespace {

using json = nlohmann::json;

const json kDoc = json::parse(R"({
  "name": "sync-1", "count": 3, "ratio": 0.5, "enabled": true, "missingValue": null,
  "tags": ["b", "a"], "shards": [{"id": 1}, {"id": 2}], "mixed": [{"id": 1}, 2]
})");

TEST(GetFieldFromMap, ReturnsTypedValues) {
  EXPECT_EQ(GetFieldFromMap<std::string>(kDoc, "name", "none"), "sync-1");
  // The document holds the integer 3; the double specialization accepts it and converts.
  EXPECT_EQ(GetFieldFromMap<double>(kDoc, "count", -1), 3.0);
  EXPECT_EQ(GetFieldFromMap<double>(kDoc, "ratio", -1), 0.5);
  EXPECT_EQ(GetFieldFromMap<bool>(kDoc, "enabled", false), true);
  auto tags = GetFieldFromMap<json::array_t>(kDoc, "tags", {});
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 2u);
  auto shards = GetFieldFromMap<std::vector<json::object_t>>(kDoc, "shards", {});
  ASSERT_TRUE(shards) << shards.error().Message();
  ASSERT_EQ(shards->size(), 2u);
  EXPECT_EQ((*shards)[1].at("id"), 2);
}

// Asks for a string throughout the table, so one loop covers a wrong type, absence and null. The
// default "dflt" occurs nowhere in the document and so cannot be mistaken for a value read from
// it.
TEST(GetFieldFromMap, ReportsWrongTypeAbsenceAndGivesTheDefaultForNullOrOptional) {
  struct Case {
    std::string field;
    bool mustExist;
    std::string wantError;  // empty: the default, without error
  };
  const Case cases[] = {
      {"count", true, "expected 'count' field to be type of string, got number"},
      {"tags", true, "expected 'tags' field to be type of string, got array"},
      {"absent", true, "could not find 'absent' field"},
      {"absent", false, ""},
      {"missingValue", true, ""},
  };
  for (const auto& c : cases) {
    auto value = GetFieldFromMap<std::string>(kDoc, c.field, "dflt", c.mustExist);
    if (c.wantError.empty()) {
      EXPECT_EQ(value, "dflt") << c.field;
    } else {
      ASSERT_FALSE(value) << c.field;
      EXPECT_EQ(value.error().Message(), c.wantError) << c.field;
    }
  }
  // One element that is not an object, here the 2, rejects the whole list; the message still says
  // "got array" because it names the JSON type of the value.
  auto list = GetFieldFromMap<std::vector<json::object_t>>(kDoc, "mixed", {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "expected 'mixed' field to be type of array of objects, got array");
  auto not_object = GetFieldFromMap<bool>(json::array(), "x", true);
  ASSERT_FALSE(not_object) << "a document that is not an object has no fields";
  EXPECT_EQ(not_object.error().Message(), "could not find 'x' field");
}

TEST(SortSliceInMap, SortsOnlyNonEmptyListsOfStrings) {
  // The outer list becomes an object because each entry is a pair starting with a string. {"b", 1}
  // stays an array, since its elements are not such pairs.
  json m = {{"tags", {"b", "c", "a"}}, {"mixed", {"b", 1}}, {"empty", json::array()}, {"text", "cba"}};
  json before = m;
  SortSliceInMap("tags", m);
  EXPECT_EQ(m["tags"], json({"a", "b", "c"}));
  for (const char* field : {"mixed", "empty", "text", "absent"}) {
    SortSliceInMap(field, m);
    EXPECT_EQ(m.contains(field), before.contains(field)) << field;
    // Indexing a mutable json with an absent key would insert a null, so "absent" is checked by
    // contains alone.
    if (before.contains(field)) {
      EXPECT_EQ(m[field], before[field]) << field;
    }
  }
  // "B" is byte 0x42 and "a" is 0x61, so upper case sorts first.
  json upper = {{"k", {"b", "B", "a"}}};
  SortSliceInMap("k", upper);
  EXPECT_EQ(upper["k"], json({"B", "a", "b"})) << "byte-wise order";
}

TEST(Slices, IndexAndRemoveFirstOccurrence) {
  std::vector<std::string> list{"a", "b", "a", "c"};
  EXPECT_EQ(IndexInSlice(list, std::string("a")), 0);
  EXPECT_EQ(IndexInSlice(list, std::string("c")), 3);
  EXPECT_EQ(IndexInSlice(list, std::string("z")), -1);
  // RemoveFromSlice works on its own copy, so list still has four elements for the next check.
  EXPECT_EQ(RemoveFromSlice(list, std::string("a")), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(RemoveFromSlice(list, std::string("z")), list);
}

TEST(TimeNow, CanBeReplaced) {
  // TimeNow is shared by the whole process; without the restore below, later tests would read the
  // fixed time.
  auto saved = TimeNow;
  WallTime fixed{std::chrono::hours(1)};
  TimeNow = [fixed] { return fixed; };
  EXPECT_EQ(TimeNow(), fixed);
  TimeNow = saved;
  EXPECT_NE(TimeNow(), fixed);
}

}  // namespace
}  // namespace corvanesync::utils
