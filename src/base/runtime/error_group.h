// Runs members together; the first member to fail cancels the group's
// context so that the others end, and Wait returns that first error.
//
// Members may be added while another thread is in Wait; Wait returns once
// every member added before it observed the group idle has returned. Each
// member runs on a thread owned by the group, joined by Wait or the
// destructor (which cancels first).
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"

namespace corvanesync {

class ErrorGroup {
 public:
  explicit ErrorGroup(const Context& parent);
  ErrorGroup(const ErrorGroup&) = delete;
  ErrorGroup& operator=(const ErrorGroup&) = delete;
  ~ErrorGroup();

  // The group's context: ends when a member fails or the parent ends.
  const Context& ctx() const { return ctx_; }

  // Runs `member` on a thread of the group. A member whose thread cannot
  // start counts as failed with that error.
  void Go(std::function<Status(const Context&)> member);

  // Blocks until every member has returned; the first member error, if any.
  Status Wait();

 private:
  explicit ErrorGroup(std::pair<Context, CancelFunc> ctx);
  // Keeps `err` as the group's error unless one is kept already; whether it
  // was the first. Takes mu_.
  bool Record(const Error& err);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;               // guarded by mu_
  Error first_;                      // guarded by mu_
  std::list<std::jthread> threads_;  // guarded by mu_
  // Members of threads_ whose function has returned; joined by the next Go
  // or by the next member to return.
  std::vector<std::list<std::jthread>::iterator> finished_;  // guarded by mu_
};

}  // namespace corvanesync
