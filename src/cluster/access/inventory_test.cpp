/*
 * Pins the JSON wire form of an inventory, with exact texts for writing and small inputs for
 * reading, and the lookups and name replacement that work on decoded values. Most cases go through
 * the two helpers below, which report a codec error as a test failure. Index and view definitions
 * are parsed from JSON text, since they are free-form objects.
 */
#include "cluster/access/inventory.h"

#include <string>

#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

using Json = nlohmann::json;

// Despite its name it does not stop the test: a failure is recorded and the empty text returned,
// so the caller's comparison usually fails as well.
template <class T>
std::string MarshalOrDie(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// After a decoding error the test is marked failed but goes on with whatever the inventory holds
// by then.
DatabaseInventory Decode(std::string_view text) {
  DatabaseInventory inv;
  const Status s = json::Unmarshal(text, inv);
  EXPECT_TRUE(s) << s.error().Message();
  return inv;
}

TEST(Inventory, AnEmptyInventoryStillWritesPropertiesAndState) {
  // Lists and tick are left out when empty, while the state still carries its zero time.
  EXPECT_EQ(MarshalOrDie(DatabaseInventory{}), R"({"properties":{},"state":{"time":"0001-01-01T00:00:00Z"}})");
  EXPECT_EQ(DatabaseInventory{}.PlanVersion(), 0);
}

TEST(Inventory, GoldenJson) {
  DatabaseInventory inv;
  inv.Info.ID = "1";
  inv.Info.Name = "db";
  inv.Info.ReplicationFactor = ::corvanesync::corvanedb::ReplicationFactorTethra;
  InventoryCollection c;
  // Extended and Info are levels of the C++ type only; in the JSON their members stand directly in
  // "parameters".
  c.Parameters.Extended.Info.ID = "12";
  c.Parameters.Extended.Info.Name = "users";
  c.Parameters.Extended.Info.Type = 2;
  c.Parameters.Extended.ReplicationFactor = ::corvanesync::corvanedb::ReplicationFactorTethra;
  c.Parameters.Extended.ShardKeys = {"_key"};
  // The golden text has s10 before s9, which is text order and not numeric order. The servers of a
  // shard keep their given order, PRMR-2 first.
  c.Parameters.Shards = {{"s10", {"PRMR-1"}}, {"s9", {"PRMR-2", "PRMR-1"}}};
  // The inner braces initialize the FreeObject base. The golden text lists "fields" before "id"
  // and "type" because nlohmann::json sorts object members by key.
  c.Indexes.push_back(InventoryIndex{{Json::parse(R"({"id":"34","type":"primary","fields":["_key"]})")}});
  c.PlanVersion = 7;
  c.IsReady = true;
  inv.Collections.push_back(c);
  // A collection with nothing but a name shows which members vanish at their zero value;
  // "keyOptions" is still written, as an empty object.
  InventoryCollection zero;
  zero.Parameters.Extended.Info.Name = "zero";
  inv.Collections.push_back(zero);
  inv.Views.push_back(InventoryView{{Json::parse(R"({"name":"v","type":"search-alias","id":"99"})")}});
  inv.State.Running = true;
  inv.State.LastLogTick = "100";
  inv.Tick = "101";

  const std::string golden =
      R"({"properties":{"id":"1","name":"db","replicationFactor":"tethra"},)"
      R"("collections":[{"parameters":{"id":"12","name":"users","type":2,"keyOptions":{},"shardKeys":["_key"],)"
      R"("replicationFactor":"tethra","shards":{"s10":["PRMR-1"],"s9":["PRMR-2","PRMR-1"]}},)"
      R"("indexes":[{"fields":["_key"],"id":"34","type":"primary"}],"planVersion":7,"isReady":true},)"
      R"({"parameters":{"name":"zero","keyOptions":{}}}],)"
      R"("views":[{"id":"99","name":"v","type":"search-alias"}],)"
      R"("state":{"running":true,"lastLogTick":"100","time":"0001-01-01T00:00:00Z"},"tick":"101"})";
  EXPECT_EQ(MarshalOrDie(inv), golden);
  // Decoding and writing again must give the same bytes, so no member is lost or changed on the
  // way in.
  EXPECT_EQ(MarshalOrDie(Decode(golden)), golden);
  // The 7 comes from the first collection; the second one's version is 0.
  EXPECT_EQ(inv.PlanVersion(), 7);
}

TEST(Inventory, ReadingIgnoresUnknownMembersAndAcceptsAnyOrder) {
  const DatabaseInventory inv = Decode(
      R"({"tick":"5","future":{"x":1},"collections":[{"planVersion":3,"parameters":{"name":"c","replicationFactor":2.7}}]})");
  ASSERT_EQ(inv.Collections.size(), 1u);
  // A fractional factor is accepted and cut to a whole number: 2.7 becomes 2.
  EXPECT_EQ(inv.Collections[0].Parameters.Extended.ReplicationFactor.value, 2);
  EXPECT_EQ(inv.PlanVersion(), 3);
  EXPECT_EQ(inv.Tick, "5");
}

TEST(ReplicationState, TextForms) {
  struct Case {
    std::string state;
    std::string printed;
  };
  // All three forms decode to the empty state; only the unrecognized text also prints a line.
  const Case cases[] = {
      {R"("unused")", ""},
      {R"("foo")", "unrecognized ReplicationState value: foo\n"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const DatabaseInventory inv = Decode(R"({"state":)" + c.state + "}");
    // Reading the captured output also ends the capture, which must happen before the next round
    // starts another.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.state;
    EXPECT_EQ(static_cast<const ReplicationStateFields&>(inv.State), ReplicationStateFields{}) << c.state;
  }
}

TEST(ReplicationState, ObjectFormAndItsTypeErrors) {
  const DatabaseInventory inv = Decode(
      R"({"state":{"running":true,"lastUncommittedLogTick":"9","totalEvents":4,"time":"2024-01-02T03:04:05.5Z"}})");
  EXPECT_TRUE(inv.State.Running);
  EXPECT_EQ(inv.State.LastUncommittedLogTick, "9");
  EXPECT_EQ(inv.State.TotalEvents, 4);
  // The half second survives the round trip, and "lastLogTick", absent from the input, stays
  // absent.
  EXPECT_EQ(MarshalOrDie(inv.State),
            R"({"running":true,"lastUncommittedLogTick":"9","totalEvents":4,"time":"2024-01-02T03:04:05.5Z"})");

  // A member of the wrong type, a list and a number: each must fail with an error that names
  // ReplicationState, not just the member.
  for (std::string_view bad : {R"({"state":{"running":"yes"}})", R"({"state":[1]})", R"({"state":5})"}) {
    DatabaseInventory out;
    const Status s = json::Unmarshal(bad, out);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().Message().find("ReplicationState"), std::string::npos) << s.error().Message();
  }
}

TEST(Inventory, ReplicationFactorZeroIsLeftOut) {
  InventoryCollection c;
  c.Parameters.Extended.Info.Name = "c";
  EXPECT_EQ(MarshalOrDie(c), R"({"parameters":{"name":"c","keyOptions":{}}})");
  DatabaseInventory bad;
  // The factor can be a text, as "tethra" in the golden JSON shows, but not an arbitrary one.
  EXPECT_FALSE(json::Unmarshal(R"({"collections":[{"parameters":{"replicationFactor":"all"}}]})", bad));
}

TEST(InventoryIndex, Accessors) {
  const InventoryIndex index{{Json::parse(R"({"id":"5","name":7,"fields":"a"})")}};
  EXPECT_EQ(index.GetID().value(), "5");
  EXPECT_EQ(index.GetName().error().Message(), "expected 'name' field to be type of string, got number");
  EXPECT_EQ(index.GetType().error().Message(), "could not find 'type' field");
  // A "fields" member that is not a list is an error, whereas a missing one, as in the next check,
  // counts as an empty list.
  EXPECT_FALSE(index.GetFields());
  EXPECT_TRUE(InventoryIndex{{Json::object()}}.GetFields().value().empty());
}

TEST(InventoryCollection, FindIndexIgnoresFieldOrderButNotLength) {
  InventoryCollection c;
  c.Indexes = {InventoryIndex{{Json::parse(R"({"id":"1","type":"primary","fields":["_key"]})")}},
               InventoryIndex{{Json::parse(R"({"id":"2","type":"persistent","fields":["b","a"]})")}}};
  // The primary index differs in type and is passed over; the second matches because ["b","a"] and
  // ["a","b"] hold the same fields.
  const auto found = c.FindIndex(InventoryIndex{{Json::parse(R"({"type":"persistent","fields":["a","b"]})")}});
  ASSERT_TRUE(found);
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->GetID().value(), "2");

  // Both stored fields occur in the wanted list, yet the extra "c" rules the index out. No match
  // is a null pointer, not an error.
  const auto longer = c.FindIndex(InventoryIndex{{Json::parse(R"({"type":"persistent","fields":["a","b","c"]})")}});
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, nullptr);
  // The wanted definition has no "type", so the search fails instead of finding nothing.
  EXPECT_FALSE(c.FindIndex(InventoryIndex{{Json::parse(R"({"fields":["a"]})")}}));
}

