/*
 * Checks the inventory comparison with small hand-built inventories. Short builders make
 * collections, indexes and views; the table in Cases pairs a remote with a local inventory and
 * lists the names expected in each outcome, and one parameterised test runs both the collection
 * diff and the view diff on each row. An outcome a row leaves out is expected to be empty, so a
 * row also catches entries that land in the wrong place. Separate tests cover index details,
 * unreadable definitions and the ordering of the recreate list.
 */
#include "tasks/inventory/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanesync::inventory {
namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// `fields` must be a JSON array, which `Json{"a"}` gives: braces around one string make a
// one-element list. The name plays no part in matching, as the row with index names x and y shows.
InventoryIndex Index(std::string type, Json fields, std::string name = "") {
  return InventoryIndex{{Json{{"type", std::move(type)}, {"fields", std::move(fields)}, {"name", std::move(name)}}}};
}

// Both sides get the same primary index, so it cancels out in the comparison. The shard count is
// the way to produce an immutable difference.
InventoryCollection Collection(std::string name, int64_t shards = 1) {
  InventoryCollection c;
  c.Parameters.Extended.Info.Name = std::move(name);
  c.Parameters.Extended.Info.Type = 2;
  c.Parameters.Extended.NumberOfShards = shards;
  c.Indexes = {Index("primary", Json{"_key"})};
  return c;
}

// With equal shard counts on both sides a follower shows no difference itself, and can be marked
// only through its leader.
InventoryCollection Follower(std::string name, std::string leader, int64_t shards = 1) {
  InventoryCollection c = Collection(std::move(name), shards);
  c.Parameters.DistributeShardsLike = std::move(leader);
  return c;
}

InventoryCollection KeelChild(std::string name, int64_t shards) {
  InventoryCollection c = Collection(std::move(name), shards);
  c.Parameters.Extended.IsKeelChild = true;
  return c;
}

// WaitForSync is a mutable property, so against a plain Collection this gives a change in place,
// not a recreation.
InventoryCollection WaitingForSync(std::string name) {
  InventoryCollection c = Collection(std::move(name));
  c.Parameters.Extended.WaitForSync = true;
  return c;
}

// A follower with a difference of its own that could be applied in place.
InventoryCollection WaitingFollower(std::string name, std::string leader) {
  // In the followers row the remote f2 is built this way: it first lands among the changed
  // collections and must be taken out again once f1 is marked.
  InventoryCollection c = Follower(std::move(name), std::move(leader));
  c.Parameters.Extended.WaitForSync = true;
  return c;
}

InventoryCollection WithIndex(InventoryCollection c, InventoryIndex index) {
  c.Indexes.push_back(std::move(index));
  return c;
}

InventoryView View(std::string name, Json indexes = Json::array()) {
  return InventoryView{{Json{{"name", std::move(name)}, {"type", "search-alias"}, {"indexes", std::move(indexes)}}}};
}

access::DatabaseInventory Inventory(InventoryCollectionList collections, InventoryViewList views = {}) {
  access::DatabaseInventory inventory;
  inventory.Collections = std::move(collections);
  inventory.Views = std::move(views);
  return inventory;
}

Names NamesOf(const InventoryCollectionList& list) {
  Names names;
  for (const auto& c : list) names.push_back(c.Parameters.Extended.Info.Name);
  return names;
}

template <class Map>
Names KeysOf(const Map& map) {
  Names names;
  for (const auto& [name, _] : map) names.push_back(name);
  return names;
}

Names ViewNames(const InventoryViewList& list) {
  Names names;
  for (const auto& v : list) names.push_back(v.GetNameUnsafe());
  return names;
}

