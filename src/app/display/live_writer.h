// A block of terminal lines redrawn in place: text written to the writer or
// to one of its line writers is collected in one buffer, and Flush replaces
// the lines it drew last time by that buffer.
//
// While its refresh runs, the writer is the terminal's attached display
// (logging/console.h): log lines and other console output are written above
// the block, which is then drawn again below them, so that no redraw
// erases them.
//
// All methods are safe from several threads; the writer guards its buffer
// itself. Hold() lets one thread write a whole frame and flush it without a
// background refresh drawing half of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/logging/console.h"
#include "base/loops/background_loop.h"
#include "base/runtime/clock.h"

namespace corvanesync::spinner {

// Where text goes.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual void Write(std::string_view text) = 0;
};

class LiveWriter final : public TextWriter, public logging::ConsoleDisplay {
 public:
  // Each flush goes to `out` as one call. `width` gives the terminal's
  // width in columns (nullopt when unknown): a line wider than that counts
  // as several when erasing. `refreshInterval` is the period of the
  // background refresh, timed by `clock`.
  LiveWriter(std::function<void(std::string_view)> out, std::function<std::optional<int>()> width,
             Duration refreshInterval, Clock& clock = RealClock());
  // Standard output, its terminal width, refreshed every 100 ms.
  static std::unique_ptr<LiveWriter> ForStdout();
  // Stops the refresh (without the last flush of Stop) if it still runs.
  ~LiveWriter() override;

  // Appends to the buffer.
  void Write(std::string_view text) override;
  // A writer of the same buffer, for a following line.
  std::unique_ptr<TextWriter> Newline();
  // Erases the lines drawn last time and draws the buffer; an empty buffer
  // leaves the display as it is.
  void Flush();
  // Starts the background refresh (a Flush every refresh interval) and
  // attaches the writer as the console's display. Fails when the refresh's
  // thread cannot start.
  Status Start();
  // Detaches the writer from the console, ends the refresh, then flushes
  // once more.
  void Stop();
  // Erases the block, writes `text` (to standard output through `out`, to
  // standard error directly) and draws the block again below it.
  void WriteAbove(int fd, std::string_view text) override;
  // Keeps every other writer and the refresh out until released.
  std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock(mu_); }

 private:
  int DisplayedLines(std::string_view text) const;
  // The escape sequence that erases the block drawn last; called with mu_
  // held.
  std::string Erase() const;

  const std::function<void(std::string_view)> out_;
  const std::function<std::optional<int>()> width_;
  const Duration refreshInterval_;
  std::recursive_mutex mu_;
  std::string buf_;    // guarded by mu_
  std::string shown_;  // guarded by mu_; what the last flush drew
  int lines_ = 0;      // guarded by mu_; lines drawn by the last flush
  Clock& clock_;
  std::unique_ptr<loops::BackgroundLoop> refresh_;
};

}  // namespace corvanesync::spinner
