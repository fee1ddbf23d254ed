/*
 * Parses and compares ticks, and finds the chunks of a list that hold a key or overlap another
 * chunk. Both bounds of a chunk are inclusive. The searches stop early, which is correct only for
 * lists in ascending key order.
 */
#include "cluster/access/replication.h"

#include <charconv>
#include <system_error>

namespace corvanesync::access {

Result<int64_t> ParseTick(std::string_view tick) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(tick.data(), tick.data() + tick.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" is caught only by
  // comparing end with the end of the text.
  if (ec != std::errc() || end != tick.data() + tick.size() || tick.empty()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(errors::Newf("parsing tick \"{}\": {}", tick, why));
  }
  return value;
}

Result<int> CompareTick(std::string_view tick, std::string_view other) {
  const int64_t self = CS_TRY(ParseTick(tick));
  const int64_t them = CS_TRY(ParseTick(other));
  // The sign describes other relative to tick: "5" against "3" gives -1.
  return them < self ? -1 : (them > self ? 1 : 0);
}

int KeysChunk::Compare(std::string_view key) const {
  if (key < Low) return -1;
  if (key > High) return 1;
  return 0;
}

bool KeysChunk::Overlaps(const KeysChunk& other) const {
  // The last two tests catch a chunk that encloses this one, as a to d does b to c.
  return Compare(other.Low) == 0 || Compare(other.High) == 0 || other.Compare(Low) == 0 || other.Compare(High) == 0;
}

std::pair<KeysChunk, bool> ContainsKey(const KeysChunkList& list, std::string_view key) {
  for (const KeysChunk& chunk : list) {
    const int c = chunk.Compare(key);
    if (c > 0) continue;
    if (c < 0) break;
    return {chunk, true};
  }
  return {KeysChunk{}, false};
}

std::pair<KeysChunkList, std::vector<int>> ContainsChunk(const KeysChunkList& list, const KeysChunk& chunk) {
  KeysChunkList found;
  std::vector<int> positions;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Overlaps(chunk)) {
      if (!found.empty()) break;
      continue;
    }
    found.push_back(list[i]);
    positions.push_back(static_cast<int>(i));
  }
  return {std::move(found), std::move(positions)};
}

std::pair<KeysChunkList, std::vector<int>> ChunkOverlapCursor::Overlapping(const KeysChunkList& list,
                                                                           const KeysChunk& chunk) {
  // Starts over when the chunks asked for go backwards or the list has become shorter than the
  // position.
  if (chunk.Low < lastLow_ || next_ > list.size()) next_ = 0;
  lastLow_ = chunk.Low;
  while (next_ < list.size() && list[next_].High < chunk.Low) ++next_;
  KeysChunkList found;
  std::vector<int> positions;
  // next_ stays at the first overlap, because the following chunk may overlap the same entry.
  for (size_t i = next_; i < list.size() && list[i].Overlaps(chunk); ++i) {
    found.push_back(list[i]);
    positions.push_back(static_cast<int>(i));
  }
  return {std::move(found), std::move(positions)};
}

}  // namespace corvanesync::access
