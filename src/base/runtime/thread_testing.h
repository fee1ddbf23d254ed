// For tests: makes every thread start fail while it lives, so that the
// paths that answer a refused thread start can be exercised; gives threads
// a known stack size; and measures what threads that were not joined hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/platform.h"
#include "base/runtime/clock.h"

namespace corvanesync::testutil {

// Sets the default stack of threads started while it lives with default
// attributes (std::thread and std::jthread included) to `bytes`, and
// restores the previous default when destroyed. Aborts the test program
// when the system refuses either: nothing a test measures then would mean
// what it says.
class DefaultThreadStack {
 public:
  explicit DefaultThreadStack(size_t bytes) {
    auto old = os::DefaultThreadStackSize();
    OrAbort(old);
    old_ = old.value_or(0);
    OrAbort(os::SetDefaultThreadStackSize(bytes));
  }
  ~DefaultThreadStack() { OrAbort(os::SetDefaultThreadStackSize(old_)); }
  DefaultThreadStack(const DefaultThreadStack&) = delete;
  DefaultThreadStack& operator=(const DefaultThreadStack&) = delete;

 private:
  template <class T>
  static void OrAbort(const Result<T>& r) {
    if (r) return;
    std::fprintf(stderr, "default thread stack: %s\n", r.error().Message().c_str());
    std::abort();
  }

  size_t old_ = 0;
};

// Sets the process's default thread stack to more than the address space
// holds: every thread started with default attributes then fails to start
// (EAGAIN), std::thread and std::jthread included. Restores the previous
// default when destroyed. Not for tests that run threads of their own
// meanwhile.
class ThreadStartsFail {
 public:
  ThreadStartsFail() {
    // The real clock's timer thread starts with its first use, long before
    // a running process could run out of threads.
    (void)RealClock();
    huge_.emplace(size_t{1} << 50);
  }

 private:
  std::optional<DefaultThreadStack> huge_;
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
// thread's stack (the default in effect when it started: 8 MiB under the
// usual `ulimit -s 8192`, 2 MiB when that is unlimited) is mapped for use
// from its start until it is joined, even once it has returned; neither the
// thread count nor resident memory shows it, as its pages are given back
// when it ends. It adds to both measures, and each of them alone grows by
// something else as well: all that is mapped by the 64 MiB the allocator
// reserves for each thread's arena in an optimised build (kept after the
// thread is joined), the part mapped for use by the sanitizer's allocator
// using the space it reserved at start. So the smaller growth is the one
// that counts. A test that measures it starts its threads under a
// DefaultThreadStack of its own, so that what a kept thread adds does not
// depend on the limit the test program was started with.
inline long AddressSpaceGrowthMiB(const AddressSpace& before) {
  const AddressSpace now = MeasureAddressSpace();
  return std::min(now.mapped - before.mapped, now.usable - before.usable);
}

}  // namespace corvanesync::testutil
