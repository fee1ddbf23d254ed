/*
 * Checks how the engine version is extracted, first on fixed texts and then on the values compiled
 * into this binary. The second test therefore depends on the build: it needs a real version and a
 * commit hash, and the fallback "dev" fails it.
 */
#include "base/version/version.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace corvanesync::version {
namespace {

TEST(Version, ExtractSyncVersionTakesTheEngineVersionFromTheBuildMetadata) {
  struct Case {
    std::string_view version;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""}, {"dev", "dev"}, {"1.1.0", "1.1.0"}, {"1.1.0+build7", "1.1.0+build7"}, {"1.1.0+sync2.19.4", "2.19.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSyncVersionOf(c.version), c.want) << c.version;
}

TEST(Version, IsASemanticVersionCarryingTheSyncEngineVersionAndTheCommit) {
  // Three dotted numbers without leading zeros: "2.19.4" matches, "2.019.4" does not.
  const std::string semver = R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))";
  const std::string version(Version());
  EXPECT_TRUE(std::regex_match(version, std::regex(semver + R"(\+sync)" + semver))) << version;
  EXPECT_TRUE(std::regex_match(ExtractSyncVersion(), std::regex(semver))) << ExtractSyncVersion();
  // Ties the extracted text back to the full version, so that a well-formed but different number
  // would fail.
  EXPECT_TRUE(version.ends_with("+sync" + ExtractSyncVersion())) << version;
  // The tree is built from a git checkout: the short hash of its commit.
  EXPECT_TRUE(std::regex_match(std::string(Build()), std::regex("[0-9a-f]{7,40}"))) << Build();
}

}  // namespace
}  // namespace corvanesync::version
