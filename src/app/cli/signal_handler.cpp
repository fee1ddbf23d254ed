#include "app/cli/signal_handler.h"

#include <fmt/format.h>

#include "base/logging/console.h"

namespace corvanesync::cli {

Result<std::unique_ptr<os::SignalWatcher>> SignalHandler::Start() const {
  return os::CancelOnSignal(CancelFn, [onTermination = OnTerminationFunc](os::Signal sig, int count) {
    // Unbuffered, so that nothing is lost when the next step ends the
    // process, and above a live display, whose next frame would erase it.
    logging::WriteConsole(1, fmt::format("Received signal: {}\n", os::SignalName(sig)));
    if (count > 1 && onTermination) onTermination();
  });
}

}  // namespace corvanesync::cli
