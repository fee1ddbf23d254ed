/*
 * Checks the decisions behind a sending pass on hand-built values, without a cluster, a master or
 * a clock. The helpers build collections and outgoing synchronizations with just the fields that
 * the functions read. Two of the tests are tables in which each row is one combination of inputs
 * with its expected result.
 */
#include "tasks/inventory/send_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvanesync::inventory {
namespace {

using namespace std::chrono_literals;

access::InventoryCollection Collection(std::string name, int shards, bool ready, bool system = false) {
  access::InventoryCollection c;
  c.Parameters.Extended.Info.Name = std::move(name);
  c.Parameters.Extended.Info.Type = 2;
  c.Parameters.Extended.Info.IsSystem = system;
  // The number of entries is what gets counted, so each shard needs a name of its own: "s0", "s1"
  // and so on.
  for (int i = 0; i < shards; ++i) c.Parameters.Shards["s" + std::to_string(i)] = {"PRMR-1"};
  c.IsReady = ready;
  return c;
}

DatabaseInventory Database(std::vector<access::InventoryCollection> collections) {
  DatabaseInventory db{.Name = "db", .Inventory = {}};
  db.Inventory.Collections = std::move(collections);
  return db;
}

TEST(SendPass, ReadinessCountsOnlySynchronizedCollections) {
  // No databases at all count as ready, since nothing holds readiness back.
  EXPECT_TRUE(getInventoriesReadiness({}).ready);
  // Shards add up across databases: 3 + 5 = 8.
  auto r = getInventoriesReadiness({Database({Collection("a", 3, true)}), Database({Collection("b", 5, true)})});
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.expectedShards, 8);

  // The collection that is not ready turns `ready` off, yet its 2 shards are part of the 5.
  r = getInventoriesReadiness({Database({Collection("a", 3, true), Collection("b", 2, false)})});
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.expectedShards, 5);

  // A backup collection is never synchronized: it neither counts nor holds
  // readiness back.
  r = getInventoriesReadiness({Database({Collection("a", 3, true), Collection("_jobsbackup", 4, false, true)})});
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.expectedShards, 3);
}

syncapi::OutgoingSyncInfo OutgoingTasks(int count, std::vector<std::string> statuses) {
  syncapi::OutgoingSyncInfo o;
  // Set apart from the number of statuses, so a test can tell which of the two the sum is built
  // from.
  o.ShardsCount = count;
  for (auto& s : statuses) {
    syncapi::ShardSyncInfo shard;
    shard.Status = syncapi::SyncStatus(s);
    o.Shards.push_back(shard);
  }
  return o;
}

TEST(SendPass, OutgoingTasksAreStableOnlyWhenRunningOrFailed) {
  struct Case {
    std::string name;
    std::vector<syncapi::OutgoingSyncInfo> outgoing;
    bool stable;
    int actual;
  };
  // The rows with a total of 7 list fewer shards than that, so the total can only come from the
  // counts. In the third row the second synchronization is all "running", which must not make the
  // result stable again, and its 4 must still be added to the 3.
  const std::vector<Case> cases = {
      {"no outgoing synchronization", {}, true, 0},
      {"running and failed",
       {OutgoingTasks(3, {"running", "failed", "running"}), OutgoingTasks(4, {"running"})},
       true,
       7},
      {"one still initializing",
       {OutgoingTasks(3, {"running", "initializing"}), OutgoingTasks(4, {"running"})},
       false,
       7},
      {"unstable in a later synchronization",
       {OutgoingTasks(2, {"running"}), OutgoingTasks(5, {"initial-sync"})},
       false,
       7},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    syncapi::SyncInfo status;
    status.Outgoing = c.outgoing;
    const outgoingTasks tasks = countOutgoingTasks(status);
    EXPECT_EQ(tasks.stable, c.stable);
    EXPECT_EQ(tasks.actual, c.actual);
  }
}

TEST(SendPass, DelayOfTheNextPass) {
  struct Case {
    bool retrySoon;
    bool failed;
    Duration messageTimeout;
    Duration want;
  };
  // The first four rows have no message timeout and show the plain delays. In the last one a
  // quarter of 10 s is 2500 ms, which cuts the 300 s wait.
  const std::vector<Case> cases = {
      {false, false, 0s, 300s},
      {true, false, 0s, 5s},
      {true, true, 0s, 333'333'333ns},
      {false, true, 0s, 5s},
      // A 600 s message timeout cuts the 300 s wait to 150 s; the short
      // waits stay as they are.
      {false, false, 600s, 150s},
      {true, false, 600s, 5s},
      {true, true, 600s, 333'333'333ns},
      {false, false, 10s, 2500ms},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the inputs are printed to tell which one failed.
    EXPECT_EQ(nextPassDelay(c.retrySoon, c.failed, c.messageTimeout), c.want)
        << c.retrySoon << c.failed << c.messageTimeout.count();
  }
}

}  // namespace
}  // namespace corvanesync::inventory
