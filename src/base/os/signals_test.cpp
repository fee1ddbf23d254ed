/*
 * Sends real SIGTERM and SIGINT to the test process and checks the counted callbacks, the
 * context's cause, and the signal handler in place before and after a watcher. Callbacks arrive on
 * the watcher's thread, so the test waits on events instead of reading results right after kill.
 * The process-wide flag allows one watcher, so each must be destroyed before the next test starts
 * its own.
 */
#include "base/os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/thread_testing.h"

namespace corvanesync::os {
namespace {

using namespace std::chrono_literals;

// Bounded to 10 s, so a lost signal fails the test instead of hanging it.
bool WaitFor(const Event& e) { return WaitAny({e}, std::chrono::steady_clock::now() + 10s) == 0; }

TEST(CancelOnSignal, FirstSignalCancelsSecondReachesTheCallerOnly) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::vector<std::pair<Signal, int>> seen;
  Event second;
  auto watcher = CancelOnSignal(cancel, [&](Signal sig, int count) {
    std::lock_guard lock(mu);
    seen.emplace_back(sig, count);
    if (count == 2) second.Signal();
  });
  ASSERT_TRUE(watcher) << watcher.error().Message();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(WaitFor(ctx.Done()));
  EXPECT_TRUE(errors::IsContextCanceled(ctx.Err()));
  EXPECT_EQ(ctx.Cause().Message(), "received signal: terminated");

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(WaitFor(second));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<Signal, int>>{{Signal::kTerminate, 1}, {Signal::kInterrupt, 2}}));
  EXPECT_EQ(ctx.Cause().Message(), "received signal: terminated") << "the first signal's cause stays";
}

TEST(SignalWatcher, OnlyOneAtATimeAndPreviousHandlingComesBack) {
  struct sigaction before {};
  // A null new action only queries the disposition.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    auto first = SignalWatcher::Start([](Signal) {});
    ASSERT_TRUE(first);
    // Refused on the flag before an Impl exists, so the first watcher's claim is left alone.
    auto second = SignalWatcher::Start([](Signal) {});
    EXPECT_FALSE(second);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = SignalWatcher::Start([](Signal) {});
  EXPECT_TRUE(again);
}

TEST(SignalWatcher, AThreadThatCannotStartIsAnErrorAndLeavesNoWatcherBehind) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    testutil::ThreadStartsFail refuse;
    auto refused = SignalWatcher::Start([](Signal) {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("cannot start a thread"), std::string::npos) << refused.error().Message();
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // Would fail if the refused start had kept the flag set.
  EXPECT_TRUE(SignalWatcher::Start([](Signal) {}));
}

}  // namespace
}  // namespace corvanesync::os
