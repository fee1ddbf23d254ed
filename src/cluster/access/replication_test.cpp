/*
 * Checks the value logic behind replication without a server: ticks, inclusive key ranges, lookups
 * over chunk lists and the JSON form of a log event. The lookups rely on ascending chunks that do
 * not overlap, and a few cases pass unsorted lists to pin where a walk stops. ContainsChunk
 * doubles as the reference for ChunkOverlapCursor, on random lists from a fixed seed.
 */
#include "cluster/access/replication.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

TEST(Tick, CompareIsTheSignOfOtherMinusThis) {
  // As text "10" sorts before "9", so this pair passes only if ticks are compared as numbers. A
  // later second tick gives 1, an earlier one gives -1.
  EXPECT_EQ(CompareTick("10", "9").value(), -1);
  EXPECT_EQ(CompareTick("9", "10").value(), 1);
  EXPECT_EQ(CompareTick("42", "42").value(), 0);
  EXPECT_EQ(CompareTick("-5", "-6").value(), -1);
  EXPECT_EQ(CompareTick("9223372036854775807", "1").value(), -1);
}

TEST(Tick, ParseRefusesAnythingButADecimalInt64) {
  // 9223372036854775808 is one above the largest int64, so a value out of range must be refused,
  // not wrapped or clamped.
  for (std::string_view bad : {"", " 1", "1 ", "1a", "0x10", "9223372036854775808", "1.5", "+"}) {
    EXPECT_FALSE(ParseTick(bad)) << bad;
    EXPECT_FALSE(CompareTick(bad, "1")) << bad;
    EXPECT_FALSE(CompareTick("1", bad)) << bad;
  }
  EXPECT_EQ(ParseTick("-12").value(), -12);
}

