// Threads for work that runs on its own and that nobody waits for one by
// one (a notification sent after a change): a thread that has finished is
// joined when the next one starts, the others when the set is closed or
// destroyed, so nothing outlives the owner and finished threads do not
// pile up.
//
//   CS_CHECK(notifications_.Start([this] { listener_.Changed(); }));
//   notifications_.Close();   // when what the threads use ends before the set
//
// Thread-safe: Start may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/thread.h"

namespace corvanesync {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Joins every thread still running: destroy the set before what its
  // threads use.
  ~ThreadSet() = default;

  // Runs `fn` on a new thread; StartThread's error when the system refuses
  // one (`fn` has then not run). Once the set is closed `fn` never runs:
  // what it would use may be gone.
  template <class F>
  Status Start(F&& fn) {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    std::erase_if(threads_, [](const entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = StartThread([fn = std::forward<F>(fn), done]() mutable {
      fn();
      done->store(true);
    });
    if (!thread) return Fail(thread.error());
    threads_.push_back({std::move(*thread), std::move(done)});
    return Ok();
  }

  // Joins every thread still running and starts none from then on.
  void Close() {
    std::vector<entry> running;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      running.swap(threads_);
    }
    // `running` joins them here, without the lock: a thread may itself
    // call Start.
  }

 private:
  struct entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<entry> threads_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace corvanesync
