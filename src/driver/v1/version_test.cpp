/*
 * Pins how a version text splits into parts and how two versions are ordered.
 */
#include "driver/v1/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanesync::driver {
namespace {

TEST(Version, PartsAndOrderOfTheVersionOneClient) {
  const Version v("3.11.4-1");
  EXPECT_EQ(v.Major(), 3);
  EXPECT_EQ(v.Minor(), 11);
  EXPECT_EQ(v.Sub(), "4-1");
  EXPECT_FALSE(v.SubInt().second);
  EXPECT_EQ(Version("3.11").Sub(), "");
  // Numeric parts compare as numbers: as text, "10" would sort before "9".
  EXPECT_EQ(Version("3.11.10").CompareTo("3.11.9"), 1);
  EXPECT_EQ(Version("3.11.4-a").CompareTo("3.11.4-b"), -1);
  EXPECT_EQ(Version("3.11.4-a").CompareTo("3.11.4-a"), 0);
}

}  // namespace
}  // namespace corvanesync::driver
