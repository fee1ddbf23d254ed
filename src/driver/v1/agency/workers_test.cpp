#include "driver/v1/agency/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime/event.h"

namespace corvanesync::driver::agency {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const Event& e) { return WaitAny({e}, std::chrono::steady_clock::now() + 10s) == 0; }

TEST(AgentWorkers, ATaskThatHangsNeverHoldsUpTheNext) {
  // The tasks use these until they end: declared first, so that they are
  // destroyed only after the workers have joined their threads.
  Event release, first_running, second_ran;
  agentWorkers workers(1);
  ASSERT_TRUE(workers.Run([&] {
    first_running.Signal();
    WaitAny({release});
  }));
  ASSERT_TRUE(WaitFor(first_running));
  // No thread is idle: the second task gets a new one.
  ASSERT_TRUE(workers.Run([&] { second_ran.Signal(); }));
  EXPECT_TRUE(WaitFor(second_ran));
  release.Signal();
}

TEST(AgentWorkers, ThreadsAreKeptForLaterTasksUpToTheIdleBound) {
  agentWorkers workers(2);
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int round = 0; round < 20; ++round) {
    // Two at once, then both finished before the next round.
    Event a, b;
    ASSERT_TRUE(workers.Run([&, a] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      a.Signal();
    }));
    ASSERT_TRUE(workers.Run([&, b] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      b.Signal();
    }));
    ASSERT_TRUE(WaitFor(a));
    ASSERT_TRUE(WaitFor(b));
  }
  // A finished task's thread may not be idle yet when the next round
  // starts, so a few extra threads are fair; one per task is not.
  std::lock_guard lock(mu);
  EXPECT_LT(seen.size(), 20u);
}

TEST(AgentWorkers, EndingWaitsForTheTasksStillRunning) {
  std::atomic<bool> finished{false};
  {
    Event running;
    agentWorkers workers(0);
    ASSERT_TRUE(workers.Run([&] {
      running.Signal();
      std::this_thread::sleep_for(20ms);
      finished = true;
    }));
    ASSERT_TRUE(WaitFor(running));
  }
  EXPECT_TRUE(finished);
}

TEST(AgentWorkers, AThreadThatCannotStartIsAnErrorAndTheTaskDoesNotRun) {
  int starts = 0;
  agentWorkers workers(1, [&](std::function<void()> body) {
    if (++starts == 1) return Result<std::jthread>(Fail(errors::New("cannot start a thread: none left")));
    return StartAgentThread(std::move(body));
  });
  bool ran = false;
  auto refused = workers.Run([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("cannot start a thread"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(ran);
  // Nothing is left behind: the next task gets a thread.
  Event done;
  ASSERT_TRUE(workers.Run([done] { done.Signal(); }));
  EXPECT_TRUE(WaitFor(done));
}

}  // namespace
}  // namespace corvanesync::driver::agency