TEST(DatabaseInventory, ViewByNameStopsAtAViewWithoutName) {
  DatabaseInventory inv;
  inv.Views = {InventoryView{{Json::parse(R"({"type":"x"})")}}, InventoryView{{Json::parse(R"({"name":"v"})")}}};
  // "v" exists, but the nameless view ahead of it ends the scan with an error. Once that view is
  // erased, "v" is found and the unknown "w" gives null without error.
  EXPECT_FALSE(inv.ViewByName("v"));
  inv.Views.erase(inv.Views.begin());
  const auto view = inv.ViewByName("v");
  ASSERT_TRUE(view);
  EXPECT_NE(*view, nullptr);
  EXPECT_EQ(inv.ViewByName("w").value(), nullptr);
}

TEST(AdjustDatabaseInventory, ReplacesNumericReferencesByNames) {
  // Collection IDs are texts in the inventory but numbers in the view entries, so 12 has to match
  // "12". The first entry becomes users and idx. The second names an index that does not exist,
  // 35, and loses both names although its collection is known. The last two lack a pair of numbers
  // and stay unchanged.
  DatabaseInventory inv = Decode(R"({
    "collections":[{"parameters":{"id":"12","name":"users"},
                    "indexes":[{"id":"33","name":"other"},{"id":"34","name":"idx"}]}],
    "views":[{"name":"a","type":"search","indexes":"not a list"},
             {"name":"b","type":"search-alias","indexes":[
                {"collection":12,"index":34},{"collection":12,"index":35},{"collection":"12","index":34},"x"]}]})");
  AdjustDatabaseInventory(inv);
  EXPECT_EQ(inv.Views[0].value["indexes"], "not a list");
  EXPECT_EQ(inv.Views[1].value["indexes"], Json::parse(R"([
      {"collection":"users","index":"idx"},{"collection":"","index":""},{"collection":"12","index":34},"x"])"));
}

TEST(InventoryView, EqualKeepsTheIndexOrderAndComparesNumbersAsDoubles) {
  const InventoryView a{{Json::parse(R"({"name":"v","n":1,"indexes":[{"index":"a"},{"index":"b"}]})")}};
  const InventoryView b{{Json::parse(R"({"indexes":[{"index":"a"},{"index":"b"}],"n":1.0,"name":"v"})")}};
  const InventoryView swapped{{Json::parse(R"({"name":"v","n":1,"indexes":[{"index":"b"},{"index":"a"}]})")}};
  // Neither the member order nor 1 against 1.0 matters; only the swapped "indexes" list makes a
  // difference.
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(swapped));
  EXPECT_TRUE(InventoryView{}.Equal(InventoryView{}));
  // An absent view holds null, which is not equal to an empty object.
  EXPECT_FALSE(InventoryView{}.Equal(InventoryView{{Json::object()}}));
}

}  // namespace
}  // namespace corvanesync::access
