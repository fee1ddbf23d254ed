#include "base/runtime/event.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvanesync {

namespace {

// One blocked WaitAny call, shared with the events it is registered with:
// a signal wakes it after releasing the event's lock, and may still be
// doing so when the waiter has unregistered and returned.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;  // guarded by mu
};

}  // namespace

struct Event::State {
  std::mutex mu;
  std::atomic<bool> signaled{false};
  std::vector<std::pair<std::shared_ptr<Waiter>, int>> waiters;  // guarded by mu
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Signal() const {
  // Held for the whole call: once the flag is visible, another thread may
  // drop the last other copy of this event while the waiters are still
  // being woken here.
  const std::shared_ptr<State> state = state_;
  std::vector<std::pair<std::shared_ptr<Waiter>, int>> waiters;
  {
    std::lock_guard lock(state->mu);
    if (state->signaled.exchange(true, std::memory_order_acq_rel)) return;
    waiters.swap(state->waiters);
  }
  // Woken with neither lock held: a woken thread goes on to take the
  // event's lock to unregister, and would block on it at once (two more
  // context switches per wake-up) if it were still held here.
  for (const auto& [waiter, index] : waiters) {
    {
      std::lock_guard wl(waiter->mu);
      if (waiter->fired < 0) waiter->fired = index;
    }
    waiter->cv.notify_one();
  }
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

  const auto waiter = std::make_shared<Waiter>();
  size_t registered = 0;
  for (; registered < events.size(); ++registered) {
    // Every context that cannot end shares the never-signalled event; it
    // has no signal to wait for, and registering with it would make all
    // such waits in the process contend for its one lock.
    if (events[registered] == NeverEvent()) continue;
    Event::State& s = *events[registered].state_;
    std::lock_guard lock(s.mu);
    if (s.signaled.load(std::memory_order_relaxed)) {
      std::lock_guard wl(waiter->mu);
      waiter->fired = static_cast<int>(registered);
      break;
    }
    s.waiters.emplace_back(waiter, static_cast<int>(registered));
  }

  int result;
  {
    std::unique_lock wl(waiter->mu);
    auto ready = [&] { return waiter->fired >= 0; };
    if (deadline) {
      waiter->cv.wait_until(wl, *deadline, ready);
    } else {
      waiter->cv.wait(wl, ready);
    }
    result = waiter->fired;
  }

  for (size_t i = 0; i < registered; ++i) {
    if (events[i] == NeverEvent()) continue;
    Event::State& s = *events[i].state_;
    std::lock_guard lock(s.mu);
    auto& w = s.waiters;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& p) { return p.first == waiter; }), w.end());
  }
  // A signal may have landed between the deadline and unregistering; its
  // flag is set before it lets go of the event's lock, though it may not
  // have reached this waiter yet.
  if (result < 0) {
    for (size_t i = 0; i < registered; ++i) {
      if (events[i].Signaled()) return static_cast<int>(i);
    }
  }
  return result;
}

}  // namespace corvanesync
