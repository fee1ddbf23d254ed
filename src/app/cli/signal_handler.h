// The interrupt and termination signals of a running command: the first
// cancels the command's root context, every later one ends the process.
#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/os/signals.h"
#include "base/runtime/context.h"

namespace corvanesync::cli {

struct SignalHandler {
  logging::Logger Log;
  std::shared_ptr<logging::Service> LogService;
  CancelFunc CancelFn;
  // Runs on the signal thread from the second signal on; expected to end the
  // process.
  std::function<void()> OnTerminationFunc;

  // Subscribes to SIGINT and SIGTERM. For every signal, on the watcher's
  // thread: prints "Received signal: <name>" on standard output, from the
  // second on calls OnTerminationFunc, then cancels. The returned watcher
  // keeps the subscription; destroying it ends the handling.
  Result<std::unique_ptr<os::SignalWatcher>> Start() const;
};

}  // namespace corvanesync::cli
