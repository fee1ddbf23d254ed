/*
 * Checks the decision functions of the receiving state machine against tables of inputs and
 * expected results. They are free functions, so no machine, queue or database is set up. The chunk
 * cases feed the overlap found by ContainsChunk straight into classifyChunk, which tests the two
 * together.
 */
#include <gtest/gtest.h>

#include "tasks/shard/receive_state_machine.h"

namespace corvanesync::shard {
namespace {

using access::KeysChunk;
using access::KeysChunkList;

TEST(ShouldTruncateShard, OnlyAFewSourceKeysAndMoreThanTwiceAsManyLocalDocuments) {
  struct Case {
    int64_t remote;
    int64_t local;
    bool truncate;
  };
  // From 1000 source keys on the answer is no, even with a surplus of 99000. Without source keys a
  // single local document is enough.
  const std::vector<Case> cases = {
      {999, 1999, true}, {999, 1998, false}, {1000, 100000, false}, {0, 0, false}, {0, 1, true}, {10, 5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldTruncateShard(c.remote, c.local), c.truncate) << c.remote << " " << c.local;
  }
}

TEST(ClassifyChunk, EqualOtherHashOverlapsNone) {
  const KeysChunkList local = {{"a", "f", "h1"}, {"g", "m", "h2"}, {"p", "t", "h3"}};
  struct Case {
    std::string name;
    KeysChunk source;
    chunkMatch match;
    std::vector<int> localIndices;
  };
  // Bounds are inclusive: the source chunk m to n touches g to m at m and so overlaps it. A range
  // a to m carrying hash h1 is still compared, because it spans two local chunks.
  const std::vector<Case> cases = {
      {"equal range and hash", {"g", "m", "h2"}, chunkMatch::equal, {1}},
      {"equal range, other hash", {"g", "m", "hX"}, chunkMatch::compare, {1}},
      {"inside one local chunk", {"h", "k", "h2"}, chunkMatch::compare, {1}},
      {"two local chunks with their hashes", {"a", "m", "h1"}, chunkMatch::compare, {0, 1}},
      {"touches a chunk's high key", {"m", "n", "h9"}, chunkMatch::compare, {1}},
      {"between chunks", {"n", "o", "h9"}, chunkMatch::addition, {}},
      {"beyond every chunk", {"u", "z", "h9"}, chunkMatch::addition, {}},
  };
  for (const Case& c : cases) {
    auto [overlapping, indices] = access::ContainsChunk(local, c.source);
    EXPECT_EQ(classifyChunk(overlapping, c.source), c.match) << c.name;
    EXPECT_EQ(indices, c.localIndices) << c.name;
  }
}

TEST(SenderStateCheck, StatesInStep) {
  struct Case {
    int receiver;
    // A receiver can accept several sender states: in state 4 it takes 2, 3 and 4.
    std::vector<int> inStep;
  };
  const std::vector<Case> cases = {
      {0, {0}}, {1, {0, 1}}, {2, {2}}, {3, {2}}, {4, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    // State 7 is in no row, so every listed receiver has to refuse it.
    for (int sender : {0, 1, 2, 3, 4, 7}) {
      const bool want = std::find(c.inStep.begin(), c.inStep.end(), sender) != c.inStep.end();
      EXPECT_EQ(isSenderStateInStep(c.receiver, sender), want) << c.receiver << " " << sender;
    }
    EXPECT_TRUE(isSenderStateInStep(c.receiver, 9999));
  }
  for (int receiver : {99, 9999}) EXPECT_TRUE(isSenderStateInStep(receiver, 3));
}

TEST(RecentStartIncrementalSyncDelay, GrowsByHalfUpToHalfAnHour) {
  using namespace std::chrono_literals;
  std::vector<Duration> waits;
  Duration d = minRecentStartIncrementalSyncDelay;
  for (int i = 0; i < 9; ++i) {
    // Recorded before it grows, so the first wait is the minimum.
    waits.push_back(d);
    d = nextRecentStartIncrementalSyncDelay(d);
  }
  // Each wait is 1.5 times the one before, until 1366.875 s would become 2050.3125 s and is cut to
  // 1800 s, where it stays.
  const std::vector<Duration> want = {120s, 180s, 270s, 405s, 607500ms, 911250ms, 1366875ms, 1800s, 1800s};
  EXPECT_EQ(waits, want);
}

TEST(ReceiverStatus, MessagesAndReportedStatusOfEveryState) {
  struct Case {
    int state;
    std::string message;
    std::string status;
  };
  // Only state 4 reports running; the unlisted state 5 falls back to initial-sync.
  const std::vector<Case> cases = {
      {0, "starting", "initial-sync"},
      {1, "waiting for keys chunks", "initial-sync"},
      {2, "received keys chunks", "initial-sync"},
      {3, "incremental sync", "initial-sync"},
      {4, "waiting for document updates", "running"},
      {99, "task has been cancelled", "cancelling"},
      {9999, "failed", "failed"},
      {5, "unknown state", "initial-sync"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getReceiverStatusMessage(c.state), c.message);
    EXPECT_EQ(getReceiverSyncStatus(c.state).String(), c.status);
  }
}

}  // namespace
}  // namespace corvanesync::shard
