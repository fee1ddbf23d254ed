/*
 * Table tests that pin which collections are synchronized, how backup names map in both
 * directions, which user documents count as the root user's, and how an index entry becomes a text
 * key. The functions under test are pure, so no server is started and the tests share no state.
 * The two larger tests walk a local table of cases, so a new rule is covered by adding a row.
 */
#include "cluster/access/system_collections.h"

#include <gtest/gtest.h>

#include "cluster/access/must_synchronize.h"

namespace corvanesync::access {
namespace {

// The defaults, type 2 and no keel flag, give an ordinary collection, so a row spells out only
// what matters to it; the rows that pass 3 are edge collections.
InventoryCollection Collection(std::string name, bool isSystem, int64_t type = 2, bool isKeel = false) {
  InventoryCollection c;
  c.Parameters.Extended.Info.Name = std::move(name);
  c.Parameters.Extended.Info.IsSystem = isSystem;
  c.Parameters.Extended.Info.Type = type;
  c.Parameters.Extended.IsKeel = isKeel;
  return c;
}

TEST(MustSynchronizeShards, Table) {
  struct Case {
    InventoryCollection collection;
    bool want;
  };
  const Case cases[] = {
      {Collection("_users", true), true},
      {Collection("_jobs", true), true},
      {Collection("_queues", true), true},
      {Collection("_analyzers", true), true},
      {Collection("_jobsbackup", true), false},
      {Collection("_queuesbackup", true), false},
      {Collection("_local_customers", true), true},
      {Collection("_to_customers", true), true},
      {Collection("_statistics", true), false},
      {Collection("_frontend", true), false},
      {Collection("friends", false, 3, true), false},  // the keel graph's own edges
      {Collection("friends", false, 3, false), true},
      {Collection("customers", false, 2, true), true},  // only edge collections are the keel's
      {Collection("customers", false), true},
      {Collection("_jobsbackup", false), true},  // a user collection with that name is a user's
  };
  for (const Case& tc : cases) {
    const auto& p = tc.collection.Parameters;
    // The flags are printed with the name because a name alone does not identify a row: "friends",
    // "customers" and "_jobsbackup" each occur twice with different flags.
    EXPECT_EQ(MustSynchronizeShards(tc.collection), tc.want)
        << p.Extended.Info.Name << " system=" << p.Extended.Info.IsSystem << " type=" << p.Extended.Info.Type
        << " keel=" << p.Extended.IsKeel;
  }
}

TEST(SystemCollectionNames, RenameRulesGoBothWays) {
  EXPECT_EQ(GetLocalCollectionName("_jobs"), "_jobsbackup");
  EXPECT_EQ(GetLocalCollectionName("_queues"), "_queuesbackup");
  EXPECT_EQ(GetLocalCollectionName("_users"), "_users");
  EXPECT_EQ(GetOriginalCollectionName("_jobsbackup"), "_jobs");
  // A name that is no backup name passes through unchanged, so mapping back twice still gives
  // "_jobs".
  EXPECT_EQ(GetOriginalCollectionName("_jobs"), "_jobs");
  EXPECT_TRUE(IsBackupCollection("_queuesbackup"));
  EXPECT_FALSE(IsBackupCollection("_queues"));
  // The rename table holds for collections only: "_jobs" has a backup name as a collection but
  // keeps its name as a view.
  EXPECT_EQ(GetLocalViewName("_jobs"), "_jobs");
}

TEST(IsRootUserDocument, Table) {
  struct Case {
    nlohmann::json doc;
    bool want;
    std::string error;
  };
  // A brace list of pairs that start with a text becomes a JSON object, so the rows that need an
  // array call json::array. Objects keep their keys sorted, which is why "authData" comes before
  // "name" in the expected text.
  const Case cases[] = {
      {{{"user", "root"}, {"active", true}}, true, ""},
      {{{"user", "Root"}}, false, ""},
      {{{"user", "admin"}}, false, ""},
      {{{"user", 7}}, false, "user 'user' field is not a string: 7"},
      {{{"name", "root"}}, false, R"(user document has no 'user' field: {"name":"root"})"},
      {nlohmann::json::array({"root"}), false, R"(user document can not be casted to map: ["root"])"},
      // The password hashes never reach an error text.
      {{{"name", "root"}, {"authData", {{"simple", {{"hash", "f00d"}, {"salt", "5a17"}}}}}},
       false,
       R"(user document has no 'user' field: {"authData":"***","name":"root"})"},
      {nlohmann::json::array({{{"authData", {{"hash", "f00d"}}}}}), false,
       R"(user document can not be casted to map: [{"authData":"***"}])"},
  };
  for (const Case& tc : cases) {
    auto got = IsRootUserDocument(tc.doc);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.doc.dump();
      EXPECT_EQ(got.error().Message(), tc.error);
      // In a row with an error text, `want` is not looked at.
      continue;
    }
    ASSERT_TRUE(got) << tc.doc.dump();
    EXPECT_EQ(*got, tc.want) << tc.doc.dump();
  }
}

TEST(searchAliasViewIndex, KeyIsIndependentOfMemberOrder) {
  const auto a = nlohmann::json::parse(R"({"index":"i","collection":"c"})");
  const auto b = nlohmann::json::parse(R"({"collection":"c","index":"i"})");
  EXPECT_EQ(searchAliasViewIndex{a}.String(), "collection:c_index:i");
  EXPECT_EQ(searchAliasViewIndex{b}.String(), "collection:c_index:i");
  // The number and the boolean appear as JSON, and "n:12" sorts before "on:true".
  EXPECT_EQ(searchAliasViewIndex{nlohmann::json::parse(R"({"n":12,"on":true})")}.String(), "n:12_on:true");
}

}  // namespace
}  // namespace corvanesync::access
