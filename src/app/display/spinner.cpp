/*
 * Shows the text of a progress function until a trigger fires, in one of two ways. Spinner renders
 * a frame, waits up to 100 ms for the trigger and repeats, sending its lines through one
 * LiveWriter so that each frame replaces the one before. ThrottleSpinner polls at its own interval
 * and prints plain lines, comparing each text with the last one printed to decide whether to print
 * at all. Both call the progress function again after the trigger, so the final state is what they
 * show last.
 */
#include "app/display/spinner.h"

#include <fmt/format.h>

#include "base/logging/format.h"
#include "base/os/platform.h"

namespace corvanesync::spinner {
namespace {

constexpr Duration kFrameInterval = std::chrono::milliseconds(100);
// Longer lines end the text, as a line scanner with this limit would.
constexpr size_t kMaxLineLength = 64 * 1024;

// Lines split at "\n" ("\r\n" counts as one line end); a final line end
// starts no further line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" directly before a "\n" is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (line.size() > kMaxLineLength) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> Characters(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    // Takes one lead byte and the continuation bytes after it, so a three-byte Braille frame stays
    // one element.
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

void WriteStdout(std::string_view text) { (void)os::WriteAll(1, text); }  // nowhere to report a closed output

}  // namespace

Spinner::Spinner(std::unique_ptr<LiveWriter> writer) : multiLineWriter_(std::move(writer)) {
  set(Default);
  // The line writers keep a reference to the LiveWriter; multiLineWriter_ is declared before them
  // and so is destroyed after them.
  for (auto& w : lineWriters_) w = multiLineWriter_->Newline();
  // Without the refresh the spinner still shows everything: Run flushes
  // each frame it writes.
  (void)multiLineWriter_->Start();
}

std::unique_ptr<Spinner> NewSpinner() { return std::make_unique<Spinner>(LiveWriter::ForStdout()); }

std::string Spinner::next() {
  std::lock_guard lock(mu_);
  // pos_ keeps counting up and the modulo wraps it: with ten frames, position 10 gives frame 0
  // again.
  return frames_[pos_++ % frames_.size()];
}

void Spinner::reset() {
  std::lock_guard lock(mu_);
  pos_ = 0;
}

void Spinner::set(std::string_view frames) {
  std::lock_guard lock(mu_);
  frames_ = Characters(frames);
}

void Spinner::render(const ProgressFunc& progress) {
  // Called before Hold is taken, so a slow progress function does not block the refresh or console
  // output. The views in lines point into text, which must live until they are written.
  const std::string text = progress();
  const auto lines = SplitLines(text);
  const auto hold = multiLineWriter_->Hold();
  multiLineWriter_->Write(lines.empty() ? fmt::format("{}\n", next()) : fmt::format("{} {}\n", next(), lines[0]));
  // Line i goes to writer i - 1, as the first line shares its row with the frame. All writers
  // append to one buffer, so the order of these calls is the order on screen.
  for (size_t i = 1; i < lines.size() && i < maxLines; ++i) lineWriters_[i - 1]->Write(fmt::format("{}\n", lines[i]));
  multiLineWriter_->Flush();
}

void Spinner::Run(trigger::Trigger& done, const ProgressFunc& progress) {
  reset();
  for (bool exit = false;;) {
    render(progress);
    // Checked after rendering, so the pass that follows the trigger still draws the final text. A
    // trigger fired before Run therefore gives two frames.
    if (exit) break;
    exit = trigger::WaitWithTrigger(kFrameInterval, done) == trigger::Action::Triggered;
  }
  multiLineWriter_->Stop();
}

ThrottleSpinner::ThrottleSpinner(Duration interval, Duration throttle, bool timestamp,
                                 std::function<void(std::string_view)> out, Clock& clock)
    : interval_(interval), throttle_(throttle), timestamp_(timestamp), out_(std::move(out)), clock_(clock) {}

std::unique_ptr<ThrottleSpinner> NewThrottleSpinner(Duration interval, Duration throttle, bool timestamp) {
  return std::make_unique<ThrottleSpinner>(interval, throttle, timestamp, WriteStdout);
}

void ThrottleSpinner::Run(trigger::Trigger& done, const ProgressFunc& progress) {
  // Starts empty, so a first text that is not empty counts as changed and is printed at the first
  // poll, one interval after the start.
  std::string last;
  MonoTime lastPrint = clock_.Monotonic();
  for (;;) {
    const bool fired = trigger::WaitWithTrigger(interval_, done, clock_) == trigger::Action::Triggered;
    std::string text = progress();
    if (fired) {
      // The throttle plays no part here: a changed final text is printed at once, and one already
      // on display is not repeated.
      if (text != last) print(text);
      return;
    }
    if (text != last || clock_.Monotonic() - lastPrint >= throttle_) {
      print(text);
      last = std::move(text);
      // Each print, whether for a change or for the throttle, starts the quiet period anew.
      lastPrint = clock_.Monotonic();
    }
  }
}

void ThrottleSpinner::print(std::string_view text) {
  out_(timestamp_ ? fmt::format("{} {}\n", logging::detail::FormatRFC3339(clock_.Now(), false), text)
                  : fmt::format("{}\n", text));
}

}  // namespace corvanesync::spinner
