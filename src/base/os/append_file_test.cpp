/*
 * Checks on real files that concurrent appends keep lines whole, that a closed file refuses
 * further use and that a failed open reports its cause.
 */
#include "base/os/append_file.h"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/test_util.h"

namespace corvanesync::os {
namespace {

TEST(AppendFile, LinesFromManyThreadsStayWholeAndAppendToWhatIsThere) {
  testing::TempDir dir;
  const std::string path = dir.File("trace");
  std::ofstream(path) << "old\n";
  auto file = AppendFile::Open(path, true).value();
  const std::string body(10000, 'b');
  {
    // Leaving this block joins the threads, so Close runs after the last write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        const std::string name = "w" + std::to_string(t);
        for (int i = 0; i < 20; ++i) {
          const std::string_view parts[] = {name, ": ", body, "\n"};
          ASSERT_TRUE(file->Write(parts));
        }
      });
    }
  }
  ASSERT_TRUE(file->Close());
  const auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  const std::string& text = *read;
  ASSERT_TRUE(text.starts_with("old\n"));
  std::size_t lines = 0;
  // Starts past the 4 bytes of "old\n". A whole line is a 2-byte name such as "w0", then ": ",
  // then the body from position 4; mixed lines would break these offsets.
  for (std::size_t at = 4; at < text.size(); ++lines) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line = std::string_view(text).substr(at, end - at);
    EXPECT_EQ(line.substr(4), body);
    EXPECT_EQ(line.substr(2, 2), ": ");
    at = end + 1;
  }
  // Four threads write 20 lines each.
  EXPECT_EQ(lines, 80u);
  const std::string_view late[] = {"late"};
  EXPECT_FALSE(file->Write(late));
  EXPECT_FALSE(file->Close());
}

TEST(AppendFile, OpenReportsTheSystemsError) {
  testing::TempDir dir;
  // Opening creates a missing file but not its missing directory.
  auto file = AppendFile::Open(dir.File("missing/trace"), false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(IsNotExist(file.error()));
}

}  // namespace
}  // namespace corvanesync::os
