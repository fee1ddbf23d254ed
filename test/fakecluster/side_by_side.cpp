#include "fakecluster/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/event.h"
#include "base/runtime/thread.h"

namespace corvanesync::fakecluster {

// One call's parts, taken one at a time by whoever is free.
struct HelperJob {
  HelperJob(size_t count, std::function<void(size_t)> fn) : count(count), left(count), fn(std::move(fn)) {}

  // Runs parts until none is left to take.
  void Work() {
    for (size_t k; (k = next.fetch_add(1)) < count;) {
      fn(k);
      if (left.fetch_sub(1) == 1) done.Signal();
    }
  }
  bool Taken() const { return next.load() >= count; }

  const size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> left;
  const std::function<void(size_t)> fn;
  Event done;
};

namespace {

// Threads that help with the parts of every call, kept for the process:
// starting them for each request costs about as long as the parts take.
class Helpers {
 public:
  Helpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) {
      auto t = StartThread([this] { Run(); });
      if (!t) break;  // fewer helpers; the callers do the rest
      threads_.push_back(std::move(*t));
    }
  }

  ~Helpers() {
    stop_.Signal();
    threads_.clear();
  }

  // Wakes as many idle helpers as `job` has parts for, or with `wake`
  // unset, one only when more jobs wait than helpers are awake to take
  // them: work handed over ahead, a piece at a time, would otherwise wake
  // a helper for every piece, and a wake-up costs its poster tens of
  // microseconds on a virtual machine.
  void Post(const std::shared_ptr<HelperJob>& job, std::optional<size_t> wake) {
    std::vector<Event> woken;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
      ++posted_;
      if (!wake) {
        const auto waiting = std::ranges::count_if(jobs_, [](const auto& j) { return !j->Taken(); });
        wake = static_cast<size_t>(waiting) > threads_.size() - idle_.size() ? 1 : 0;
      }
      while ((*wake)-- > 0 && !idle_.empty()) {
        woken.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
    }
    for (const Event& e : woken) e.Signal();
  }

  // The threads that help, fewer than asked for when some failed to start.
  size_t size() const { return threads_.size(); }

  void Withdraw(const std::shared_ptr<HelperJob>& job) {
    std::lock_guard lock(mu_);
    std::erase(jobs_, job);
  }

 private:
  void Run() {
    // Fresh from a job, a helper stays awake a while before it sleeps.
    bool stay_awake = false;
    for (;;) {
      std::shared_ptr<HelperJob> job;
      Event posted;
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        while (!jobs_.empty() && jobs_.front()->Taken()) jobs_.pop_front();
        seen = posted_;
        if (!jobs_.empty()) {
          job = jobs_.front();
        } else if (!stay_awake) {
          idle_.push_back(posted);
        }
      }
      if (job) {
        job->Work();
        stay_awake = true;
      } else if (std::exchange(stay_awake, false)) {
        StayAwakeUntil([&] { return posted_.load(std::memory_order_relaxed) != seen; });
      } else if (WaitAny({posted, stop_}) == 1) {
        return;
      }
    }
  }

  // Jobs posted so far: what a helper that stays awake watches.
  std::atomic<uint64_t> posted_{0};

  std::mutex mu_;
  std::deque<std::shared_ptr<HelperJob>> jobs_;  // guarded by mu_
  // One event for each helper waiting for a job, signalled by the Post
  // that takes it out; guarded by mu_.
  std::vector<Event> idle_;
  Event stop_;
  std::vector<std::jthread> threads_;
};

Helpers& SharedHelpers() {
  static Helpers helpers;
  return helpers;
}

}  // namespace

// A large request's phases come a millisecond or so apart, and so do the
// parts' ends: a thread awake that long is there at once for what comes
// next.
bool StayAwakeUntil(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

namespace {

// Works `job`'s parts that no helper has taken, then waits for the rest.
void Finish(const std::shared_ptr<HelperJob>& job) {
  job->Work();
  // All taken now: out of the queue, which only helpers clear otherwise
  // (and there may be none).
  SharedHelpers().Withdraw(job);
  if (!StayAwakeUntil([&] { return job->left.load() == 0; })) WaitAny({job->done});
}

}  // namespace

size_t SideBySideThreads() { return SharedHelpers().size() + 1; }

void SideBySide(size_t count, const std::function<void(size_t)>& fn) {
  if (count <= 1) {
    if (count == 1) fn(0);
    return;
  }
  auto job = std::make_shared<HelperJob>(count, fn);
  SharedHelpers().Post(job, count - 1);
  Finish(job);
}

Ahead::Ahead(std::function<void()> fn) : job_(std::make_shared<HelperJob>(1, [fn = std::move(fn)](size_t) { fn(); })) {
  SharedHelpers().Post(job_, std::nullopt);
}

Ahead::~Ahead() { Wait(); }

void Ahead::Wait() { Finish(job_); }

}  // namespace corvanesync::fakecluster
