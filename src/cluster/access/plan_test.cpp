/*
 * Checks the plan rules on small hand-built definitions: the creation and removal orders, the
 * split between mutable and immutable property changes, and the key extraction. The helpers fill
 * in only the fields a test is about and leave the rest at their defaults, so two definitions
 * differ only where the test makes them differ.
 */
#include "cluster/access/plan.h"

#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

using Json = nlohmann::json;
namespace v2 = ::corvanesync::corvanedb;

// An empty follows leaves DistributeShardsLike empty, which makes the collection a leader.
InventoryCollection PlannedCollection(std::string name, v2::CollectionType type, std::string follows = "") {
  InventoryCollection c;
  c.Parameters.Extended.Info.Name = std::move(name);
  c.Parameters.Extended.Info.Type = type;
  c.Parameters.DistributeShardsLike = std::move(follows);
  return c;
}

std::vector<std::string> Names(const InventoryCollectionList& list) {
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.Parameters.Extended.Info.Name);
  return names;
}

TEST(PlanOrder, CollectionsForAdditionAndRemoval) {
  InventoryCollectionList list = {PlannedCollection("c", v2::CollectionTypeDocument, "b"),
                                  PlannedCollection("a", v2::CollectionTypeEdge),
                                  PlannedCollection("b", v2::CollectionTypeDocument)};
  SortForAddition(list);
  // b leads as a document collection, a follows as an edge collection despite its smaller name,
  // and c comes last because it is distributed like b.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "a", "c"}));
  SortForRemoval(list);
  // The follower c goes first; a and b are then ordered by name alone, although a is an edge
  // collection.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(PlanOrder, ViewsByNameWithoutNameFirst) {
  // The middle view has no name member and is expected to sort as an empty string, ahead of "a".
  InventoryViewList views = {InventoryView{{Json{{"name", "b"}}}}, InventoryView{{Json::object()}},
                             InventoryView{{Json{{"name", "a"}}}}};
  SortForAddition(views);
  EXPECT_EQ(views[0].GetNameUnsafe(), "");
  EXPECT_EQ(views[1].GetNameUnsafe(), "a");
  EXPECT_EQ(views[2].GetNameUnsafe(), "b");
}

// A factor of -1 stands for Tethra in the tests below, and a non-empty follows makes the
// collection a follower.
CollectionParameters Params(int64_t replicationFactor, std::string follows = "") {
  CollectionParameters p;
  p.Extended.ReplicationFactor.value = replicationFactor;
  p.DistributeShardsLike = std::move(follows);
  return p;
}

TEST(PropertyChanges, ReplicationFactorIsMutableBetweenNumbersImmutableToOrFromTethra) {
  EXPECT_EQ(GetMutablePropertiesChanged(Params(3), Params(2)), (std::vector<std::string>{"ReplicationFactor"}));
  EXPECT_FALSE(GetImmutablePropertyChanged(Params(3), Params(2)));

  // The same change must be absent from the mutable list and present as the immutable one, or it
  // would be applied twice or not at all.
  EXPECT_TRUE(GetMutablePropertiesChanged(Params(-1), Params(2)).empty());
  EXPECT_EQ(GetImmutablePropertyChanged(Params(-1), Params(2)), (CollectionPropertyChange{"ReplicationFactor", -1, 2}));

  // A follower never reports replication-factor changes of its own.
  EXPECT_TRUE(GetMutablePropertiesChanged(Params(3, "x"), Params(2, "x")).empty());
  // Even a change to -1 is not reported for a follower.
  EXPECT_FALSE(GetImmutablePropertyChanged(Params(-1, "x"), Params(2, "x")));
}

TEST(PropertyChanges, ShardKeysIgnoreOrderButNotLength) {
  CollectionParameters a, b;
  a.Extended.ShardKeys = {"a", "b"};
  b.Extended.ShardKeys = {"b", "a"};
  EXPECT_FALSE(GetImmutablePropertyChanged(a, b));
  b.Extended.ShardKeys = {"a"};
  // The arguments are swapped, so the shorter list is the new value. Braces around plain strings
  // build JSON arrays here.
  EXPECT_EQ(GetImmutablePropertyChanged(b, a), (CollectionPropertyChange{"ShardKeys", Json{"a"}, Json{"a", "b"}}));
}

// Shard count, schema and type all differ at first. Each step evens out the property just
// reported, so the next one in table order comes to light.
TEST(PropertyChanges, TheFirstImmutableDifferenceInTableOrder) {
  CollectionParameters newer, older;
  newer.Extended.Info.Type = 3;
  older.Extended.Info.Type = 2;
  newer.Extended.NumberOfShards = 4;
  older.Extended.NumberOfShards = 2;
  newer.Schema = v2::CollectionSchemaOptions{.Rule = Json{{"x", 1}}, .Level = "strict", .Message = ""};
  EXPECT_EQ(GetImmutablePropertyChanged(newer, older), (CollectionPropertyChange{"NumberOfShards", 4, 2}));
  newer.Extended.NumberOfShards = 2;
  // The empty message does not appear in the schema's JSON form, and the old value is null because
  // the older definition has no schema.
  EXPECT_EQ(GetImmutablePropertyChanged(newer, older),
            (CollectionPropertyChange{"Schema", Json::parse(R"({"rule":{"x":1},"level":"strict"})"), nullptr}));
  older.Schema = newer.Schema;
  EXPECT_EQ(GetImmutablePropertyChanged(newer, older), (CollectionPropertyChange{"Type", 3, 2}));
}

TEST(PropertyChanges, MutableNamesInTableOrder) {
  // The fields are set out of table order on purpose: the expected names follow the table, not the
  // assignments.
  CollectionParameters newer, older;
  newer.Extended.WriteConcern = 2;
  newer.DoCompact = true;
  newer.Extended.MinReplicationFactor = 2;
  newer.Extended.ComputedValues = {v2::ComputedValue{.Name = "n", .Expression = "RETURN 1"}};
  EXPECT_EQ(GetMutablePropertiesChanged(newer, older),
            (std::vector<std::string>{"DoCompact", "MinReplicationFactor", "WriteConcern", "ComputedValues"}));
}

TEST(ExtractKeyRev, KeyOrTheReason) {
  struct Case {
    std::string document;
    std::string keyOrText;
    bool found;
  };
  const Case cases[] = {
      {R"({"_key":"k1","_rev":"r"})", "k1", true},
      {R"({"a":{"_key":"inner"},"b":[1,"x",null],"_key":"k2","pad":"ppp"})", "k2", true},
      {R"({"_key":"k\u0033"})", "k3", true},
      {R"({"_key":"first","_key":"last"})", "last", true},
      {R"([])", "data is not a map", false},
      {R"("text")", "data is not a map", false},
      {R"({"_rev":"r","a":{"_key":"inner"}})", "data has no _key field", false},
      {R"({"_key":5})", "_key field is not a string", false},
      {R"({"_key":"k","_key":null})", "_key field is not a string", false},
  };
  for (const Case& c : cases) {
    auto got = ExtractKeyRev(c.document);
    // Has to stop the test on a mismatch, since the next line reads either the value or the error.
    ASSERT_EQ(got.has_value(), c.found) << c.document;
    EXPECT_EQ(c.found ? *got : got.error().Message(), c.keyOrText) << c.document;
  }
  // Text that is not JSON, also after the key, is refused.
  for (const std::string bad : {R"({"_key":"k",)", R"({"_key":"k","a":tru})", R"({"_key":"k"} x)", ""}) {
    EXPECT_FALSE(ExtractKeyRev(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanesync::access