struct DiffCase {
  std::string name;
  access::DatabaseInventory remote;
  access::DatabaseInventory local;
  Names added = {};
  Names recreate = {};  // in marking order
  // Checked only for the names given; a row that recreates nothing leaves it empty.
  std::vector<std::pair<std::string, std::string>> reasons = {};
  // Holds property names only, so a collection that differs just in its indexes is expected with
  // an empty list.
  std::vector<std::pair<std::string, Names>> changed = {};  // name -> changes
  Names unchanged = {};
  Names removed = {};
  Names viewsAdded = {};
  Names viewsChanged = {};
  Names viewsRemoved = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

const Json aliasEntries =
    Json::array({Json{{"collection", "a"}, {"index", "i1"}}, Json{{"collection", "b"}, {"index", "i2"}}});
// The same two entries reversed; the view diff must treat both lists as equal.
const Json aliasEntriesSwapped = Json::array({aliasEntries[1], aliasEntries[0]});

const std::vector<DiffCase>& Cases() {
  // In the first row remote "_jobs" is sought as "_jobsbackup", which is absent, so it is added;
  // local "_jobs" still finds its namesake in the remote list and is not removed. In the second
  // row the backup exists and matches, and only "gone" is removed.
  static const std::vector<DiffCase> cases = {
      {.name = "remote _jobs is matched with local _jobsbackup only",
       .remote = Inventory({Collection("_jobs")}),
       .local = Inventory({Collection("_jobs")}),
       .added = {"_jobs"},
       .unchanged = {}},
      {.name = "backup collections are never removed, a common _jobs is kept",
       .remote = Inventory({Collection("_jobs")}),
       .local =
           Inventory({Collection("_jobs"), Collection("_jobsbackup"), Collection("_queuesbackup"), Collection("gone")}),
       .unchanged = {"_jobs"},
       .removed = {"gone"}},
      {.name = "a different shard count forces recreation",
       .remote = Inventory({Collection("c", 6)}),
       .local = Inventory({Collection("c", 3)}),
       .recreate = {"c"},
       .reasons = {{"c", "immutable property \"NumberOfShards\" has changed from 3 to 6"}}},
      {.name = "keel child and keel prefixes change in place",
       .remote = Inventory({KeelChild("k", 6), Collection("_local_e", 6), Collection("_from_e", 6)}),
       .local = Inventory({KeelChild("k", 3), Collection("_local_e", 3), Collection("_from_e", 3)}),
       .changed = {{"_from_e", {"NumberOfShards"}}, {"_local_e", {"NumberOfShards"}}, {"k", {"NumberOfShards"}}}},
      {.name = "followers of a recreated collection are recreated too",
       .remote = Inventory(
           {Collection("lead", 6), Follower("f1", "lead"), WaitingFollower("f2", "f1"), WaitingForSync("other")}),
       .local = Inventory({Collection("lead", 3), Follower("f1", "lead"), Follower("f2", "f1"), Collection("other")}),
       .recreate = {"lead", "f1", "f2"},
       .reasons = {{"lead", "immutable property \"NumberOfShards\" has changed from 3 to 6"},
                   {"f1",
                    "collection must be recreated because it must be "
                    "distributed like a collection "
                    "\"lead\", which is marked for recreation too"},
                   {"f2",
                    "collection must be recreated because it must be "
                    "distributed like a collection "
                    "\"f1\", which is marked for recreation too"}},
       .changed = {{"other", {"WaitForSync"}}}},
      {.name = "index field order and view index order are no difference",
       .remote =
           Inventory({WithIndex(Collection("c"), Index("persistent", Json{"a", "b"}, "x"))}, {View("v", aliasEntries)}),
       .local = Inventory({WithIndex(Collection("c"), Index("persistent", Json{"b", "a"}, "y"))},
                          {View("v", aliasEntriesSwapped)}),
       .unchanged = {"c"}},
      {.name = "indexes added and removed by type and fields",
       .remote = Inventory({WithIndex(Collection("c"), Index("persistent", Json{"a"}))}),
       .local = Inventory({WithIndex(Collection("c"), Index("hash", Json{"a"}))}),
       .changed = {{"c", {}}}},
      {.name = "a wait-for-sync difference is a changed property",
       .remote = Inventory({WaitingForSync("c")}),
       .local = Inventory({Collection("c")}),
       .changed = {{"c", {"WaitForSync"}}}},
      {.name = "equal inventories",
       .remote = Inventory({Collection("a"), Collection("b")}, {View("v", aliasEntries)}),
       .local = Inventory({Collection("a"), Collection("b")}, {View("v", aliasEntries)}),
       .unchanged = {"a", "b"}},
      {.name = "views added, changed and removed",
       .remote = Inventory({}, {View("new"), View("both", aliasEntries)}),
       .local = Inventory({}, {View("old"), View("both")}),
       .viewsAdded = {"new"},
       .viewsChanged = {"both"},
       .viewsRemoved = {"old"}},
  };
  return cases;
}

class DiffTable : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTable, Diff) {
  const DiffCase& c = GetParam();
  auto diff = getDatabaseDiff(c.remote, c.local);
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(NamesOf(diff->added), c.added);
  EXPECT_EQ(NamesOf(diff->recreate.list), c.recreate);
  for (const auto& [name, reason] : c.reasons) EXPECT_EQ(diff->recreate.GetReason(name), reason) << name;
  std::vector<std::pair<std::string, Names>> changed;
  // The map yields names in sorted order, so rows must list them that way: _from_e, _local_e, k.
  for (const auto& [name, d] : diff->changed) {
    changed.emplace_back(name, d.changes);
    EXPECT_EQ(d.remote.Parameters.Extended.Info.Name, name);
    // Tied to the row's name: renaming that row so it no longer begins with "keel" would switch
    // this check off without a failure.
    if (c.name.starts_with("keel")) {
      EXPECT_TRUE(d.idxAdded.empty() && d.idxRemoved.empty()) << name;
    }
  }
  EXPECT_EQ(changed, c.changed);
  EXPECT_EQ(KeysOf(diff->unchanged), c.unchanged);
  EXPECT_EQ(NamesOf(diff->removed), c.removed);

