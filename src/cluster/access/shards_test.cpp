/*
 * Checks the numbering of shard IDs through SortedShards, because the function that reads the
 * number is local to its source file, and then the leader lookup that builds on the order. Where
 * order matters, the maps hold IDs whose text order differs from their number order, so an index
 * taken straight from the map would name the wrong shard. Failures are checked by text and by
 * kind.
 */
#include "cluster/access/shards.h"

#include <limits>

#include <gtest/gtest.h>

#include "cluster/access/errors.h"

namespace corvanesync::access {
namespace {

std::vector<ShardID> Ids(const std::vector<ShardInfo>& shards) {
  std::vector<ShardID> ids;
  for (const ShardInfo& s : shards) ids.push_back(s.ID);
  return ids;
}

// The shard index is numeric: "s10", "s9", "s100" have the indexes 1, 0, 2.
TEST(SortedShards, OrdersByTheNumberNotTheText) {
  // The map itself iterates as s10, s100, s9.
  const ShardMap shards = {{"s10", {"PRMR-1"}}, {"s9", {"PRMR-2"}}, {"s100", {"PRMR-3", "PRMR-1"}}};
  const std::vector<ShardInfo> sorted = SortedShards(shards);
  EXPECT_EQ(Ids(sorted), (std::vector<ShardID>{"s9", "s10", "s100"}));
  EXPECT_EQ(sorted[2].DBServers, (std::vector<ServerID>{"PRMR-3", "PRMR-1"}));
  EXPECT_EQ(sorted[1].idNumeric, 10);
}

TEST(SortedShards, NumbersOfUnusualIds) {
  struct Case {
    ShardID id;
    int64_t number;
  };
  const Case cases[] = {
      {"s42", 42},
      {"s-3", -3},
      {"s+7", 7},
      {"sx", 0},
      {"s", 0},
      {"", 0},
      {"s12a", 0},
      {"s99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"s-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"s9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"s-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  // Each map holds one shard, so sorted[0] is the case's own entry.
  for (const Case& c : cases) {
    const std::vector<ShardInfo> sorted = SortedShards({{c.id, {}}});
    ASSERT_EQ(sorted.size(), 1u);
    EXPECT_EQ(sorted[0].idNumeric, c.number) << c.id;
  }
}

TEST(GetShardLeader, TheFirstServerOfTheShardAtTheIndex) {
  const ShardMap shards = {{"s10", {"PRMR-1", "PRMR-2"}}, {"s9", {"PRMR-2"}}};
  const auto leader = GetShardLeader(shards, 1);
  ASSERT_TRUE(leader) << leader.error().Message();
  EXPECT_EQ(*leader, (std::tuple<ShardID, ServerID>{"s10", "PRMR-1"}));
}

TEST(GetShardLeader, FailuresAreNotFound) {
  const ShardMap shards = {{"s1", {"PRMR-1"}}, {"s2", {}}};
  struct Case {
    int index;
    std::string text;
  };
  // Index 2 equals the shard count and is the first past the end; index 1 is in range and fails
  // later, for want of a server.
  const Case cases[] = {
      {-1, "shardIndex -1 out of range 2"},
      {2, "shardIndex 2 out of range 2"},
      {1, "no DB server found for the shard s2"},
  };
  for (const Case& c : cases) {
    const auto leader = GetShardLeader(shards, c.index);
    ASSERT_FALSE(leader) << c.index;
    // rfind from position 0 matches only at the start, which leaves room for the wrapped error's
    // text behind it.
    EXPECT_EQ(leader.error().Message().rfind(c.text, 0), 0u) << leader.error().Message();
    EXPECT_TRUE(IsNotFound(leader.error())) << c.index;
  }
}

}  // namespace
}  // namespace corvanesync::access
