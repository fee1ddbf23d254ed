#include "pkg/runtime/event.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvanesync {

namespace {

// One blocked WaitAny call. Events hold a pointer to it only while it is
// registered with them; lock order is event state, then waiter.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;
};

}  // namespace

struct Event::State {
  std::mutex mu;
  std::atomic<bool> signaled{false};
  std::vector<std::pair<Waiter*, int>> waiters;  // guarded by mu
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Signal() const {
  // Held for the whole call: once the flag is visible, another thread may
  // drop the last other copy of this event while the waiters are still
  // being woken here.
  const std::shared_ptr<State> state = state_;
  std::lock_guard lock(state->mu);
  if (state->signaled.exchange(true, std::memory_order_acq_rel)) return;
  // Notified after its lock is released, so the woken thread does not block
  // on that lock at once. The waiter cannot return and go away meanwhile:
  // it unregisters from this event under state->mu, which is held here.
  for (auto [waiter, index] : state->waiters) {
    {
      std::lock_guard wl(waiter->mu);
      if (waiter->fired < 0) waiter->fired = index;
    }
    waiter->cv.notify_one();
  }
  state->waiters.clear();
}

bool Event::Signaled() const { return state_->signaled.load(std::memory_order_acquire); }

// Both never destroyed: objects destroyed at exit (a static server, say)
// still make contexts and wait while they stop, whatever the order in
// which the exit handlers run.
const Event& SignaledEvent() {
  static const Event* const e = [] {
    auto* ev = new Event();
    ev->Signal();
    return ev;
  }();
  return *e;
}

const Event& NeverEvent() {
  static const Event* const e = new Event();
  return *e;
}

int WaitAny(std::span<const Event> events, std::optional<MonoTime> deadline) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Signaled()) return static_cast<int>(i);
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return -1;

  Waiter waiter;
  size_t registered = 0;
  for (; registered < events.size(); ++registered) {
    // Every context that cannot end shares the never-signalled event; it
    // has no signal to wait for, and registering with it would make all
    // such waits in the process contend for its one lock.
    if (events[registered] == NeverEvent()) continue;
    Event::State& s = *events[registered].state_;
    std::lock_guard lock(s.mu);
    if (s.signaled.load(std::memory_order_relaxed)) {
      std::lock_guard wl(waiter.mu);
      waiter.fired = static_cast<int>(registered);
      break;
    }
    s.waiters.emplace_back(&waiter, static_cast<int>(registered));
  }

  int result;
  {
    std::unique_lock wl(waiter.mu);
    auto ready = [&] { return waiter.fired >= 0; };
    if (deadline) {
      waiter.cv.wait_until(wl, *deadline, ready);
    } else {
      waiter.cv.wait(wl, ready);
    }
    result = waiter.fired;
  }

  for (size_t i = 0; i < registered; ++i) {
    if (events[i] == NeverEvent()) continue;
    Event::State& s = *events[i].state_;
    std::lock_guard lock(s.mu);
    auto& w = s.waiters;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& p) { return p.first == &waiter; }), w.end());
  }
  // A signal may have landed between the deadline and unregistering.
  if (result < 0) {
    std::lock_guard wl(waiter.mu);
    result = waiter.fired;
  }
  return result;
}

}  // namespace corvanesync
