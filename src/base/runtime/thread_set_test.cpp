#include "base/runtime/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/runtime/event.h"

namespace corvanesync {
namespace {

// The set is destroyed while its threads still wait: destruction joins
// them, so nothing they touch may go first, and every one has run.
TEST(ThreadSet, DestructionJoinsEveryThreadStillRunning) {
  std::atomic<int> ran{0};
  Event release;
  {
    ThreadSet set;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(set.Start([&] {
        WaitAny({release});
        ran.fetch_add(1);
      }));
    }
    release.Signal();
  }
  EXPECT_EQ(ran.load(), 8);
}

// Close is for an owner whose threads use parts that end before the set:
// it returns only once every thread has run to its end, and what is
// started afterwards never runs.
TEST(ThreadSet, CloseJoinsEveryThreadAndStartsNoMore) {
  std::atomic<int> ran{0};
  Event release;
  ThreadSet set;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(set.Start([&] {
      WaitAny({release});
      ran.fetch_add(1);
    }));
  }
  release.Signal();
  set.Close();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_TRUE(set.Start([&] { ran.fetch_add(1); }));
  set.Close();
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace corvanesync
