/*
 * Tests item decoding, applyItemSet, the applier and prepareKey against the sample Root record.
 * The two table tests decode a new state from kStart for each case, run one query through
 * applyItemSet and compare the state as parsed JSON, so member order and spacing do not matter.
 * Success cases give the expected result as a merge patch on kStart; failure cases look for part
 * of the message and require an unchanged state.
 */
#include "cluster/agency/poll/apply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/agency/poll/applier.h"
#include "cluster/agency/poll/testing_state.h"

namespace corvanesync::agency::poll {
namespace {

using testing::Root;

// Offers a target of each kind: a bool, unsigned and signed counters, a text map, a list and an
// absent optional. The second "a" in the list lets erase by "val" show that it removes every
// match, not just the first.
constexpr const char* kStart =
    R"({"corvane":{"Readonly":false,"Plan":{"Version":12}},"corvanedb":{"corvanesync":{"masters":{"m1":"e1","m2":"e2"}}},
        "list":["a","b","a"],"counter":0,"opt":null})";

Root Decode(std::string_view text) {
  Root r;
  EXPECT_TRUE(json::Unmarshal(text, r));
  return r;
}

nlohmann::json AsJson(const Root& r) { return nlohmann::json::parse(json::Marshal(r).value()); }

ItemSet Query(std::string_view text) {
  ItemSet items;
  auto st = json::Unmarshal(text, items);
  EXPECT_TRUE(st) << st.error().Message();
  return items;
}

