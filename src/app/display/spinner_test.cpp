/*
 * Checks the displays by comparing the exact strings they write, escape sequences included. Screen
 * stands in for the terminal and stores each output call as one entry, so the tests also see how
 * output is grouped into writes. The Spinner tests fire the trigger before Run, which makes the
 * number of frames fixed, and QuietWriter keeps the background refresh from adding its own. The
 * throttle test steps a manual clock poll by poll, and the last test runs a display together with
 * an operation through cli::RunWithDisplay.
 */
#include "app/display/spinner.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/cli/run_with_spinner.h"
#include "base/logging/console.h"
#include "base/runtime/eventually.h"

namespace corvanesync::spinner {
namespace {

using testutil::Eventually;

// Collects what a display writes.
struct Screen {
  // The returned function captures this, so a Screen must be declared before the display that
  // writes to it and outlive it.
  std::function<void(std::string_view)> Out() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu);
      writes.emplace_back(text);
    };
  }
  // Returns a copy made under the lock, as a display may be writing from another thread.
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// A live writer whose own refresh never comes within a test.
std::unique_ptr<LiveWriter> QuietWriter(Screen& screen, std::optional<int> width = std::nullopt) {
  return std::make_unique<LiveWriter>(
      screen.Out(), [width] { return width; }, std::chrono::hours(1));
}

std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("line {}\n", i);
  return text;
}

TEST(Spinner, ShowsTheFrameBeforeTheFirstTenLinesAndRedrawsInPlace) {
  Screen screen;
  Spinner spinner(QuietWriter(screen));
  trigger::Trigger done;
  done.Fire();  // one frame, then the last one after the trigger
  spinner.Run(done, [] { return Lines(1, 12); });
  const std::string body = "line 1\n" + Lines(2, 10);
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"⠋ " + body, "\r\x1b[10A\x1b[J⠙ " + body}));
}

TEST(Spinner, AnEmptyTextShowsTheFrameAlone) {
  Screen screen;
  Spinner spinner(QuietWriter(screen));
  trigger::Trigger done;
  done.Fire();
  spinner.Run(done, [] { return std::string(); });
  // The frame is still followed by a line end, so the block has one row to erase.
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"⠋\n", "\r\x1b[1A\x1b[J⠙\n"}));
}

TEST(Spinner, TheEleventhFrameIsTheFirstAgain) {
  Screen screen;
  Spinner spinner(QuietWriter(screen));
  std::string frames;
  for (int i = 0; i < 11; ++i) frames += spinner.next();
  // Ten calls go through Box1 once; the eleventh is at position 10, and 10 % 10 is 0.
  EXPECT_EQ(frames, std::string(Box1) + "⠋");
  spinner.reset();
  EXPECT_EQ(spinner.next(), "⠋");
  // Replacing the frames keeps the position, which is 1 after the call above, so the sequence
  // starts at "b".
  spinner.set("ab");
  EXPECT_EQ(spinner.next() + spinner.next() + spinner.next(), "bab");
}

TEST(LiveWriter, ErasesAWideLineAsTheRowsItTakes) {
  Screen screen;
  auto writer = QuietWriter(screen, 10);
  // 25 columns at width 10 take three rows.
  writer->Write(std::string(25, 'x') + "\n");
  writer->Newline()->Write("ééééé\n");  // five columns, ten bytes: one row
  writer->Flush();
  writer->Flush();  // nothing new: the display stays
  writer->Write("y\n");
  writer->Flush();
  ASSERT_EQ(screen.Writes().size(), 2u);
  // Three rows for the long line and one for the accented line make 4. Counting bytes would not
  // show here, since ten bytes also fit the width.
  EXPECT_EQ(screen.Writes()[1], "\r\x1b[4A\x1b[Jy\n");
}

// A line written between two frames (a log line, "Received signal:") is
// written where the block was, and the block is drawn again below it: the
// next frame erases the block alone.
TEST(LiveWriter, TextWrittenAboveStaysAndTheBlockIsDrawnAgainBelowIt) {
  Screen screen;
  auto writer = QuietWriter(screen);
  const std::string frame = "⠋ Phase: In-Progress\nProgress: 50%\n";
  writer->Write(frame);
  writer->Flush();
  writer->WriteAbove(1, "Received signal: interrupt\n");
  writer->Write("⠙ Phase: In-Progress\nProgress: 60%\n");
  writer->Flush();
  // The second write erases two rows, then holds the message and the old frame. The third again
  // moves up only 2, so the message stays on screen.
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{
                                 frame,
                                 "\r\x1b[2A\x1b[JReceived signal: interrupt\n" + frame,
                                 "\r\x1b[2A\x1b[J⠙ Phase: In-Progress\nProgress: 60%\n",
                             }));
}

