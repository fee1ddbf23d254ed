// A loop on a thread of its own, the one way a component runs work over
// and over in the background: its passes are those of an update loop
// (RunOnceFunc), and between two passes it sleeps on the clock it was given,
// so a test drives it with a ManualClock.
//
// The loop ends when a pass says stop, when the context it was started
// with ends, or when it is stopped; stopping cancels it and joins its
// thread, so nothing outlives the object that owns it. A pass sees the
// loop's context, which ends on Stop: a pass that blocks must honour it
// for Stop to return promptly.
//
//   loop_ = CS_TRY(loops::BackgroundLoop::Start(ctx, clock, period, [this](const Context& c, Duration) {
//     refresh(c);
//     return std::pair<bool, Duration>{true, period};
//   }));
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/errors/error.h"
#include "base/loops/update_loop.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"

namespace corvanesync::loops {

class BackgroundLoop {
 public:
  // Starts the loop on a new thread and returns at once. The first pass
  // runs `firstDelay` after the start (zero: at once) and is told that
  // delay as its lastDelay; each later pass runs the delay the previous one
  // asked for after it. Every wait is a WaitWithContext on `clock`, which
  // must outlive the loop. The thread owns `runOnce` (and what it holds)
  // and destroys it when the loop ends. Fails with "cannot start a thread:
  // ..." when the system refuses a thread; `runOnce` has then not run.
  static Result<std::unique_ptr<BackgroundLoop>> Start(const Context& ctx, Clock& clock, Duration firstDelay,
                                                       RunOnceFunc runOnce);

  // Stops the loop.
  ~BackgroundLoop() { Stop(); }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Cancels the loop's context and blocks until its thread has ended: at
  // once when the loop is waiting, after the current pass otherwise. Safe
  // from any thread and more than once, but never from a pass of the loop
  // itself, which would wait for its own end.
  void Stop();

 private:
  BackgroundLoop(CancelFunc cancel, std::jthread thread) : cancel_(std::move(cancel)), thread_(std::move(thread)) {}

  const CancelFunc cancel_;
  std::mutex mu_;
  std::jthread thread_;  // guarded by mu_; joined by the first Stop
};

}  // namespace corvanesync::loops
