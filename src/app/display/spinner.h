// Progress displays: while an operation runs, a display shows the text of a
// progress function until a trigger fires.
//
// On a terminal, `Spinner` redraws an animated frame in front of up to 10
// lines every 100 ms; elsewhere `ThrottleSpinner` prints a time-stamped
// text when it changes, or again after a quiet spell as a sign of life.
// A display is used for one Run; Run blocks until the trigger fires and
// the display has shown the text once more. The progress function is
// called from Run's thread and must be safe to call while the operation
// runs.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/display/live_writer.h"
#include "base/runtime/clock.h"
#include "base/trigger/trigger.h"

namespace corvanesync::spinner {

// The current progress text; may span several lines.
using ProgressFunc = std::function<std::string()>;

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Run(trigger::Trigger& done, const ProgressFunc& progress) = 0;
};

// Braille frames, the frames of every new Spinner.
inline constexpr std::string_view Box1 = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";
inline constexpr std::string_view Default = Box1;

class Spinner final : public Progress {
 public:
  // Draws through `writer`, whose refresh it starts.
  explicit Spinner(std::unique_ptr<LiveWriter> writer);

  void Run(trigger::Trigger& done, const ProgressFunc& progress) override;

  // The next frame; the one after the last is the first again.
  std::string next();
  // Back to the first frame.
  void reset();
  // Replaces the frames by the characters of `frames`.
  void set(std::string_view frames);

  static constexpr int maxLines = 10;

 private:
  void render(const ProgressFunc& progress);

  std::mutex mu_;
  std::vector<std::string> frames_;  // guarded by mu_
  size_t pos_ = 0;                   // guarded by mu_
  std::unique_ptr<LiveWriter> multiLineWriter_;
  std::array<std::unique_ptr<TextWriter>, maxLines - 1> lineWriters_;
};

// A spinner on standard output.
std::unique_ptr<Spinner> NewSpinner();

class ThrottleSpinner final : public Progress {
 public:
  // Polls every `interval`; prints a changed text at once and an unchanged
  // one again once `throttle` has passed since the last print. `out`
  // receives each printed line; `clock` paces the polls.
  ThrottleSpinner(Duration interval, Duration throttle, bool timestamp, std::function<void(std::string_view)> out,
                  Clock& clock = RealClock());

  void Run(trigger::Trigger& done, const ProgressFunc& progress) override;

 private:
  // "<RFC 3339 local time> <text>\n", or the text alone without time stamps.
  void print(std::string_view text);

  const Duration interval_;
  const Duration throttle_;
  const bool timestamp_;
  const std::function<void(std::string_view)> out_;
  Clock& clock_;
};

// A throttled display on standard output.
std::unique_ptr<ThrottleSpinner> NewThrottleSpinner(Duration interval, Duration throttle, bool timestamp);

}  // namespace corvanesync::spinner