TEST(LiveWriter, WhileItRefreshesConsoleOutputGoesAboveTheBlock) {
  Screen screen;
  auto writer = QuietWriter(screen);
  // Start also attaches the writer to the console, which is what leads WriteConsole below through
  // WriteAbove.
  ASSERT_TRUE(writer->Start());
  writer->Write("block\n");
  writer->Flush();
  logging::WriteConsole(1, "log line\n");
  writer->Stop();
  // The flush in Stop finds an empty buffer, so there is no third write.
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"block\n", "\r\x1b[1A\x1b[Jlog line\nblock\n"}));
}

// The throttled display on a manual clock: each poll is a timer of the
// clock, so a pending timer after n calls of the progress function means
// the n-th poll is done.
TEST(ThrottleSpinner, PrintsChangesAtOnceAndAnUnchangedTextAfterTheThrottle) {
  Screen screen;
  ManualClock clock;
  ThrottleSpinner display(std::chrono::milliseconds(500), std::chrono::seconds(10), false, screen.Out(), clock);
  std::mutex mu;
  std::string text = "a";
  int polls = 0;
  auto progress = [&] {
    std::lock_guard lock(mu);
    ++polls;
    return text;
  };
  trigger::Trigger done;
  std::jthread run([&] { display.Run(done, progress); });
  auto poll = [&](int n) {
    clock.Advance(std::chrono::milliseconds(500));
    return Eventually([&] {
      std::lock_guard lock(mu);
      // The call count alone is reached while progress is still running; the pending timer shows
      // that the display has finished any print and is waiting again.
      return polls == n && clock.PendingTimers() == 1;
    });
  };

  // The first wait must be registered before the clock moves, or the advance would not count
  // towards it.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  ASSERT_TRUE(poll(1));
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"a\n"}));
  // The text was printed at poll 1, so poll 20 comes 19 x 0.5 s = 9.5 s later, just short of the
  // throttle.
  for (int n = 2; n <= 20; ++n) ASSERT_TRUE(poll(n));  // 9.5 s since the print
  EXPECT_EQ(screen.Writes().size(), 1u);
  // 20 x 0.5 s is exactly 10 s, and the comparison with the throttle includes equality.
  ASSERT_TRUE(poll(21));  // 10 s
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"a\n", "a\n"}));
  {
    std::lock_guard lock(mu);
    text = "b";
  }
  ASSERT_TRUE(poll(22));
  EXPECT_EQ(screen.Writes().back(), "b\n");
  {
    std::lock_guard lock(mu);
    text = "c";
  }
  // The clock is not advanced, so "c" can only be printed by the final pass after the trigger.
  done.Fire();
  // Run has returned after the join, so the last print is certain to be in the list.
  run.join();
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"a\n", "a\n", "b\n", "c\n"}));
}

TEST(ThrottleSpinner, StampsEachTextWithTheLocalTime) {
  Screen screen;
  ThrottleSpinner display(std::chrono::hours(1), std::chrono::hours(1), true, screen.Out());
  trigger::Trigger done;
  // With the trigger already fired, Run does not wait out the one-hour interval.
  done.Fire();
  display.Run(done, [] { return std::string("two\nlines"); });
  ASSERT_EQ(screen.Writes().size(), 1u);
  // The text spans two lines but gets a single stamp at its front, and the zone may be Z or an
  // offset.
  EXPECT_TRUE(std::regex_match(screen.Writes()[0],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) two\nlines\n)")))
      << screen.Writes()[0];
}

TEST(RunWithDisplay, ReturnsExactlyTheOperationsResultAfterTheLastText) {
  Screen screen;
  ThrottleSpinner display(std::chrono::milliseconds(500), std::chrono::seconds(10), false, screen.Out());
  const Error failure = errors::New("operation failed");
  Status result = cli::RunWithDisplay(
      display, [&]() -> Status { return Fail(failure); }, [] { return "final"; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(failure));
  // The text appears once: whether a poll or the final pass prints it first, an unchanged text is
  // not printed again at the end.
  EXPECT_EQ(screen.Writes(), (std::vector<std::string>{"final\n"}));

  Screen quiet;
  ThrottleSpinner silent(std::chrono::milliseconds(500), std::chrono::seconds(10), false, quiet.Out());
  EXPECT_TRUE(cli::RunWithDisplay(
      silent, [] { return Ok(); }, [] { return std::string(); }));
  // An empty text equals the display's initial last text, so the final pass prints nothing, not
  // even a blank line.
  EXPECT_TRUE(quiet.Writes().empty());
}

}  // namespace
}  // namespace corvanesync::spinner
