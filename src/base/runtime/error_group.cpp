#include "base/runtime/error_group.h"

#include "base/runtime/thread.h"

namespace corvanesync {

ErrorGroup::ErrorGroup(const Context& parent) : ErrorGroup(WithCancel(parent)) {}

ErrorGroup::ErrorGroup(std::pair<Context, CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

ErrorGroup::~ErrorGroup() {
  cancel_();
  // Only the join matters here: a caller who wanted the error called Wait.
  (void)Wait();
}

void ErrorGroup::Go(std::function<Status(const Context&)> member) {
  std::list<std::jthread> reaped;
  Error refused;
  {
    std::lock_guard lock(mu_);
    // Members that have returned are joined here, so a long-lived group that
    // keeps adding members does not keep a thread object per member ever run.
    for (auto it : finished_) reaped.splice(reaped.end(), threads_, it);
    finished_.clear();
    auto self = threads_.emplace(threads_.end());
    auto started = StartThread([this, self, member = std::move(member)] {
      Status st = member(ctx_);
      // Cancelling runs the context's done callbacks; they must not run
      // under mu_, and running_ stays above zero until they have, so that
      // Wait (and the destructor) cannot overtake them.
      if (!st && Record(st.error())) cancel_(st.error());
      // Members that returned before this one are joined here, so that a
      // group whose members come and go holds the thread (and the stack)
      // of at most one that ended. They have all but left: the join is
      // short, and each joins only those that ended before it.
      std::list<std::jthread> reaped;
      {
        std::lock_guard lock(mu_);
        for (auto it : finished_) reaped.splice(reaped.end(), threads_, it);
        finished_.assign(1, self);
        if (--running_ == 0) idle_.notify_all();
      }
    });
    if (started) {
      ++running_;
      *self = std::move(*started);
    } else {
      threads_.erase(self);
      refused = started.error();
    }
  }
  // A member that cannot start fails like one that returned an error.
  if (refused && Record(refused)) cancel_(refused);
}

bool ErrorGroup::Record(const Error& err) {
  std::lock_guard lock(mu_);
  if (first_) return false;
  first_ = err;
  return true;
}

Status ErrorGroup::Wait() {
  std::list<std::jthread> done;
  Error first;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    done.swap(threads_);
    finished_.clear();
    first = first_;
  }
  done.clear();  // joins threads that have all returned their member
  if (first) return Fail(first);
  return Ok();
}

}  // namespace corvanesync