TEST(KeysChunk, CompareAndOverlapsAreInclusiveAndByteWise) {
  const KeysChunk c{.Low = "b", .High = "d", .Hash = "1"};
  EXPECT_EQ(c.Compare("a"), -1);
  EXPECT_EQ(c.Compare("b"), 0);
  EXPECT_EQ(c.Compare("c9"), 0);
  EXPECT_EQ(c.Compare("d"), 0);
  // "da" extends "d" and therefore sorts after it, which puts it past the inclusive upper end.
  // "c9" sorts before "d" and stays inside.
  EXPECT_EQ(c.Compare("da"), 1);
  EXPECT_EQ(c.Compare("B"), -1);  // upper case sorts first byte-wise

  struct Case {
    KeysChunk other;
    bool overlaps;
  };
  const Case cases[] = {
      {{"a", "a", ""}, false}, {{"a", "b", ""}, true},   {{"c", "c", ""}, true},  {{"a", "z", ""}, true},
      {{"d", "e", ""}, true},  {{"da", "z", ""}, false}, {{"b", "d", "2"}, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(c.Overlaps(tc.other), tc.overlaps) << tc.other.Low << ".." << tc.other.High;
    // Overlap is symmetric, so each case is asked from both sides.
    EXPECT_EQ(tc.other.Overlaps(c), tc.overlaps) << tc.other.Low << ".." << tc.other.High;
  }
  // RangeEquals looks at the two bounds alone, while Equals also needs the same hash.
  EXPECT_TRUE(c.RangeEquals({"b", "d", "2"}));
  EXPECT_FALSE(c.Equals({"b", "d", "2"}));
  EXPECT_TRUE(c.Equals({"b", "d", "1"}));
}

TEST(KeysChunkList, ContainsKeyWalksInOrderAndStopsEarly) {
  const KeysChunkList list = {{"b", "d", "1"}, {"f", "h", "2"}, {"k", "m", "3"}};
  struct Case {
    std::string key;
    bool found;
    std::string low;
  };
  const Case cases[] = {{"a", false, ""}, {"b", true, "b"}, {"e", false, ""},
                        {"g", true, "f"}, {"m", true, "k"}, {"n", false, ""}};
  for (const Case& tc : cases) {
    const auto [chunk, found] = ContainsKey(list, tc.key);
    EXPECT_EQ(found, tc.found) << tc.key;
    // A miss comes back with an empty Low; "e", for example, falls in the gap between "d" and "f".
    EXPECT_EQ(chunk.Low, tc.low) << tc.key;
  }
  // An out-of-order list shows the early stop: the first chunk already
  // starts above the key, so the later one that holds it is never seen.
  EXPECT_FALSE(ContainsKey({{"x", "z", "1"}, {"a", "c", "2"}}, "b").second);
}

TEST(KeysChunkList, ContainsChunkReturnsTheFirstContiguousRun) {
  const KeysChunkList list = {{"b", "d", "1"}, {"f", "h", "2"}, {"k", "m", "3"}, {"a", "z", "4"}};
  // The query "c..g" cuts into "b..d" and "f..h". Positions index the searched list and run
  // parallel to the returned chunks.
  auto [chunks, positions] = ContainsChunk(list, {"c", "g", ""});
  ASSERT_EQ(positions, (std::vector<int>{0, 1}));
  EXPECT_EQ(chunks[1].Hash, "2");

  // The run ends at "k..m"; the later overlapping "a..z" is not collected.
  std::tie(chunks, positions) = ContainsChunk(list, {"g", "h", ""});
  EXPECT_EQ(positions, (std::vector<int>{1}));

  std::tie(chunks, positions) = ContainsChunk({{"b", "d", "1"}}, {"x", "y", ""});
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(positions.empty());
}

// Sorted, disjoint chunks over keys "k000000".."k009999", cut at random.
KeysChunkList RandomChunks(std::mt19937& rng) {
  KeysChunkList out;
  for (int at = static_cast<int>(rng() % 5); at < 10000;) {
    const int len = 1 + static_cast<int>(rng() % 20);
    out.push_back({fmt::format("k{:06d}", at), fmt::format("k{:06d}", at + len - 1), ""});
    // The next chunk starts 0 to 9 keys after the end of this one, so chunks may touch but never
    // share a key. With at 3 and len 4 the chunk is 3..6 and the next starts between 7 and 16.
    at += len + static_cast<int>(rng() % 10);
  }
  return out;
}

TEST(KeysChunkList, TheCursorGivesContainsChunksAnswersInAnyOrder) {
  std::mt19937 rng(42);
  for (int round = 0; round < 5; ++round) {
    const KeysChunkList list = RandomChunks(rng);
    KeysChunkList queries = RandomChunks(rng);
    for (bool shuffled : {false, true}) {
      if (shuffled) std::shuffle(queries.begin(), queries.end(), rng);
      // One cursor serves the whole pass, so whatever it remembers from one query meets the next.
      // Shuffled queries also jump backwards, where a remembered place could mislead it.
      ChunkOverlapCursor cursor;
      for (const KeysChunk& q : queries) {
        EXPECT_EQ(cursor.Overlapping(list, q).second, ContainsChunk(list, q).second) << q.Low << ".." << q.High;
      }
    }
  }
  // A changed list after a reset.
  ChunkOverlapCursor cursor;
  EXPECT_EQ(cursor.Overlapping({{"x", "y", ""}}, {"x", "x", ""}).second, std::vector<int>{0});
  cursor.Reset();
  EXPECT_EQ(cursor.Overlapping({{"a", "b", ""}, {"y", "z", ""}}, {"y", "y", ""}).second, std::vector<int>{1});
}

TEST(LoggerEvent, KeepsTheEventDataAsItsRawBytes) {
  LoggerEvent e;
  ASSERT_TRUE(
      json::Unmarshal(R"({"tick":"7","type":2300,"db":"d","cuid":"c","tid":"0","data":{"_key":"a","n":[1,2.50]}})", e));
  EXPECT_EQ(e.Tick, "7");
  EXPECT_EQ(e.Type, LoggerEventTypeDocument);
  EXPECT_EQ(e.CollectionUID, "c");
  // The 2.50 shows that the bytes are kept: parsing and printing the number again could turn it
  // into 2.5.
  EXPECT_EQ(e.Data.View(), R"({"_key":"a","n":[1,2.50]})");
  EXPECT_EQ(json::Marshal(e).value(),
            R"({"tick":"7","type":2300,"db":"d","cuid":"c","tid":"0","data":{"_key":"a","n":[1,2.50]}})");
}

}  // namespace
}  // namespace corvanesync::access
