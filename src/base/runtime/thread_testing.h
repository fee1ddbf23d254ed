// For tests: makes every thread start fail while it lives, so that the
// paths that answer a refused thread start can be exercised; and measures
// what threads that were not joined hold.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/os/platform.h"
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

// The process's address space in MiB: all that is mapped, and the part of
// it mapped for use (readable, writable or executable); -1 when it cannot
// be read.
struct AddressSpace {
  long mapped = -1;
  long usable = -1;
};

inline AddressSpace MeasureAddressSpace() {
  auto maps = os::ReadFile("/proc/self/maps");
  if (!maps) return {};
  unsigned long long mapped = 0, usable = 0;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::string line(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) return {};
    mapped += end - start;
    if (std::string_view(perms, 3) != "---") usable += end - start;
  }
  return {.mapped = static_cast<long>(mapped >> 20), .usable = static_cast<long>(usable >> 20)};
}

// What threads that were not joined hold, grown since `before`, in MiB. A
// thread's stack (8 MiB) is mapped for use from its start until it is
// joined, even once it has returned; neither the thread count nor resident
// memory shows it, as its pages are given back when it ends. It adds to
// both measures, and each of them alone grows by something else as well:
// all that is mapped by the 64 MiB the allocator reserves for each thread's
// arena in an optimised build (kept after the thread is joined), the part
// mapped for use by the sanitizer's allocator using the space it reserved at
// start. So the smaller growth is the one that counts.
inline long AddressSpaceGrowthMiB(const AddressSpace& before) {
  const AddressSpace now = MeasureAddressSpace();
  return std::min(now.mapped - before.mapped, now.usable - before.usable);
}

}  // namespace corvanesync::testutil
