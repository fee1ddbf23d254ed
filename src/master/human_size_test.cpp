#include "master/human_size.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvanesync::syncmaster {
namespace {

TEST(HumanSize, Base1000WithOneDecimalBelowTenAndWholeNumbersAbove) {
  const struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},  // half up
      {9949, "9.9 kB"},
      {9950, "10 kB"},  // rounds into the whole-number form
      {15'449, "15 kB"},
      {15'500, "16 kB"},
      {999'949, "1000 kB"},  // stays in the unit of its own power of 1000
      {1'000'000, "1.0 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'500'000'000, "1.5 GB"},
      {123'449'999'999, "123 GB"},
      {123'456'789'012, "124 GB"},  // 123.5 after the first rounding
      {2'000'000'000'000, "2.0 TB"},
      {7'250'000'000'000'000, "7.3 PB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
      {-1'500'000'000, "-1.5 GB"},
      {std::numeric_limits<int64_t>::min(), "-9.2 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanSize(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster
