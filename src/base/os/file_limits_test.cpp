/*
 * Exercises the raise on the test process's own limits, which a fixture saves before a test and
 * restores after it. Expected values derive from the hard limit found, as that differs between
 * systems, and the reported outcome is compared with what the system then says.
 */
#include "base/os/file_limits.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvanesync::os {
namespace {

// Puts the process's open-file limit back at the end of a test.
class FileLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto limit = GetFileLimit();
    ASSERT_TRUE(limit);
    original_ = *limit;
  }
  void TearDown() override { EXPECT_TRUE(SetFileLimit(original_)); }
  FileLimit original_{};
};

TEST_F(FileLimitsTest, RaisesSoftLimitWithinHardLimit) {
  const uint64_t hard = original_.hard;
  // Leaves room for a soft limit of 200 that is below both the hard limit and the desired value.
  ASSERT_GT(hard, 300u);
  // Lowers the soft limit only: without privilege a lowered hard limit could not be raised again.
  ASSERT_TRUE(SetFileLimit({.soft = 200, .hard = hard}));
  const uint64_t desired = std::min<uint64_t>(hard, 4096);

  auto change = ShowAndIncreaseFileLimits(desired);
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(change->before, (FileLimit{.soft = 200, .hard = hard}));
  EXPECT_EQ(change->after, (FileLimit{.soft = desired, .hard = hard}));
  EXPECT_TRUE(change->changed());
  EXPECT_EQ(GetFileLimit().value_or(FileLimit{}), change->after);
}

TEST_F(FileLimitsTest, AboveHardLimitRaisesAsFarAsAllowed) {
  // Above an unlimited hard limit there is no higher value to ask for.
  ASSERT_NE(original_.hard, FileLimit::kUnlimited);
  const uint64_t desired = original_.hard + 16;
  auto change = ShowAndIncreaseFileLimits(desired);
  ASSERT_TRUE(change) << change.error().Message();
  // Privileged: both limits go up; otherwise the soft limit reaches the hard.
  EXPECT_TRUE(change->after == (FileLimit{.soft = desired, .hard = desired}) ||
              change->after == (FileLimit{.soft = original_.hard, .hard = original_.hard}));
  EXPECT_EQ(GetFileLimit().value_or(FileLimit{}), change->after);
}

TEST_F(FileLimitsTest, NeverLowers) {
  auto change = ShowAndIncreaseFileLimits(1);
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->changed());
  EXPECT_EQ(GetFileLimit().value_or(FileLimit{}), original_);
}

}  // namespace
}  // namespace corvanesync::os
