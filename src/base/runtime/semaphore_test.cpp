/*
 * Exercises the semaphore across threads: hand-over order, contexts that end, closing and token
 * counts. Where a test needs a caller to be blocked, it polls Waiting() until that caller is
 * counted before taking the next step. The last test gives up that control, lets short timeouts
 * race Release, and checks the totals once its threads are joined.
 */
#include "base/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"

namespace corvanesync {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr auto kWaitBound = 10s;

// Starts an Acquire on a thread of its own and returns once it is queued.
std::future<Status> QueueAcquire(Semaphore& sem, const Context& ctx) {
  // Read before the thread starts: a later reading could already include the new waiter, and the
  // poll for a larger count would then fail.
  size_t before = sem.Waiting();
  auto f = std::async(std::launch::async, [&sem, ctx] { return sem.Acquire(ctx); });
  EXPECT_TRUE(Eventually([&] { return sem.Waiting() > before; }));
  return f;
}

TEST(Semaphore, FreeTokensAreTakenAtOnceAndComeBack) {
  Semaphore sem(2);
  ASSERT_TRUE(sem.Acquire(Background()));
  ASSERT_TRUE(sem.Acquire(Background()));
  EXPECT_EQ(sem.Available(), 0u);
  sem.Release();
  EXPECT_EQ(sem.Available(), 1u);
  {
    auto held = sem.Hold(Background());
    ASSERT_TRUE(held);
    EXPECT_EQ(sem.Available(), 0u);
    // Two guards are destroyed at the closing brace, but only the moved-to one still points at
    // sem, so the free count goes from 0 to 1, not 2.
    SemaphoreToken moved = std::move(*held);
  }
  EXPECT_EQ(sem.Available(), 1u) << "the guard gives its token back once";
  EXPECT_EQ(Semaphore(-3).Available(), 0u);
}

TEST(Semaphore, AReleasedTokenGoesToTheLongestWaiterNeverToANewcomer) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Background()));
  std::mutex mu;
  std::vector<int> order;
  // Each waiter keeps its token until the newcomer has been turned away:
  // otherwise the last one could already have given it back to the free
  // tokens.
  Event newcomer_refused;
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < 3; ++i) {
    size_t before = sem.Waiting();
    waiters.push_back(std::async(std::launch::async, [&, i] {
      Status st = sem.Acquire(Background());
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      WaitAny({newcomer_refused}, std::chrono::steady_clock::now() + kWaitBound);
      sem.Release();
      return st;
    }));
    // Waiter i must be queued before i + 1 starts; this fixes the arrival order that the final
    // comparison relies on.
    ASSERT_TRUE(Eventually([&] { return sem.Waiting() > before; }));
  }
  sem.Release();
  // Handed over, not left free: a caller arriving now must queue.
  EXPECT_EQ(sem.Available(), 0u);
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(sem.Acquire(ended));
  newcomer_refused.Signal();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // Each waiter appends its number before it releases, and only that Release wakes the next one,
  // so the vector records the order of the grants.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(Semaphore, TryHoldTakesOnlyAFreeTokenAndNeverWaits) {
  Semaphore sem(1);
  {
    auto held = sem.TryHold();
    ASSERT_TRUE(held);
    EXPECT_EQ(sem.Available(), 0u);
    EXPECT_FALSE(sem.TryHold());
  }
  EXPECT_EQ(sem.Available(), 1u);
  // A token released while someone waits is theirs, not a TryHold's.
  ASSERT_TRUE(sem.Acquire(Background()));
  auto waiter = QueueAcquire(sem, Background());
  sem.Release();
  EXPECT_TRUE(waiter.get());
  // The waiter's thread has finished without releasing, so its token is still out and free_ is 0.
  EXPECT_FALSE(sem.TryHold());
  sem.Release();
  EXPECT_TRUE(sem.TryHold());
}

TEST(Semaphore, AWaiterWhoseContextEndsFailsWithItsErrorAndLosesNoToken) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  auto first = QueueAcquire(sem, ctx);
  auto second = QueueAcquire(sem, Background());
  cancel();
  ASSERT_EQ(first.wait_for(kWaitBound), std::future_status::ready);
  Status st = first.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsContextCanceled(st.error()));
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 1; }));
  // The cancelled waiter was at the front, but it erased its event before returning, so this token
  // reaches the second one.
  sem.Release();
  ASSERT_EQ(second.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_TRUE(second.get()) << "the token skips the waiter that left";
  sem.Release();
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(Semaphore, AnEndedContextFailsEvenWithAFreeToken) {
  Semaphore sem(1);
  // A negative timeout gives a deadline already past. Acquire checks the context before free_, so
  // the token stays untouched.
  auto [ctx, cancel] = WithTimeout(Background(), -1s);
  Status st = sem.Acquire(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(st.error()));
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersThenLaterCallersOnceTheFreeTokensAreGone) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Background()));
  auto waiter = QueueAcquire(sem, Background());
  sem.Close(errors::New("pool closed"));
  ASSERT_EQ(waiter.wait_for(kWaitBound), std::future_status::ready);
  Status st = waiter.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pool closed");
  sem.Release();
  EXPECT_EQ(sem.Available(), 0u) << "a token given back after Close is dropped";

  Semaphore open(1);
  open.Close(errors::New("first"));
  open.Close(errors::New("second"));
  // Acquire looks at free_ before closed_, so the one free token is still granted; the next call
  // finds none and reports the close reason.
  EXPECT_TRUE(open.Acquire(Background())) << "free tokens can still be taken";
  st = open.Acquire(Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "first");
}

TEST(Semaphore, NeverMoreHoldersThanTokensWhileWaitersComeAndGo) {
  constexpr int kTokens = 3;
  Semaphore sem(kTokens);
  std::atomic<int> holders{0}, most{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Timeouts stay within 0 to 299 microseconds: for t = 0, i = 8 gives 296 and i = 9 wraps
      // from 333 to 33.
      for (int i = 0; i < 200; ++i) {
        // Short deadlines race the hand-over of a token.
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds((i * 37 + t) % 300));
        if (!sem.Acquire(ctx)) continue;
        int now = ++holders;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this count is stored or another
        // thread has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count must drop before the token goes back; otherwise the next holder could be
        // counted alongside this one and most could reach 4 with 3 tokens.
        --holders;
        sem.Release();
      }
    });
  }
  // Destroying the jthreads joins them, so the counts read below are final.
  threads.clear();
  EXPECT_LE(most.load(), kTokens);
  EXPECT_EQ(sem.Available(), static_cast<size_t>(kTokens));
  EXPECT_EQ(sem.Waiting(), 0u);
}

}  // namespace
}  // namespace corvanesync
