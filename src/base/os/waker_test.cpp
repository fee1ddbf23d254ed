/*
 * Checks each way a wait can end, on real pipes, and that a signal is not one of them.
 */
#include "base/os/waker.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "base/os/unique_fd.h"

namespace corvanesync::os {
namespace {

using namespace std::chrono_literals;

// The write end stays open, so an empty pipe reports neither data nor a hang-up.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(Waker, WaitEndsOnTheDescriptorTheWakeOrTheTimeout) {
  auto waker = Waker::New();
  ASSERT_TRUE(waker);
  Pipe p;
  EXPECT_EQ(waker->Wait(p.read.get(), POLLIN, 10ms).value(), WaitOutcome::kTimedOut);
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  EXPECT_EQ(waker->Wait(p.read.get(), POLLIN, 10s).value(), WaitOutcome::kReady);
  waker->Wake();
  waker->Wake();
  // The byte was never read, so both descriptors are ready here.
  EXPECT_EQ(waker->Wait(p.read.get(), POLLIN).value(), WaitOutcome::kReady) << "a ready descriptor wins";
  Pipe idle;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(waker->Wait(idle.read.get(), POLLIN).value(), WaitOutcome::kWoken) << "woken stays woken";
  }
}

void NoOp(int) {}

TEST(Waker, ASignalDoesNotEndTheWaitAndAWakeFromAnotherThreadDoes) {
  struct sigaction sa {
  }, old{};
  // SIGUSR1 ends the process by default; with a handler it only interrupts poll with EINTR.
  sa.sa_handler = NoOp;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto waker = Waker::New();
  ASSERT_TRUE(waker);
  Pipe idle;
  // Hands over the waiter's thread ID, so that pthread_kill hits the thread that polls and not the
  // main one.
  std::promise<pthread_t> self;
  auto waiting = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    return waker->Wait(idle.read.get(), POLLIN);
  });
  const pthread_t waiter = self.get_future().get();
  for (int i = 0; i < 5; ++i) {
    ::pthread_kill(waiter, SIGUSR1);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "the wait ended on a signal";
  }
  // With no timeout given and the pipe idle, only this can end the wait.
  waker->Wake();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), WaitOutcome::kWoken);
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace corvanesync::os
