// Starting a thread: the one place where the system's refusal to start one
// (std::system_error, out of threads or memory) becomes an `Error`, so that
// every component that starts threads answers it like any other failure
// instead of letting an exception escape.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "base/errors/error.h"

namespace corvanesync {

// Runs `fn(args...)` on a new thread owned by the returned jthread (joined
// when it is destroyed). Fails with "cannot start a thread: ..." when the
// system refuses; `fn` has then not run. Safe from any thread.
template <class F, class... Args>
Result<std::jthread> StartThread(F&& fn, Args&&... args) {
  try {
    return std::jthread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail(errors::Newf("cannot start a thread: {}", e.what()));
  }
}

}  // namespace corvanesync
