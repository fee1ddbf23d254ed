// Interrupt and termination signals turned into ordinary calls on a thread.
//
// A signal handler may do almost nothing safely, so the handler only writes
// the signal's number into a pipe; a thread of the watcher reads it and calls
// the given function there, where it may lock, log or cancel a context.
#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"

namespace corvanesync::os {

// Watches SIGINT and SIGTERM for as long as it lives. Only one watcher can
// exist in a process at a time; while it lives those signals no longer end
// the process by default. Destroying it restores the previous dispositions
// and joins its thread (so `on_signal` must not destroy the watcher itself).
class SignalWatcher {
 public:
  // Calls `on_signal` on the watcher's thread for each signal received, in
  // order. Signals that arrive faster than `on_signal` returns are queued; a
  // flood beyond the pipe's capacity is dropped.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(Signal)> on_signal);

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  class Impl;
  explicit SignalWatcher(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The frame of a command's root context: for every signal, calls
// `on_signal` (may be empty) with the signal and the number of signals
// received so far (1 for the first), then cancels `cancel` with the cause
// "received signal: <name>". Only the first cancel has an effect, so the
// caller decides in `on_signal` what a second signal does (remove the PID
// file, end the process).
Result<std::unique_ptr<SignalWatcher>> CancelOnSignal(CancelFunc cancel,
                                                      std::function<void(Signal, int count)> on_signal = {});

}  // namespace corvanesync::os
