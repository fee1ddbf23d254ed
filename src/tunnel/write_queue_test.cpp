#include "tunnel/write_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/runtime/clock.h"

namespace corvanesync::tunnel {
namespace {

// What the writer would send: the deltas of the window updates taken.
std::vector<uint32_t> DeltasTaken(WriteQueue& queue) {
  std::vector<uint32_t> deltas;
  for (const Frame& frame : queue.TakeAll().first) deltas.push_back(std::get<WindowUpdateFrame>(frame).delta);
  return deltas;
}

TEST(WriteQueue, WindowUpdatesOfAStreamMergeWhileTheirSumFitsInOneFrame) {
  struct Case {
    std::vector<uint32_t> pushed;
    std::vector<uint32_t> taken;
  };
  const Case cases[] = {
      {{100, 50, 1}, {151}},
      {{0x7ffffff0, 0x0f}, {0x7fffffff}},
      // Past 2^31-1 a frame of its own, into which later ones merge.
      {{0x7ffffff0, 0x20, 1}, {0x7ffffff0, 0x21}},
      {{0x7fffffff, 0x7fffffff, 0x7fffffff}, {0x7fffffff, 0x7fffffff, 0x7fffffff}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    WriteQueue queue(clock);
    for (const uint32_t delta : c.pushed) queue.Push({WindowUpdateFrame{2, delta}});
    EXPECT_EQ(DeltasTaken(queue), c.taken) << c.pushed.size();
  }
}

}  // namespace
}  // namespace corvanesync::tunnel
