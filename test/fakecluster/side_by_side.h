// Large requests split in parts that run side by side: the simulated
// cluster serves a 10 MB import in a few milliseconds only when its cores
// share the reading and the writing of it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace corvanesync::fakecluster {

// How many parts to cut work on `bytes` of input into: one per 256 KiB,
// a few times as many as there are cores for a large request, so that a
// helper that starts late takes fewer rather than holding up the rest.
inline size_t PartsFor(size_t bytes) { return bytes / (size_t{256} << 10) + 1; }

// Runs fn(0) .. fn(count - 1), the calling thread and the simulated
// cluster's helper threads (one per core but one, started with the first
// call) each taking the next part not yet taken. Returns when every part
// has returned. Safe from any thread; calls share the helpers. `fn` must
// not throw: on a helper that ends the process, and on the caller it would
// leave parts to the helpers after `fn` is gone.
void SideBySide(size_t count, const std::function<void(size_t)>& fn);

// How many threads a SideBySide call can have working at once: the caller
// and the helpers (starting them, if no call has yet).
size_t SideBySideThreads();

// Waits awake (yielding) until `ready` holds, for up to a few
// milliseconds: waking a sleeping thread costs its waker tens of
// microseconds on a virtual machine, and the sleeper as much again before
// it runs. Returns whether `ready` came true in that time.
bool StayAwakeUntil(const std::function<bool()>& ready);

struct HelperJob;

// Work handed to the helpers before anyone waits for it (a piece of a
// body read while the rest is still arriving): `fn` runs on a helper that
// is free, or else on the thread that waits for it. `fn` must not throw.
class Ahead {
 public:
  explicit Ahead(std::function<void()> fn);
  // Waits, as Wait does.
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Runs `fn` here when no helper has taken it yet; returns once it has
  // returned.
  void Wait();

 private:
  std::shared_ptr<HelperJob> job_;
};

}  // namespace corvanesync::fakecluster