  auto views = diffDatabaseInventoryForViews(c.remote, c.local);
  ASSERT_TRUE(views) << views.error().Message();
  EXPECT_EQ(ViewNames(views->added), c.viewsAdded);
  Names viewsChanged;
  for (const auto& v : views->changed) viewsChanged.push_back(v.remote.GetNameUnsafe());
  EXPECT_EQ(viewsChanged, c.viewsChanged);
  EXPECT_EQ(ViewNames(views->removed), c.viewsRemoved);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, DiffTable, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name;
  // Test names may hold only letters, digits and underscores, so "equal inventories" becomes
  // "equal_inventories"; two rows that differ only in punctuation would clash. The cast is needed
  // because std::isalnum is undefined for negative char values.
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The fields agree and only the types differ, so the two indexes don't match: the remote one is
// added and the local one removed.
TEST(InventoryDiff, ChangedIndexesNameBothSides) {
  auto diff = getDatabaseDiff(Inventory({WithIndex(Collection("c"), Index("persistent", Json{"a"}))}),
                              Inventory({WithIndex(Collection("c"), Index("hash", Json{"a"}))}));
  ASSERT_TRUE(diff);
  const diffCollection& c = diff->changed.at("c");
  ASSERT_EQ(c.idxAdded.size(), 1u);
  EXPECT_EQ(c.idxAdded[0].value["type"], "persistent");
  ASSERT_EQ(c.idxRemoved.size(), 1u);
  EXPECT_EQ(c.idxRemoved[0].value["type"], "hash");
}

TEST(InventoryDiff, UnreadableDefinitionsFail) {
  InventoryCollection broken = Collection("c");
  // Without a "type" the lookup among the local indexes fails, and the error quotes the index in
  // text form.
  broken.Indexes = {InventoryIndex{{Json{{"fields", Json{"a"}}}}}};
  auto diff = getDatabaseDiff(Inventory({broken}), Inventory({Collection("c")}));
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().Message(), "FindIndex failed for map[fields:[a]]: could not find 'type' field");

  // The name is a number, so the diff fails on the first remote view instead of treating it as
  // added.
  auto views = diffDatabaseInventoryForViews(Inventory({}, {InventoryView{{Json{{"name", 7}}}}}), Inventory({}));
  ASSERT_FALSE(views);
  EXPECT_NE(views.error().Message().find("expected 'name' field to be type of"), std::string::npos);
}

TEST(InventoryDiff, RecreateOrdersAndReasons) {
  diffRecreate recreate;
  EXPECT_EQ(recreate.GetReason("never"), "need to recreate");
  InventoryCollection edge = Collection("a");
  edge.Parameters.Extended.Info.Type = 3;
  // f is added twice: the list keeps both entries, giving a count of 4, while the later reason
  // replaces the first.
  recreate.Add(Follower("f", "b"), "first");
  recreate.Add(edge, "edge");
  recreate.Add(Collection("b"), "leader");
  recreate.Add(Follower("f", "b"), "second");
  EXPECT_EQ(recreate.Count(), 4u);
  EXPECT_EQ(recreate.GetReason("f"), "second");
  // Both f entries lead as followers; a and b come after them by name, edge or not.
  EXPECT_EQ(NamesOf(recreate.GetForRemoval()), (Names{"f", "f", "a", "b"}));
  // Document b precedes edge a despite its name, and the followers come last, after their leader
  // b.
  EXPECT_EQ(NamesOf(recreate.GetForAddition()), (Names{"b", "a", "f", "f"}));
}

}  // namespace
}  // namespace corvanesync::inventory
