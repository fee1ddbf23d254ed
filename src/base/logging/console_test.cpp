/*
 * Checks where console text goes while a display is attached and after it is detached.
 * RecordingDisplay keeps what WriteConsole or a standard error logger hands it, with the
 * descriptor, so the tests can compare it. The attached display is shared by the whole process, so
 * both tests detach theirs before it goes out of scope.
 */
#include "base/logging/console.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging/logger.h"

namespace corvanesync::logging {
namespace {

// Records what reaches it instead of drawing.
class RecordingDisplay final : public ConsoleDisplay {
 public:
  // WriteConsole holds its lock only shared, so several threads may be in here at once; the mutex
  // guards the vector.
  void WriteAbove(int fd, std::string_view text) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(fd, text);
  }
  std::vector<std::pair<int, std::string>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> writes_;
};

TEST(Console, StandardErrorLogLinesAndConsoleTextPassThroughTheAttachedDisplay) {
  RecordingDisplay display;
  AttachConsoleDisplay(display);
  NewLogger({{.writer = StderrWriter(), .format = Format::kJSON}}).Warn().Msg("token renewal failed");
  WriteConsole(1, "Received signal: interrupt\n");
  DetachConsoleDisplay(display);
  // Capturing starts after the detach, so `direct` can hold only the second log line.
  testing::internal::CaptureStderr();
  NewLogger({{.writer = StderrWriter(), .format = Format::kJSON}}).Info().Msg("after the display");
  const std::string direct = testing::internal::GetCapturedStderr();

  const auto writes = display.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, 2);
  EXPECT_NE(writes[0].second.find("token renewal failed"), std::string::npos) << writes[0].second;
  EXPECT_TRUE(writes[0].second.ends_with("\n"));
  EXPECT_EQ(writes[1], (std::pair<int, std::string>{1, "Received signal: interrupt\n"}));
  EXPECT_NE(direct.find("after the display"), std::string::npos) << "a detached display gets nothing more";
}

TEST(Console, DetachingAnotherDisplayLeavesTheAttachedOne) {
  RecordingDisplay attached;
  RecordingDisplay other;
  AttachConsoleDisplay(attached);
  // Detaching compares addresses, so this call must change nothing.
  DetachConsoleDisplay(other);
  WriteConsole(2, "still above\n");
  DetachConsoleDisplay(attached);
  EXPECT_EQ(attached.Writes(), (std::vector<std::pair<int, std::string>>{{2, "still above\n"}}));
  EXPECT_TRUE(other.Writes().empty());
}

}  // namespace
}  // namespace corvanesync::logging
