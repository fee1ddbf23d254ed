#include "base/version/version.h"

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

}  // namespace
}  // namespace corvanesync::version
