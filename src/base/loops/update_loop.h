// Small loops that keep a concern up to date: a pass function run over and
// over on a task of its own, sleeping between passes for as long as the
// pass asked, woken early by a trigger, and limited by a shared pool of
// worker tokens. Loops live in a group under string keys, one per key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "base/loops/worker_pool.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"

namespace corvanesync::loops {

// One pass of a loop: (context, the delay the previous pass asked for) →
// (go on?, delay before the next pass). A delay of zero runs the next pass
// at once.
using RunOnceFunc = std::function<std::pair<bool, Duration>(const Context&, Duration lastDelay)>;

struct UpdateLoop {
  RunOnceFunc RunOnce;
  std::shared_ptr<WorkerPool> workers;  // may be null: passes are not limited

  // Runs passes until one says stop (no error) or ctx ends (ctx's error,
  // also while waiting for a token). The first pass runs at once with
  // lastDelay 1 ms; each pass holds a token of `workers` while it runs.
  // Between passes the loop sleeps in WaitWithContextAndTrigger.
  Status Run(const Context& ctx, trigger::Trigger& trigger) const;
};

class UpdateLoopGroup {
 public:
  virtual ~UpdateLoopGroup() = default;

  // Starts a loop for key on a thread of the group, unless a loop for key
  // is running. The loop's trigger is added to triggerGroup for as long as
  // it runs, so firing the group wakes it. When the loop ends, for whatever
  // reason, it leaves the group and the key is free again. Returns at once.
  // Ignored once the group is closed. Fails only when the loop's thread
  // cannot start; the key then stays free.
  virtual Status Add(const Context& ctx, const std::string& key, RunOnceFunc runOnce,
                     std::shared_ptr<trigger::TriggerGroup> triggerGroup) = 0;
  // Marks the group closed; its pool is closed once no loop is left.
  virtual void Close() = 0;
  // Whether a loop for key is running.
  virtual bool Exists(const std::string& key) const = 0;
};

// A group whose loops share `workers` (may be null). Destroying the group
// ends its loops (their contexts are cancelled) and joins their threads.
std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers);

}  // namespace corvanesync::loops
