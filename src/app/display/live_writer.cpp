/*
 * Keeps a block of terminal text current by moving the cursor back over what was drawn and
 * printing the new content there. Write and the line writers append to buf_; Flush sends it as one
 * frame and keeps its text in shown_ and its height in lines_. WriteAbove uses those two to take
 * the block away and put it back around other output. The mutex is recursive, so a thread that has
 * taken Hold can still call these methods.
 */
#include "app/display/live_writer.h"

#include <fmt/format.h>

#include "base/os/platform.h"

namespace corvanesync::spinner {
namespace {

constexpr Duration kDefaultRefreshInterval = std::chrono::milliseconds(100);

class LineWriter final : public TextWriter {
 public:
  explicit LineWriter(LiveWriter& parent) : parent_(parent) {}
  void Write(std::string_view text) override { parent_.Write(text); }

 private:
  LiveWriter& parent_;
};

// Columns a text takes: one per character, counting UTF-8 lead bytes.
int Columns(std::string_view line) {
  int n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

LiveWriter::LiveWriter(std::function<void(std::string_view)> out, std::function<std::optional<int>()> width,
                       Duration refreshInterval, Clock& clock)
    : out_(std::move(out)), width_(std::move(width)), refreshInterval_(refreshInterval), clock_(clock) {}

std::unique_ptr<LiveWriter> LiveWriter::ForStdout() {
  return std::make_unique<LiveWriter>(
      [](std::string_view text) { (void)os::WriteAll(1, text); },  // a display cannot report a closed terminal
      [] { return os::TerminalWidth(1); }, kDefaultRefreshInterval);
}

LiveWriter::~LiveWriter() {
  logging::DetachConsoleDisplay(*this);
  if (refresh_) refresh_->Stop();
}

void LiveWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  buf_.append(text);
}

std::unique_ptr<TextWriter> LiveWriter::Newline() { return std::make_unique<LineWriter>(*this); }

int LiveWriter::DisplayedLines(std::string_view text) const {
  const std::optional<int> width = width_();
  int lines = 0;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    const int columns = Columns(text.substr(start, end - start));
    // Rounds up to whole terminal rows: 25 columns at width 10 give (25 + 9) / 10 = 3, while
    // exactly 10 columns stay one row. With an unknown or zero width each line counts as one.
    lines += width && *width > 0 && columns > *width ? (columns + *width - 1) / *width : 1;
    start = end + 1;
  }
  return lines;
}

std::string LiveWriter::Erase() const {
  // Back to the first line drawn last time, and clear from there down.
  return lines_ > 0 ? fmt::format("\r\x1b[{}A\x1b[J", lines_) : std::string();
}

void LiveWriter::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  // Erase reads lines_, so it has to run before the next line replaces the old block's height with
  // the new one.
  std::string frame = Erase() + buf_;
  lines_ = DisplayedLines(buf_);
  shown_ = std::move(buf_);
  // A moved-from string has an unspecified value; clear makes the buffer certainly empty for the
  // next frame.
  buf_.clear();
  out_(frame);
}

void LiveWriter::WriteAbove(int fd, std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd == 1) {
    out_(fmt::format("{}{}{}", Erase(), text, shown_));
    return;
  }
  // This text bypasses out_, so erasing and redrawing take separate calls around it. lines_ stays
  // valid because the same block is drawn again.
  if (lines_ > 0) out_(Erase());
  (void)os::WriteAll(fd, text);  // the console's last resort: nowhere to report to
  if (lines_ > 0) out_(shown_);
}

Status LiveWriter::Start() {
  auto refresh = [this](const Context&, Duration) {
    Flush();
    return std::pair<bool, Duration>{true, refreshInterval_};
  };
  refresh_ = CS_TRY(loops::BackgroundLoop::Start(Background(), clock_, refreshInterval_, std::move(refresh)));
  // Reached only once the refresh has started, so a failed start leaves the writer unattached.
  logging::AttachConsoleDisplay(*this);
  return Ok();
}

void LiveWriter::Stop() {
  logging::DetachConsoleDisplay(*this);
  if (refresh_) refresh_->Stop();
  // Draws what was written since the last refresh; with an empty buffer it writes nothing.
  Flush();
}

}  // namespace corvanesync::spinner
