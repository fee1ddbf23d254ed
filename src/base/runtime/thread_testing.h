// For tests: makes every thread start fail while it lives, so that the
// paths that answer a refused thread start can be exercised.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "base/runtime/clock.h"

namespace corvanesync::testutil {

// Sets the process's default thread stack to more than the address space
// holds: pthread_create then fails (EAGAIN) for every thread started with
// default attributes, std::thread and std::jthread included. Restores the
// previous default when destroyed. Not for tests that run threads of their
// own meanwhile.
class ThreadStartsFail {
 public:
  ThreadStartsFail() {
    // The real clock's timer thread starts with its first use, long before
    // a running process could run out of threads.
    (void)RealClock();
    pthread_getattr_default_np(&old_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadStartsFail() {
    pthread_setattr_default_np(&old_);
    pthread_attr_destroy(&old_);
  }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

 private:
  pthread_attr_t old_;
};

}  // namespace corvanesync::testutil
