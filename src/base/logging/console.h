// The terminal that log lines share with a live display.
//
// A display that redraws its block of lines in place moves the cursor up
// by the lines it drew last time and clears from there: whatever else was
// written to the terminal since then (a log line, "Received signal:
// interrupt") would be erased or leave half a block behind. So while a
// display is attached, text written through WriteConsole is handed to it,
// and the display writes the text above its block and draws the block
// again below it.
//
// All functions are safe from any thread.
#pragma once

#include <string_view>

namespace corvanesync::logging {

class ConsoleDisplay {
 public:
  virtual ~ConsoleDisplay() = default;
  // Writes `text`, whole lines, to the descriptor `fd` (1 or 2) so that it
  // stands above the display. Must not call WriteConsole.
  virtual void WriteAbove(int fd, std::string_view text) = 0;
};

// Output passes through `display` until it is detached; attaching replaces
// a display attached before. The display must stay alive until detached.
void AttachConsoleDisplay(ConsoleDisplay& display);
// Detaches `display` when it is the one attached, after the writes passing
// through it have ended.
void DetachConsoleDisplay(const ConsoleDisplay& display);

// Writes `text` to the descriptor `fd` (1 or 2), above the attached display
// if there is one. Errors are dropped: there is nowhere left to report them.
void WriteConsole(int fd, std::string_view text);

}  // namespace corvanesync::logging