// In a merge patch null removes a member and a list is replaced whole, so deleting m1 is written
// "m1":null and pushing "c" spells out all four elements. Version is unsigned, so 12 minus 13
// wraps to 18446744073709551615, while the signed counter goes from 0 to -2.
TEST(Applier, EachOperationChangesOnlyTheFieldItsKeyNames) {
  struct Case {
    const char* query;
    const char* changes;  // a merge patch on the start state
  } cases[] = {
      {R"({"/corvane/Plan/Version":{"op":"increment"}})", R"({"corvane":{"Plan":{"Version":13}}})"},
      {R"({"/corvane/Plan/Version":{"op":"increment","new":5}})", R"({"corvane":{"Plan":{"Version":17}}})"},
      {R"({"/corvane/Plan/Version":{"op":"decrement"}})", R"({"corvane":{"Plan":{"Version":11}}})"},
      {R"({"/counter":{"op":"decrement","new":2}})", R"({"counter":-2})"},
      {R"({"/corvane/Plan/Version":{"op":"decrement","new":13}})",
       R"({"corvane":{"Plan":{"Version":18446744073709551615}}})"},
      {R"({"/corvane/Plan/Version":7})", R"({"corvane":{"Plan":{"Version":7}}})"},
      {R"({"/corvane/Plan/Version":{"op":"set","new":8}})", R"({"corvane":{"Plan":{"Version":8}}})"},
      {R"({"/corvane/Plan/Version":{"op":"replace","new":9}})", R"({"corvane":{"Plan":{"Version":9}}})"},
      {R"({"//corvane///Plan//Version":10})", R"({"corvane":{"Plan":{"Version":10}}})"},
      {R"({"/corvane/Readonly":true})", R"({"corvane":{"Readonly":true}})"},
      // A whole record is read fresh: what the value leaves out becomes zero.
      {R"({"/corvane":{"Readonly":true}})", R"({"corvane":{"Readonly":true,"Plan":{"Version":0}}})"},
      {R"({"/corvanedb/corvanesync/masters/m3":"e3"})", R"({"corvanedb":{"corvanesync":{"masters":{"m3":"e3"}}}})"},
      {R"({"/corvanedb/corvanesync/masters/m1":{"op":"delete"}})",
       R"({"corvanedb":{"corvanesync":{"masters":{"m1":null}}}})"},
      {R"({"/corvanedb/corvanesync/masters/m9":{"op":"delete"}})", "{}"},
      {R"({"/corvane/Readonly":{"op":"delete"},"/corvane/Plan/Version":{"op":"delete"}})",
       R"({"corvane":{"Plan":{"Version":0}}})"},
      {R"({"/corvanedb":{"op":"delete"}})", R"({"corvanedb":{"corvanesync":{"masters":{"m1":null,"m2":null}}}})"},
      {R"({"/list":{"op":"push","new":"c"}})", R"({"list":["a","b","a","c"]})"},
      {R"({"/list":{"op":"pop"}})", R"({"list":["a","b"]})"},
      {R"({"/list":{"op":"erase","pos":1}})", R"({"list":["a","a"]})"},
      {R"({"/list":{"op":"erase","val":"a"}})", R"({"list":["b"]})"},
      {R"({"/opt":{"op":"increment"}})", R"({"opt":1})"},
      // Keys outside the record, the hidden field, observers and the
      // empty key pass over.
      {R"({"/corvane/Plan/Other":1,"/elsewhere/deep/key":{"op":"push","new":1},"/hidden":"x","":1,"/":2})", "{}"},
      {R"({"/corvane/Readonly/x":{"op":"observe","url":"u"},"/list":{"op":"unobserve"}})", "{}"},
  };
  for (const auto& c : cases) {
    Root state = Decode(kStart);
    auto st = applyItemSet(state, Query(c.query));
    ASSERT_TRUE(st) << c.query << ": " << st.error().Message();
    nlohmann::json want = nlohmann::json::parse(kStart);
    want.merge_patch(nlohmann::json::parse(c.changes));
    EXPECT_EQ(AsJson(state), want) << c.query;
  }
}

// The first case pins the whole message, the others only a part of it. An unknown operation fails
// even for "/elsewhere", which names no field, because it is rejected before the walk. A step that
// is not a number also fails before the walk, so no "extract failed" stands between the operation
// and the cause. Position 3 is the first one past the end of a list of three.
TEST(Applier, AFailedItemNamesItsKeyTheStateTheItemAndTheCause) {
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {R"({"/corvane/Plan/Version":{"op":"push","new":1}})",
       "key /corvane/Plan/Version, val: {corvane:{Readonly:false Plan:{Version:12}} "
       "corvanedb:{corvanesync:{masters:map[m1:e1 m2:e2]}} list:[a b a] counter:0 opt:<nil>}, "
       "item: {op:push new:1 pos:<nil> val:<nil>} (op push): extract failed: Only Slice or Array are supported"},
      {R"({"/corvane/Readonly":{"op":"increment"}})", "extract failed: Unsupported type of bool"},
      {R"({"/corvane/Readonly/x":5})", "(op set): extract failed: Unknown kind bool for keys [x]"},
      {R"({"/corvane/Readonly/x/y":{"op":"delete"}})", "remove failed: Unknown kind bool for keys [x y]"},
      {R"({"/corvane/Plan/Version":{"op":"explode"}})", "(op explode): Unknown operation \"explode\""},
      {R"({"/elsewhere":{"op":"explode"}})", "Unknown operation \"explode\""},
      {R"({"/counter":{"op":"increment","new":"two"}})", "(op increment): json: cannot unmarshal"},
      {R"({"/corvane/Plan/Version":{"op":"set","new":"text"}})", "extract failed: json: cannot unmarshal"},
      {R"({"/list":{"op":"erase","pos":3}})", "pos field is not valid: value len is 3 but pos is 3"},
      {R"({"/list":{"op":"erase"}})", "Erase operation should have pos or val fields non-empty"},
      {R"({"/counter":{"op":"erase","val":1}})", "Only Slice is supported"},
  };
  for (const auto& c : cases) {
    Root state = Decode(kStart);
    auto st = applyItemSet(state, Query(c.query));
    ASSERT_FALSE(st) << c.query;
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
    // Each query here has one item, so this shows that a failed item leaves no trace. In a longer
    // set, the items applied before the failure would stay applied.
    EXPECT_EQ(AsJson(state), nlohmann::json::parse(kStart)) << c.query;
  }
  Root empty;
  auto st = applyItemSet(empty, Query(R"({"/list":{"op":"pop"}})"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Slice is already empty"), std::string::npos);
}

// "/c" has neither "op" nor "new", and the "op" of "/f" is not text, so both objects become, as a
// whole, the data of a set.
TEST(Applier, ItemsReadAnObjectWithOpOrNewAsTheOperationAndAnyOtherValueAsASet) {
  const ItemSet items = Query(R"({"/a":{"op":"increment"},"/b":{"new":3},"/c":{"x":1},"/d":null,"/e":[1],
                                  "/f":{"op":5,"new":1},"/g":{"op":"erase","pos":2,"val":"v"}})");
  EXPECT_EQ(items.at("/a").OperationName(), "increment");
  // Empty data is what makes applyItem keep its default step of 1.
  EXPECT_EQ(items.at("/a").GetData(), "");
  EXPECT_EQ(items.at("/b").OperationName(), "set");
  EXPECT_EQ(items.at("/b").GetData(), "3");
  for (const auto& [key, raw] :
       {std::pair{"/c", R"({"x":1})"}, {"/d", "null"}, {"/e", "[1]"}, {"/f", R"({"op":5,"new":1})"}}) {
    EXPECT_FALSE(items.at(key).Operation) << key;
    EXPECT_EQ(items.at(key).GetData(), raw) << key;
  }
  EXPECT_EQ(items.at("/g").GetPosition(), "2");
  // The quotes stay because the bytes are raw JSON, decoded only when the item is applied.
  EXPECT_EQ(items.at("/g").GetValue(), R"("v")");
}

TEST(Applier, SetTakesTheSnapshotAndGetIsAlwaysTheSameRecord) {
  auto applier = NewApplier<Root>();
  Root& held = applier->Get();
  ASSERT_TRUE(applier->ApplyItem("/counter", Query(R"({"/counter":4})").at("/counter")));
  EXPECT_EQ(held.counter, 4);
  applier->Set(Decode(kStart));
  // held was taken before Set, so an equal address shows that the snapshot went into the same
  // record and earlier references stay usable.
  EXPECT_EQ(&applier->Get(), &held);
  EXPECT_EQ(held.corvane.plan.Version, 12u);
  // An empty optional leaves the record as it was rather than clearing it.
  applier->Set(std::nullopt);
  EXPECT_EQ(held.corvane.plan.Version, 12u);
}

TEST(Applier, PrepareKeyFoldsDoubleSlashesAndDropsOneLeadingSlash) {
  using V = std::vector<std::string>;
  EXPECT_EQ(prepareKey("/corvane/Plan/Version"), (V{"corvane", "Plan", "Version"}));
  EXPECT_EQ(prepareKey("///a////b"), (V{"a", "b"}));
  // An empty key still gives one empty segment. It matches no field of Root, so such an item is
  // passed over.
  EXPECT_EQ(prepareKey(""), (V{""}));
  EXPECT_EQ(prepareKey("/"), (V{""}));
  EXPECT_EQ(prepareKey("a/"), (V{"a", ""}));
}

}  // namespace
}  // namespace corvanesync::agency::poll
