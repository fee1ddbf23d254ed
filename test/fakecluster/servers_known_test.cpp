/*
 * Starts a cluster with two DB servers and checks that the agency lists exactly two known servers,
 * and that each one's entry, found by server ID, has reboot ID 1.
 */
#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"

namespace corvanesync::fakecluster {
namespace {

TEST(ServersKnown, EveryDBServerStartsWithRebootIDOne) {
  ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = 2;
  auto cluster = Cluster::Start(opts).value();
  const auto known = cluster->agency().Get("/corvane/Current/ServersKnown");
  ASSERT_EQ(known.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(known[cluster->server(Role::kDBServer, i).server_id()]["rebootId"], 1);
  }
}

}  // namespace
}  // namespace corvanesync::fakecluster
