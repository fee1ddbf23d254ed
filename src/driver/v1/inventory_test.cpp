// The inventory model: lookups, the field-set comparison, and the wire
// forms of a collection's parameters and of the replication state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/v1/inventory_types.h"
#include "json/errors.h"

namespace corvanesync::driver {
namespace {

// The [a, a] and [a, b] pair appears in both directions, because a comparison through a set built
// from one side would wrongly accept one of them.
TEST(InventoryIndex, FieldsAreComparedAsMultisets) {
  struct Case {
    std::vector<std::string> index;
    std::vector<std::string> given;
    // Besides order and repeats, the cases cover unequal lengths, letter case and two empty lists.
    bool equal;
  } const cases[] = {
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"b", "a"}, true},
      {{"a", "a"}, {"a", "b"}, false},
      {{"a", "b"}, {"a", "a"}, false},
      {{"a", "a", "b"}, {"a", "b", "a"}, true},
      {{"a", "b"}, {"a", "b", "c"}, false},
      {{"A"}, {"a"}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    // The cases share one assertion, so the trace tells which pair of lists failed.
    SCOPED_TRACE(::testing::PrintToString(c.index) + " vs " + ::testing::PrintToString(c.given));
    EXPECT_EQ(InventoryIndex{.Fields = c.index}.FieldsEqual(c.given), c.equal);
  }
}

TEST(InventoryCollection, IndexByFieldsAndTypeTakesTheFirstOfThatTypeOnThoseFields) {
  // Each index rules out one shortcut: 1 has the fields but another type, 2 has the type but one
  // field too many, and 3 and 4 both fit, so only list order decides for 3.
  const InventoryCollection col{.Indexes = {
                                    {.ID = "1", .Type = "hash", .Fields = {"a", "b"}},
                                    {.ID = "2", .Type = "persistent", .Fields = {"a", "b", "c"}},
                                    {.ID = "3", .Type = "persistent", .Fields = {"a", "b"}},
                                    {.ID = "4", .Type = "persistent", .Fields = {"b", "a"}},
                                }};
  // Asked as [b, a], which is how index 4 spells it; 3 still wins, since order within the fields
  // plays no part.
  const auto found = col.IndexByFieldsAndType({"b", "a"}, "persistent");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "3");
  // Four fields exceed every index here, so the length test rejects them all. The next line has
  // matching fields but a type that no index has.
  EXPECT_FALSE(col.IndexByFieldsAndType({"a", "b", "c", "d"}, "persistent"));
  EXPECT_FALSE(col.IndexByFieldsAndType({"a", "b"}, "geo"));
}

TEST(DatabaseInventory, LookupsAndTheirEmptyCases) {
  // Without collections the inventory is ready and its version is 0, and the lookups give nullopt.
  const DatabaseInventory empty;
  EXPECT_TRUE(empty.IsReady());
  EXPECT_EQ(empty.PlanVersion(), 0);
  EXPECT_FALSE(empty.CollectionByName("a"));
  EXPECT_FALSE(empty.ViewByName("v"));

  DatabaseInventory inv;
  // "orders" occurs twice with different plan versions, and "Orders" differs only in case, so the
  // version tells which collection a lookup returned.
  inv.Collections = {{.Parameters = {.Name = "orders"}, .PlanVersion = 7, .IsReady = true},
                     {.Parameters = {.Name = "Orders"}, .PlanVersion = 8, .IsReady = false},
                     {.Parameters = {.Name = "orders"}, .PlanVersion = 9, .IsReady = true}};
  inv.Views.resize(2);
  inv.Views[0].Name = "v1";
  inv.Views[1].Name = "v2";
  EXPECT_FALSE(inv.IsReady());
  // 7 comes from the first collection; neither the highest version, 9, nor the one that is not
  // ready counts.
  EXPECT_EQ(inv.PlanVersion(), 7);
  ASSERT_TRUE(inv.CollectionByName("Orders"));
  EXPECT_EQ(inv.CollectionByName("Orders")->PlanVersion, 8);
  // Of the two named "orders" the first is returned, with version 7 and not 9.
  EXPECT_EQ(inv.CollectionByName("orders")->PlanVersion, 7);
  EXPECT_FALSE(inv.CollectionByName("ORDERS"));
  // The second view is asked for, so the search has to go past the first.
  ASSERT_TRUE(inv.ViewByName("v2"));
  // This was the only collection not ready, so the answer must now flip to true.
  inv.Collections[1].IsReady = true;
  EXPECT_TRUE(inv.IsReady());
}

TEST(InventoryCollectionParameters, ReplicationFactorIsANumberOrTethra) {
  struct Case {
    std::string json;
    // The number expected in the public form: "tethra" becomes -1, and 2.9 loses its fraction and
    // becomes 2.
    int64_t factor;
  } const ok[] = {
      {R"({"replicationFactor":"tethra"})", -1},
      {R"({"replicationFactor":2.9})", 2},
      {R"({"replicationFactor":3})", 3},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.json);
    InventoryCollectionParameters p;
    ASSERT_TRUE(json::Unmarshal(c.json, p));
    EXPECT_EQ(p.ReplicationFactor, c.factor);
    // Ties the helper to the sentinel: true for -1 and false for the ordinary factors 2 and 3.
    EXPECT_EQ(p.IsTethra(), c.factor == -1);
  }
  // Another word and an explicit null are both refused with a type error; null is not taken as
  // "not set".
  for (const std::string bad : {R"({"replicationFactor":"satellite"})", R"({"replicationFactor":null})"}) {
    SCOPED_TRACE(bad);
    InventoryCollectionParameters p;
    auto st = json::Unmarshal(bad, p);
    ASSERT_FALSE(st);
    EXPECT_NE(errors::As<json::UnmarshalTypeError>(st.error()), nullptr) << st.error().Message();
  }

  // Parsed before comparing, so neither key order nor spacing in the output matters.
  const auto zero = nlohmann::json::parse(json::Marshal(InventoryCollectionParameters{}).value());
  EXPECT_FALSE(zero.contains("replicationFactor"));
  // Key options are written even when empty; nothing else is.
  EXPECT_EQ(zero, nlohmann::json::parse(R"({"keyOptions":{}})"));
  // The way back: -1 must be written as the word, not as a number.
  const auto tethra =
      nlohmann::json::parse(json::Marshal(InventoryCollectionParameters{.ReplicationFactor = -1}).value());
  EXPECT_EQ(tethra["replicationFactor"], "tethra");
}

