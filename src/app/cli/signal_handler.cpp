#include "app/cli/signal_handler.h"

#include <cstdio>

#include <fmt/format.h>

namespace corvanesync::cli {

Result<std::unique_ptr<os::SignalWatcher>> SignalHandler::Start() const {
  return os::CancelOnSignal(CancelFn, [onTermination = OnTerminationFunc](os::Signal sig, int count) {
    fmt::print("Received signal: {}\n", os::SignalName(sig));
    // The next step may end the process without flushing.
    std::fflush(stdout);
    if (count > 1 && onTermination) onTermination();
  });
}

}  // namespace corvanesync::cli
