/*
 * Checks the choice of servers by role on a hand-made health report, and on an empty one.
 */
#include "cluster/access/db_servers.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

TEST(GetDBServerIDs, KeepsTheServersThatHoldData) {
  ::corvanesync::corvanedb::ClusterHealth health;
  // "Undefined" and the lower-case "dbserver" must be left out, since roles are compared exactly.
  const std::pair<const char*, const char*> servers[] = {
      {"PRMR-1", "DBServer"},     {"CRDN-1", "Coordinator"},   {"AGNT-1", "Agent"},  {"SNGL-1", "Single"},
      {"SNGL-2", "SingleActive"}, {"SNGL-3", "SinglePassive"}, {"X-1", "Undefined"}, {"X-2", "dbserver"},
  };
  for (const auto& [id, role] : servers) health.Health[id].Role = role;
  auto ids = GetDBServerIDs(health);
  // Sorted because the order of the result is not promised.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"PRMR-1", "SNGL-1", "SNGL-2", "SNGL-3"}));
  EXPECT_TRUE(GetDBServerIDs({}).empty());
}

}  // namespace
}  // namespace corvanesync::access
