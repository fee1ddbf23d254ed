// Runs a function when the enclosing scope ends, by return or by exception:
// the clean-up of a resource that has no owning type of its own.
//   utils::Defer release{[&] { Close(handle); }};
// Not copyable or movable, so the function runs exactly once.
#pragma once

#include <utility>

namespace corvanesync::utils {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace corvanesync::utils
