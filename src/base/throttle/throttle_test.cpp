#include "base/throttle/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"

namespace corvanesync::throttle {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, NeverRunsMoreThanAskedAndReportsExactlyTheFailures) {
  constexpr int kThreads = 5;
  constexpr int kFunctions = 12;
  Throttle t(kThreads);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> reached_limit{false};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kFunctions; ++i) {
    t.Add([&, i]() -> Status {
      int now = ++running;
      int prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      if (now == kThreads) reached_limit = true;
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Hold the slot until the batch has filled every slot once (bounded),
      // so the limit is really exercised.
      (void)testutil::Eventually([&] { return reached_limit.load(); }, 5s);
      --running;
      if (i % 3 == 0) return Fail(errors::Newf("function {}", i));
      return Ok();
    });
  }
  std::vector<Error> errs = t.Run();
  EXPECT_EQ(most.load(), kThreads);
  EXPECT_LE(threads.size(), static_cast<size_t>(kThreads));

  std::vector<std::string> got;
  for (const auto& e : errs) got.push_back(e.Message());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"function 0", "function 3", "function 6", "function 9"}));
}

TEST(Throttle, ThreadsStayBoundedForManyFunctions) {
  Throttle t(3);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 2000; ++i) {
    t.Add([&]() -> Status {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      return Ok();
    });
  }
  EXPECT_TRUE(t.Run().empty());
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Throttle, EmptyBatchAndNonPositiveThreads) {
  EXPECT_TRUE(Throttle(4).Run().empty());
  Throttle t(0);  // counts as one
  int calls = 0;  // not atomic: one thread at a time
  for (int i = 0; i < 3; ++i) {
    t.Add([&]() -> Status {
      ++calls;
      return Ok();
    });
  }
  EXPECT_TRUE(t.Run().empty());
  EXPECT_EQ(calls, 3);
}

TEST(Throttle, NoWorkerStartingRunsNothingAndSaysWhy) {
  Throttle t(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    t.Add([&]() -> Status {
      ++ran;
      return Ok();
    });
  }
  std::vector<Error> errs;
  {
    testutil::ThreadStartsFail refuse;
    errs = t.Run();
  }
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Message().find("cannot start a thread"), std::string::npos) << errs[0].Message();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace corvanesync::throttle
