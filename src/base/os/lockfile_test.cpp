/*
 * Checks the PID-file lock from both sides: the test process takes it through LockFile, while
 * child processes try or hold it through the flock program. Both use the kernel's flock on the
 * same path, so each sees the other's lock. Each test works in its own temporary directory.
 */
#include "base/os/lockfile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/os/process.h"
#include "base/os/test_util.h"

namespace corvanesync::os {
namespace {

using testing::Child;
using testing::TempDir;

std::string Content(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

// flock(1) from util-linux exits with 7 when the lock is held elsewhere.
int LockFromOtherProcess(const std::string& path) {
  // With -n flock gives up instead of waiting. When it gets the lock it runs true, so 0 means the
  // lock was free; the -1 below, for a failed wait, matches neither expected code.
  Child child(R"(exec flock -n -E 7 "$1" true)", {path});
  auto st = child.Wait();
  return st ? st->code : -1;
}

TEST(LockFile, HolderBlocksOtherProcessesWhoCanStillReadIt) {
  TempDir dir;
  const std::string path = dir.File("run.pid");
  auto lock = LockFile::TryLock(path, "4242");
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Content(path), "4242");
  EXPECT_EQ(LockFromOtherProcess(path), 7);

  // An flock belongs to the open file, not to the process, so a second open in this same process
  // is refused too.
  auto second = LockFile::TryLock(path, "1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsLockBusy(second.error())) << second.error().Message();
  EXPECT_EQ(Content(path), "4242") << "a refused attempt must not touch the holder's file";
}

TEST(LockFile, ReleaseDeletesFileAndFreesPath) {
  TempDir dir;
  const std::string path = dir.File("run.pid");
  auto lock = LockFile::TryLock(path, "1");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Release());
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(lock->Release()) << "a second release does nothing";
  EXPECT_EQ(LockFromOtherProcess(path), 0);
}

TEST(LockFile, StaleFileIsTakenOverAndRewritten) {
  TempDir dir;
  const std::string path = dir.File("run.pid");
  // Longer than the new content, so its tail would still follow "77" if the file were not
  // truncated first.
  std::ofstream(path) << "1234\nsome longer leftover text";
  auto lock = LockFile::TryLock(path, "77");
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Content(path), "77");
}

TEST(LockFile, SpawnedChildDoesNotKeepTheLock) {
  TempDir dir;
  const std::string path = dir.File("run.pid");
  auto lock = LockFile::TryLock(path, "1");
  ASSERT_TRUE(lock);
  // Started while the lock is held. An inherited descriptor would share the lock, but TryLock
  // opens the file with O_CLOEXEC, so exec closes it in the child.
  Child agent("exec sleep 30", {}, GetDetachedSysProcAttr());
  ASSERT_TRUE(lock->Release());
  auto again = LockFile::TryLock(path, "2");
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(LockFile, HoldsLockTellsTheProcessHoldingTheLockFromAnyOther) {
  TempDir dir;
  const std::string path = dir.File("run.pid");
  ASSERT_TRUE(WriteFile(path, "1", 0644));
  // The fallback is the opposite of the expected answer, so a failed lookup fails the check as
  // well.
  EXPECT_FALSE(HoldsLock(CurrentPid(), path).value_or(true)) << "a file nobody locked";
  {
    auto lock = LockFile::TryLock(path, "1");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(HoldsLock(CurrentPid(), path).value_or(false));
  }

  // flock(1) takes the lock in its own process, then runs the command
  // (which, with -o, does not share it).
  Child holder(R"(exec flock -n -o "$1" sleep 30)", {path});
  // Polled, because the child needs time to start and take the lock. The exec keeps the process
  // ID, so the holder is the child itself.
  EXPECT_TRUE(testing::Eventually([&] { return HoldsLock(holder.pid(), path).value_or(false); }));
  EXPECT_FALSE(HoldsLock(CurrentPid(), path).value_or(true)) << "another process's lock";
  ASSERT_TRUE(WriteFile(dir.File("other.pid"), "1", 0644));
  EXPECT_FALSE(HoldsLock(holder.pid(), dir.File("other.pid")).value_or(true)) << "another file's lock";

  auto missing = HoldsLock(holder.pid(), dir.File("missing.pid"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(LockFile, MissingDirectoryFails) {
  TempDir dir;
  auto lock = LockFile::TryLock(dir.File("no/such/dir/run.pid"), "1");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(IsNotExist(lock.error()));
  // A caller must be able to tell a path that cannot be opened from a lock held elsewhere.
  EXPECT_FALSE(IsLockBusy(lock.error()));
}

}  // namespace
}  // namespace corvanesync::os
