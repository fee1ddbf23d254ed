#include "base/runtime/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_map>

namespace corvanesync {

// A queue of timed callbacks, ordered by due time then by creation.
class Timer::Source {
 public:
  virtual ~Source() = default;

  // Returns false when the timer had already fired or been stopped. When the
  // callback is running on another thread, waits for it to finish.
  bool Cancel(uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) {
      queue_.erase(it->second);
      index_.erase(it);
      return true;
    }
    if (running_ == id && running_thread_ != std::this_thread::get_id()) {
      idle_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

 protected:
  struct Entry {
    uint64_t id;
    Duration after;  // as set, for ManualClock::PendingTimers
    std::function<void()> fn;
  };

  uint64_t Push(MonoTime due, Duration after, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    return PushLocked(due, after, std::move(fn));
  }
  uint64_t PushLocked(MonoTime due, Duration after, std::function<void()> fn) {
    uint64_t id = ++next_id_;
    index_.emplace(id, queue_.emplace(due, Entry{id, after, std::move(fn)}));
    return id;
  }

  // Runs every callback due at `now`. Called with `lock` held; releases it
  // around each callback.
  void RunDue(std::unique_lock<std::mutex>& lock, MonoTime now) {
    while (!queue_.empty() && queue_.begin()->first <= now) {
      auto node = queue_.extract(queue_.begin());
      index_.erase(node.mapped().id);
      running_ = node.mapped().id;
      running_thread_ = std::this_thread::get_id();
      lock.unlock();
      node.mapped().fn();
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::multimap<MonoTime, Entry> queue_;                                          // guarded by mu_
  std::unordered_map<uint64_t, std::multimap<MonoTime, Entry>::iterator> index_;  // guarded by mu_
  std::condition_variable idle_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;
  std::thread::id running_thread_;
};

bool Timer::Stop() { return source_ && source_->Cancel(id_); }

Timer Clock::NewTimer(Duration after) {
  Event done;
  Timer t = AfterFunc(after, [done] { done.Signal(); });
  return Timer(t.source_, t.id_, std::move(done));
}

Timer Clock::NewTimerAt(MonoTime due) {
  Event done;
  Timer t = AtFunc(due, [done] { done.Signal(); });
  return Timer(t.source_, t.id_, std::move(done));
}

namespace {

// The real clock's timers run on one thread of the source, joined at the
// process's exit (see RealClock).
class RealTimerSource final : public Timer::Source {
 public:
  RealTimerSource() : thread_([this] { Loop(); }) {}

  Timer Add(Duration after, std::function<void()> fn, const std::shared_ptr<Source>& self) {
    MonoTime due = AddSaturated(std::chrono::steady_clock::now(), after);
    uint64_t id = Push(due, after, std::move(fn));
    bool first;
    {
      // The thread is woken whenever the new timer comes first, even when
      // it would wake in time on its own (at a stopped timer's time).
      // Waking it only when needed saves context switches, but in
      // interleaved runs of bench/http_bench.cpp (the server re-arms each
      // connection's deadline several times per request) that halved the
      // one-client throughput and tripled its p99; the agency fan-out
      // bench was about 9% faster with it. The server path weighs more.
      std::lock_guard lock(mu_);
      first = !queue_.empty() && queue_.begin()->first == due;
    }
    // Notified after unlocking: the woken thread takes mu_ at once and would
    // otherwise block on it and be woken a second time.
    if (first) wake_.notify_one();
    return Timer(self, id, Event());
  }

  // Ends and joins the timer thread; timers still queued never fire. A
  // callback that ends the process cannot join its own thread, which then
  // simply ends with the process.
  void StopThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: wait_until reads its deadline again after waking, and the
        // entry may have been cancelled (erased) meanwhile.
        const MonoTime due = queue_.begin()->first;
        wake_.wait_until(lock, due);
      }
      if (!stopping_) RunDue(lock, std::chrono::steady_clock::now());
    }
  }

  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::jthread thread_;    // last: starts once the fields above exist
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : source_(std::make_shared<RealTimerSource>()) {}
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  Timer AfterFunc(Duration after, std::function<void()> fn) override {
    return source_->Add(after, std::move(fn), source_);
  }
  void StopThread() { source_->StopThread(); }

 private:
  std::shared_ptr<RealTimerSource> source_;
};

}  // namespace

Clock& RealClock() {
  // The clock itself is never destroyed: statics destroyed late may still
  // read the time or stop their timers. Its thread ends before they go.
  static auto* clock = new RealClockImpl();
  static const struct JoinAtExit {
    ~JoinAtExit() { clock->StopThread(); }
  } join_at_exit;
  return *clock;
}

class ManualClock::Impl final : public Timer::Source {
 public:
  explicit Impl(WallTime start) : wall_(start) {}

  Timer Add(Duration after, std::function<void()> fn, const std::shared_ptr<Source>& self) {
    MonoTime due;
    {
      std::lock_guard lock(mu_);
      due = AddSaturated(mono_, after);
    }
    return Timer(self, Push(due, after, std::move(fn)), Event());
  }

  Timer At(MonoTime due, std::function<void()> fn, const std::shared_ptr<Source>& self) {
    std::unique_lock lock(mu_);
    if (due > mono_) return Timer(self, PushLocked(due, due - mono_, std::move(fn)), Event());
    // Only this one fires now: a timer set with no time left waits for the
    // next advance, as it always has.
    const uint64_t id = ++next_id_;
    lock.unlock();
    fn();
    return Timer(self, id, Event());
  }

  void Advance(Duration by) {
    std::unique_lock lock(mu_);
    MonoTime target = AddSaturated(mono_, by);
    // Step through due times so that callbacks see Now() at their own due time.
    while (!queue_.empty() && queue_.begin()->first <= target) {
      MonoTime due = queue_.begin()->first;
      wall_ += due - mono_;
      mono_ = due;
      RunDue(lock, due);
    }
    wall_ += target - mono_;
    mono_ = target;
  }

  bool AdvanceToNextTimer() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return false;
    const MonoTime due = queue_.begin()->first;
    wall_ += due - mono_;
    mono_ = due;
    RunDue(lock, due);
    return true;
  }

  WallTime Wall() const {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime Mono() const {
    std::lock_guard lock(mu_);
    return mono_;
  }
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Pending(Duration after) const {
    std::lock_guard lock(mu_);
    return std::ranges::count(queue_, after, [](const auto& entry) { return entry.second.after; });
  }

 private:
  WallTime wall_;
  MonoTime mono_{};
};

ManualClock::ManualClock(WallTime start) : impl_(std::make_shared<Impl>(start)) {}
ManualClock::~ManualClock() = default;
WallTime ManualClock::Now() const { return impl_->Wall(); }
MonoTime ManualClock::Monotonic() const { return impl_->Mono(); }
Timer ManualClock::AfterFunc(Duration after, std::function<void()> fn) {
  return impl_->Add(after, std::move(fn), impl_);
}
Timer ManualClock::AtFunc(MonoTime due, std::function<void()> fn) { return impl_->At(due, std::move(fn), impl_); }
void ManualClock::Advance(Duration by) { impl_->Advance(by); }
bool ManualClock::AdvanceToNextTimer() { return impl_->AdvanceToNextTimer(); }
size_t ManualClock::PendingTimers() const { return impl_->Pending(); }
size_t ManualClock::PendingTimers(Duration after) const { return impl_->Pending(after); }

}  // namespace corvanesync
