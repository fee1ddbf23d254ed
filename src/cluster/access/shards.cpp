/*
 * Turns a shard map into the ordered list that defines the shard indexes, and looks up a shard's
 * leader by such an index. GetShardLeader sorts the whole map anew on each call and keeps nothing
 * between calls. An index therefore names the same shard only as long as the set of shard IDs
 * stays the same.
 */
#include "cluster/access/shards.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "cluster/access/errors.h"

namespace corvanesync::access {
namespace {

int64_t ShardNumber(std::string_view id) {
  if (id.empty()) return 0;
  std::string_view digits = id.substr(1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars stops at the first character that is no digit and would read "s12a" as 12, so the
  // whole rest is checked beforehand.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  uint64_t magnitude = 0;
  const std::errc ec = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMaxMagnitude = static_cast<uint64_t>(kMax);
  if (ec == std::errc::result_out_of_range) return negative ? kMin : kMax;
  if (!negative) return magnitude > kMaxMagnitude ? kMax : static_cast<int64_t>(magnitude);
  // The magnitude of the lowest 64-bit value is one above kMaxMagnitude, so that value is returned
  // here and the negation below cannot overflow.
  if (magnitude > kMaxMagnitude) return kMin;
  return -static_cast<int64_t>(magnitude);
}

}  // namespace

std::vector<ShardInfo> SortedShards(const ShardMap& shards) {
  std::vector<ShardInfo> list;
  list.reserve(shards.size());
  for (const auto& [id, servers] : shards) {
    list.push_back(ShardInfo{.ID = id, .idNumeric = ShardNumber(id), .DBServers = servers});
  }
  std::ranges::sort(list, {}, &ShardInfo::idNumeric);
  return list;
}

Result<std::tuple<ShardID, ServerID>> GetShardLeader(const ShardMap& shards, int shardIndex) {
  const std::vector<ShardInfo> sorted = SortedShards(shards);
  // An empty map refuses every index, since even 0 >= 0 holds.
  if (shardIndex < 0 || static_cast<size_t>(shardIndex) >= sorted.size()) {
    return Fail(errors::Wrapf(NotFoundError(), "shardIndex {} out of range {}", shardIndex, sorted.size()));
  }
  const ShardInfo& shard = sorted[static_cast<size_t>(shardIndex)];
  if (shard.DBServers.empty()) {
    return Fail(errors::Wrapf(NotFoundError(), "no DB server found for the shard {}", shard.ID));
  }
  return std::tuple<ShardID, ServerID>{shard.ID, shard.DBServers.front()};
}

}  // namespace corvanesync::access
