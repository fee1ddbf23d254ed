#include "base/runtime/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvanesync {

// The cancellation state that a cancelable context and the value contexts
// derived from it share.
struct CancelFunc::State {
  std::mutex mu;
  std::condition_variable idle;
  Event done;
  Error err;    // guarded by mu; set once
  Error cause;  // guarded by mu
  std::optional<MonoTime> deadline;
  Clock* clock = nullptr;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 0;
  bool firing = false;  // guarded by mu: callbacks are running
  std::thread::id firing_thread;
  // Guarded by mu. Attached after the state became reachable from its
  // parent and its timer, so a concurrent Cancel may already have run:
  // Attach then releases them itself.
  DoneRegistration on_parent;
  Timer timer;
};

struct Context::Node {
  std::shared_ptr<CancelFunc::State> state;  // null for Background
  std::shared_ptr<const Node> parent;        // the value chain
  const void* key = nullptr;
  std::any value;
};

struct DoneRegistration::Impl {
  std::weak_ptr<CancelFunc::State> state;
  uint64_t id;
};

namespace {

using State = CancelFunc::State;

void Cancel(const std::shared_ptr<State>& s, Error err, Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  DoneRegistration on_parent;
  Timer timer;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = std::move(err);
    s->cause = cause ? std::move(cause) : s->err;
    callbacks.swap(s->callbacks);
    on_parent = std::move(s->on_parent);
    timer = std::move(s->timer);
    s->firing = true;
    s->firing_thread = std::this_thread::get_id();
  }
  s->done.Signal();
  for (auto& [id, fn] : callbacks) fn();
  timer.Stop();
  on_parent.Reset();
  {
    std::lock_guard lock(s->mu);
    s->firing = false;
  }
  s->idle.notify_all();
}

std::shared_ptr<const Context::Node> MakeNode(std::shared_ptr<State> state,
                                              std::shared_ptr<const Context::Node> parent) {
  auto node = std::make_shared<Context::Node>();
  node->state = std::move(state);
  node->parent = std::move(parent);
  return node;
}

// Hands the parent registration and the deadline timer to the state, or
// releases them when the state has already ended.
void Attach(const std::shared_ptr<State>& s, DoneRegistration on_parent, Timer timer) {
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      s->on_parent = std::move(on_parent);
      s->timer = std::move(timer);
      return;
    }
  }
  timer.Stop();
  on_parent.Reset();
}

// A child state that ends when the parent ends, with the parent's reason,
// or when `deadline` passes on `clock`.
std::shared_ptr<State> NewChildState(const Context& parent, const std::shared_ptr<State>& parent_state, Clock& clock,
                                     std::optional<MonoTime> deadline = std::nullopt) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  if (parent_state && &parent.GetClock() == &clock) s->deadline = parent_state->deadline;
  if (deadline) s->deadline = deadline;
  DoneRegistration on_parent;
  if (parent_state) {
    std::weak_ptr<State> weak = s;
    State* p = parent_state.get();
    on_parent = parent.OnDone([weak, p] {
      auto child = weak.lock();
      if (!child) return;
      // Called by the parent's Cancel, which set err and cause before.
      Error err, cause;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
        cause = p->cause;
      }
      Cancel(child, err, cause);
    });
  }
  Timer timer;
  if (deadline) {
    if (*deadline <= clock.Monotonic()) {
      Cancel(s, errors::DeadlineExceeded(), {});
    } else {
      std::weak_ptr<State> weak = s;
      // At the deadline itself: a manual clock that another thread moved on
      // meanwhile must not push it back.
      timer = clock.AtFunc(*deadline, [weak] {
        if (auto child = weak.lock()) Cancel(child, errors::DeadlineExceeded(), {});
      });
    }
  }
  Attach(s, std::move(on_parent), std::move(timer));
  return s;
}

}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto s = impl->state.lock();
  if (!s) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(impl->id) > 0) return;
  if (s->firing && s->firing_thread != std::this_thread::get_id()) {
    s->idle.wait(lock, [&] { return !s->firing; });
  }
}

const Event& Context::Done() const { return node_->state ? node_->state->done : NeverEvent(); }

Error Context::Err() const {
  if (!node_->state) return {};
  std::lock_guard lock(node_->state->mu);
  return node_->state->err;
}

Error Context::Cause() const {
  if (!node_->state) return {};
  std::lock_guard lock(node_->state->mu);
  return node_->state->cause;
}

std::optional<MonoTime> Context::Deadline() const { return node_->state ? node_->state->deadline : std::nullopt; }

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  Duration left = *d - GetClock().Monotonic();
  return left > Duration::zero() ? left : Duration::zero();
}

Clock& Context::GetClock() const { return node_->state && node_->state->clock ? *node_->state->clock : RealClock(); }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  const auto& s = node_->state;
  if (!s) return {};
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      uint64_t id = ++s->next_id;
      s->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(std::make_shared<DoneRegistration::Impl>(DoneRegistration::Impl{s, id}));
    }
  }
  fn();
  return {};
}

const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) Cancel(state_, errors::ContextCanceled(), {});
}

void CancelFunc::operator()(Error cause) const {
  if (state_) Cancel(state_, errors::ContextCanceled(), std::move(cause));
}

Context Background() {
  // Never destroyed, as the events in event.cpp.
  static const Context* const background = new Context(MakeNode(nullptr, nullptr));
  return *background;
}

namespace {

std::pair<Context, CancelFunc> DeadlineOn(const Context& parent, MonoTime deadline, Clock& clock) {
  const auto& parent_node = parent.node();
  if (auto pd = parent.Deadline(); pd && &parent.GetClock() == &clock && *pd <= deadline) return WithCancel(parent);
  auto s = NewChildState(parent, parent_node->state, clock, deadline);
  return {Context(MakeNode(s, parent_node)), CancelFunc(s)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& parent_node = parent.node();
  auto s = NewChildState(parent, parent_node->state, parent.GetClock());
  return {Context(MakeNode(s, parent_node)), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return DeadlineOn(parent, deadline, parent.GetClock());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return DeadlineOn(parent, AddSaturated(parent.GetClock().Monotonic(), timeout), parent.GetClock());
}

std::pair<Context, CancelFunc> WithTimeoutOn(const Context& parent, Duration timeout, Clock& clock) {
  return DeadlineOn(parent, AddSaturated(clock.Monotonic(), timeout), clock);
}

namespace detail {

Context WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Context::Node>();
  node->state = parent.node()->state;
  node->parent = parent.node();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace detail
}  // namespace corvanesync
