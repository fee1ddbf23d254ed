/*
 * Pins the paths of the agency keys as literal text, both for named keys and for keys completed
 * with a value at run time. The paths are spelled out instead of being built from the constants,
 * so a renamed segment fails here; masters that disagree on a path would not find each other's
 * records.
 */
#include "master/agency_keys.h"

#include <gtest/gtest.h>

namespace corvanesync::syncmaster {
namespace {

TEST(AgencyKeys, EveryNamedKeyLivesAtItsPathBelowThePrefix) {
  const struct {
    // A reference, so each row looks at the global key itself and not at a copy.
    const driver::agency::Key& key;
    std::string path;
  } table[] = {
      {agencyKeyPrefix, "/corvanedb/corvanesync"},
      {leaderIDKey, "/corvanedb/corvanesync/leadership"},
      {masterEndpointsKeyPrefix, "/corvanedb/corvanesync/masters"},
      {workerRegistryKey, "/corvanedb/corvanesync/workerRegistry"},
      {workerCAKey, "/corvanedb/corvanesync/workerCA"},
      {taskRegistryKey, "/corvanedb/corvanesync/taskRegistry"},
      {taskRegistryKeyTasks, "/corvanedb/corvanesync/taskRegistry/tasks"},
      {taskRegistryKeyMessageTimeout, "/corvanedb/corvanesync/taskRegistry/messageTimeout"},
      {taskRegistryKeyStructureVersion, "/corvanedb/corvanesync/taskRegistry/structureVersion"},
      {mqRegistryKey, "/corvanedb/corvanesync/mqRegistry"},
      {mqRegistryKeyTopics, "/corvanedb/corvanesync/mqRegistry/topics"},
      {mqRegistryKeyStructureVersion, "/corvanedb/corvanesync/mqRegistry/structureVersion"},
      {directMQTokensKey, "/corvanedb/corvanesync/directMQTokens"},
      {directMQTokensKeyTokens, "/corvanedb/corvanesync/directMQTokens/tokens"},
      {synchronizationStateKey, "/corvanedb/corvanesync/synchronizationState"},
  };
  // The expected path has one slash before each segment, so its slashes give the segment count:
  // "/corvanedb/corvanesync/taskRegistry/tasks" has four, and the key must have size 4. The path
  // check alone would not show how the key is divided.
  for (const auto& row : table) {
    EXPECT_EQ(driver::agency::createFullKey(row.key), row.path);
    // One segment per name: a "/" inside a segment would be escaped, not split.
    EXPECT_EQ(row.key.size(), static_cast<size_t>(std::count(row.path.begin(), row.path.end(), '/'))) << row.path;
  }
}

// Covers one key each for a server, a task and a token. The last check depends on the task key
// having been extended earlier in the test: had CreateSubKey changed its object, "t-1" would show
// up there.
TEST(AgencyKeys, RunTimeKeysAppendTheirValueToTheNamedKey) {
  EXPECT_EQ(driver::agency::createFullKey(masterEndpointsKeyPrefix.CreateSubKey({"0123abcd"})),
            "/corvanedb/corvanesync/masters/0123abcd");
  EXPECT_EQ(driver::agency::createFullKey(taskRegistryKeyTasks.CreateSubKey({"t-1"})),
            "/corvanedb/corvanesync/taskRegistry/tasks/t-1");
  EXPECT_EQ(driver::agency::createFullKey(directMQTokensKeyTokens.CreateSubKey({"tok"})),
            "/corvanedb/corvanesync/directMQTokens/tokens/tok");
  // Building a sub-key leaves the named key as it was.
  EXPECT_EQ(driver::agency::createFullKey(taskRegistryKeyTasks), "/corvanedb/corvanesync/taskRegistry/tasks");
}

}  // namespace
}  // namespace corvanesync::syncmaster
