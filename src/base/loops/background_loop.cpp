/*
 * Runs a pass function on its own thread, waiting on the given clock before each pass, until the
 * pass declines to go on or the loop's context ends, which Stop brings about before it joins.
 */
#include "base/loops/background_loop.h"

#include "base/runtime/thread.h"
#include "base/trigger/trigger.h"

namespace corvanesync::loops {

Result<std::unique_ptr<BackgroundLoop>> BackgroundLoop::Start(const Context& ctx, Clock& clock, Duration firstDelay,
                                                              RunOnceFunc runOnce) {
  auto [loopCtx, cancel] = WithCancel(ctx);
  auto thread = StartThread([loopCtx, &clock, firstDelay, runOnce = std::move(runOnce)] {
    for (Duration delay = firstDelay;;) {
      if (trigger::WaitWithContext(loopCtx, delay, clock) == trigger::Action::ContextDone) return;
      bool more;
      // The pass is told the delay just waited, then its answer replaces it: told 10s and
      // answering 30s, the loop waits 30s next.
      std::tie(more, delay) = runOnce(loopCtx, delay);
      if (!more) return;
    }
  });
  if (!thread) {
    cancel();
    return Fail(thread.error());
  }
  return std::unique_ptr<BackgroundLoop>(new BackgroundLoop(cancel, std::move(*thread)));
}

void BackgroundLoop::Stop() {
  // Cancelling first is what lets the join finish. A second caller waits on the lock for the first
  // join, then finds nothing to join.
  cancel_();
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvanesync::loops
