// Runs an operation while a progress display shows its progress text.
#pragma once

#include <functional>

#include "app/display/spinner.h"
#include "base/errors/error.h"

namespace corvanesync::cli {

// Runs `operation` while a display shows `progress`: the animated spinner
// when standard output is a terminal, else the throttled display (every
// 500 ms, a sign of life every 10 s, time-stamped). Blocks until both have
// ended; the display shows the text once more after the operation ended.
// Returns exactly the operation's result, or "cannot start a thread: ..."
// without running the operation when the display's thread cannot start.
Status RunWithSpinner(const std::function<Status()>& operation, const spinner::ProgressFunc& progress);

// The same with a given display.
Status RunWithDisplay(spinner::Progress& display, const std::function<Status()>& operation,
                      const spinner::ProgressFunc& progress);

}  // namespace corvanesync::cli
