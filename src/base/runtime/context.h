// Cancellable contexts: the cancellation, deadline and request-scoped
// values that every operation that may block takes.
//
// A `Context` is a cheap shared handle. `Background()` never ends. A derived
// context ends when its parent ends, when its cancel function is called, or
// when its deadline passes, whichever comes first; `Err()` then tells which
// (`errors::ContextCanceled()` or `errors::DeadlineExceeded()`). Code that
// blocks on something other than an `Event` registers an `OnDone` callback
// so that it wakes at once (a socket closed, a curl multi handle woken).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/event.h"

namespace corvanesync {

// A typed key for context values. Keys are compared by identity: declare
// each as a static object (`inline const ContextKey<Token> kTokenKey{"token"};`).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Context;

// Removes a registered OnDone callback when destroyed or Reset. After
// Reset returns the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { Reset(); }
  void Reset();

  struct Impl;
  explicit DoneRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // The event signalled when the context ends.
  const Event& Done() const;
  // No error while the context lives; afterwards why it ended.
  Error Err() const;
  // The reason given to the cancel function (its cause), else Err().
  Error Cause() const;
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline, if any (zero when passed).
  std::optional<Duration> Remaining() const;
  // The clock the context's deadline is measured on.
  Clock& GetClock() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // ended already). `fn` must be quick and must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<const Node> node_;
};

// Ends the context it was made with; safe to call more than once and from
// any thread. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

  struct State;
  explicit CancelFunc(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
// A context that ends after `timeout` on `clock` (a manual clock in tests).
std::pair<Context, CancelFunc> WithTimeoutOn(const Context& parent, Duration timeout, Clock& clock);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// A cancelable child that owns its cancel: cancels when destroyed. The form
// for "derive a context for this scope".
class ScopedContext {
 public:
  explicit ScopedContext(std::pair<Context, CancelFunc> pair)
      : ctx_(std::move(pair.first)), cancel_(std::move(pair.second)) {}
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { cancel_(); }
  const Context& ctx() const { return ctx_; }
  const CancelFunc& cancel() const { return cancel_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

namespace detail {
Context WithAnyValue(const Context& parent, const void* key, std::any value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithAnyValue(parent, &key, std::any(std::move(value)));
}

}  // namespace corvanesync