TEST(InventoryCollectionParameters, LastValueTravelsAsOneUnsignedNumber) {
  struct Case {
    int64_t lastValue;
    uint64_t lastValueV2;
    // What "lastValue" must hold on the wire. The second case sets both members to show that
    // LastValueV2 takes precedence.
    uint64_t written;
  } const cases[] = {
      {42, 0, 42},
      {42, 7, 7},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastValue);
    InventoryCollectionParameters p;
    // The other two key options are set as well, to show that they survive the trip beside the
    // last value.
    p.KeyOptions = {.AllowUserKeys = true, .LastValue = c.lastValue, .LastValueV2 = c.lastValueV2, .Type = "x"};
    const std::string text = json::Marshal(p).value();
    const auto written = nlohmann::json::parse(text)["keyOptions"];
    // A last value of 0 is left out, and reading the text back without the key still gives 0 in
    // both members.
    if (c.written == 0) {
      EXPECT_FALSE(written.contains("lastValue")) << text;
    } else {
      ASSERT_TRUE(written.contains("lastValue")) << text;
      EXPECT_EQ(written["lastValue"], c.written) << text;
    }
    InventoryCollectionParameters back;
    ASSERT_TRUE(json::Unmarshal(text, back));
    // Both members come back from the one written number. In the second case LastValue therefore
    // returns as 7, not as the 42 it started with.
    EXPECT_EQ(back.KeyOptions.LastValue, static_cast<int64_t>(c.written));
    EXPECT_EQ(back.KeyOptions.LastValueV2, c.written);
    EXPECT_TRUE(back.KeyOptions.AllowUserKeys);
    EXPECT_EQ(back.KeyOptions.Type, "x");
  }
}

TEST(InventoryState, ATextIsAnEmptyStateAndOnlyUnusedPassesSilently) {
  struct Case {
    std::string state;
    // The exact standard output expected, line end included; "unused" must print nothing.
    std::string printed;
  } const cases[] = {
      {R"("unused")", ""},
      {R"("broken")", "unrecognized State value: broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    DatabaseInventory inv;
    // Set beforehand so that the check below proves a text clears the state, rather than finding
    // it empty from the start.
    inv.State.LastLogTick = "5";
    ::testing::internal::CaptureStdout();
    // "tick" follows the state on purpose: it is read only if the text was consumed and decoding
    // went on.
    auto st = json::Unmarshal(R"({"state":)" + c.state + R"(,"tick":"9"})", inv);
    // Ends the capture before the ASSERT below, which could otherwise leave the test with output
    // still captured.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(inv.State.LastLogTick, "");
    EXPECT_EQ(inv.Tick, "9");
  }

  DatabaseInventory inv;
  // The object form fills the fields by their keys, in contrast to the texts above.
  ASSERT_TRUE(json::Unmarshal(R"({"state":{"running":true,"lastLogTick":"12","totalEvents":3}})", inv));
  EXPECT_TRUE(inv.State.Running);
  EXPECT_EQ(inv.State.LastLogTick, "12");
  EXPECT_EQ(inv.State.TotalEvents, 3);

  // An object that does not fit names the whole value and the state.
  auto st = json::Unmarshal(R"({"state":{"running":"yes"}})", inv);
  ASSERT_FALSE(st);
  // The failing part is only "running", yet the error must quote the entire object and name State,
  // since the codec replaces the inner error.
  const auto* mismatch = errors::As<json::UnmarshalTypeError>(st.error());
  ASSERT_NE(mismatch, nullptr) << st.error().Message();
  EXPECT_EQ(mismatch->Value, R"({"running":"yes"})");
  EXPECT_EQ(mismatch->Type, "State");
}

TEST(InventoryView, ItsOwnNameIdAndTypeWinOverTheSearchProperties) {
  InventoryView view;
  // "name", "id" and "type" are keys that both the view and its search properties know, while the
  // interval belongs to the properties alone.
  const std::string text =
      R"({"name":"v","id":"12","type":"corvanesearch","planId":"p","consolidationIntervalMsec":5})";
  ASSERT_TRUE(json::Unmarshal(text, view));
  EXPECT_EQ(view.Name, "v");
  EXPECT_EQ(view.ID, "12");
  EXPECT_EQ(view.Type, "corvanesearch");
  EXPECT_EQ(view.PlanID, "p");
  // Inherited from the search properties and read from the same level as the name. It is optional,
  // so it is tested before it is dereferenced.
  ASSERT_TRUE(view.ConsolidationInterval);
  EXPECT_EQ(*view.ConsolidationInterval, 5);
  // Writing must keep the single level too: the view's name and the inherited interval appear side
  // by side.
  const auto written = nlohmann::json::parse(json::Marshal(view).value());
  EXPECT_EQ(written["name"], "v");
  EXPECT_EQ(written["consolidationIntervalMsec"], 5);
}

}  // namespace
}  // namespace corvanesync::driver
