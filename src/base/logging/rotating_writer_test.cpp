/*
 * Runs the writer on real files in a fresh TempDir per test and judges it by what can be read back
 * from disk. The first test logs from many threads during repeated rotations, the second takes the
 * directory away and gives it back, the third looks at appending and at the mode of a new file.
 * The writers are opened with stderr_enabled true, so the test process keeps its own descriptor 2.
 */
#include "base/logging/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"

namespace corvanesync::logging {
namespace {

namespace fs = std::filesystem;

using os::testing::TempDir;

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RotatingWriter, RotationWhileEightThreadsLogLosesNoLineAndNeverWritesToAStaleDescriptor) {
  TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  const fs::path decoy = dir.path() / "decoy";
  auto writer = RotatingWriter::Open(path.string(), /*stderr_enabled=*/true);
  ASSERT_TRUE(writer) << writer.error().Message();
  const Logger log = NewLogger({{.writer = *writer, .format = Format::kJSON}});

  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  // Each writer waits at these points until the file has been rotated once
  // more, so that every writer logs across several rotations however the
  // threads are scheduled.
  constexpr int kCheckpoints = 4;
  constexpr int kLinesPerStretch = kLinesPerThread / kCheckpoints;
  const std::string pad(120, 'x');
  std::atomic<int> running{kThreads};
  std::atomic<int> rotated{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        if (i > 0 && i % kLinesPerStretch == 0) {
          EXPECT_TRUE(testutil::Eventually([&] { return rotated.load() >= i / kLinesPerStretch; }));
        }
        log.Info().Int("t", t).Int("seq", i).Str("pad", pad).Msg("line");
      }
      // Comes after the thread's last line, so the rotations and the decoy opens go on for as long
      // as lines are being written.
      running.fetch_sub(1);
    });
  }
  // Any descriptor the writer gives up is at once taken by this thread: a
  // write through a stale descriptor would land in the decoy file.
  std::jthread reuser([&] {
    while (running.load() > 0) {
      // The system hands out the lowest free descriptor number, so this open tends to get the one
      // just closed. O_APPEND without O_TRUNC keeps stray bytes for the size check at the end.
      const int fd = ::open(decoy.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  });
  while (running.load() > 0 && rotated.load() < 100000) {
    const fs::path moved = dir.path() / fmt::format("agent.log.{}", rotated.load());
    // Until Rotate runs, the writer's descriptor still refers to the renamed file, so lines
    // written in between land there and are counted below. Each successful Rotate creates the path
    // again, which the next rename needs.
    fs::rename(path, moved);
    ASSERT_TRUE((*writer)->Rotate());
    // Raised only after Rotate has returned, so a thread released by the count finds the new file
    // in place.
    rotated.fetch_add(1);
  }
  // Destroying the jthreads joins them, so the files no longer change when they are read.
  threads.clear();
  reuser.join();
  EXPECT_GE(rotated.load(), kCheckpoints - 1);

  std::set<std::pair<int, int>> seen;
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() == decoy) continue;
    for (const std::string& line : ReadLines(entry.path())) {
      ++total;
      // Checked before parse, which would throw on a torn line instead of showing its text.
      ASSERT_TRUE(nlohmann::json::accept(line)) << "torn line: " << line;
      auto j = nlohmann::json::parse(line);
      seen.emplace(j["t"].get<int>(), j["seq"].get<int>());
    }
  }
  EXPECT_EQ(total, size_t{kThreads} * kLinesPerThread);
  // The total alone would let a duplicate hide a lost line; with 16000 lines and 16000 distinct
  // pairs, each line is there exactly once.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLinesPerThread);
  EXPECT_EQ(fs::file_size(decoy), 0u);
}

TEST(RotatingWriter, LostFileDropsLinesUntilAReopenSucceeds) {
  TempDir dir;
  const fs::path sub = dir.path() / "logs";
  fs::create_directory(sub);
  auto writer = RotatingWriter::Open((sub / "a.log").string(), true);
  ASSERT_TRUE(writer);
  (*writer)->Write("one\n");
  // The file goes along with its directory, and opening for append can create a file but not a
  // missing directory.
  fs::remove_all(sub);

  auto failed = (*writer)->Rotate();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), testing::HasSubstr("No such file or directory"));
  (*writer)->Write("dropped\n");

  fs::create_directory(sub);
  ASSERT_TRUE((*writer)->Rotate());
  (*writer)->Write("two\n");
  ASSERT_TRUE((*writer)->Close());
  (*writer)->Write("after close\n");
  // "one" went with the deleted directory, and the other two lines were written while no file was
  // open.
  EXPECT_THAT(ReadLines(sub / "a.log"), testing::ElementsAre("two"));
}

TEST(RotatingWriter, CreatesTheFileWithMode0644AndAppends) {
  TempDir dir;
  const fs::path path = dir.path() / "a.log";
  { std::ofstream(path) << "kept\n"; }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  auto writer = RotatingWriter::Open(path.string(), true);
  ASSERT_TRUE(writer);
  (*writer)->Write("appended\n");
  EXPECT_THAT(ReadLines(path), testing::ElementsAre("kept", "appended"));

  const fs::path fresh = dir.path() / "b.log";
  // The umask would strip bits from the requested mode: 0644 under a mask of 0077 becomes 0600. It
  // belongs to the whole process, so it is put back right after.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(RotatingWriter::Open(fresh.string(), true));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace corvanesync::logging
