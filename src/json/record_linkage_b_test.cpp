// See record_linkage_a_test.cpp: the same record and member names as there,
// laid out differently.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "json/codec.h"
#include "json/record.h"

namespace corvanesync::json {
namespace {

struct Inner {
  std::array<char, 48> pad{};
  int64_t count = 0;
};
CS_RECORD(Inner, CS_FIELD(count, "count"))

struct Probe {
  std::array<char, 64> pad{};
  // The pads place value at offset 64 and inner.count at 72 + 48 = 120; in the other file they are
  // at 0 and 8.
  int64_t value = 0;
  Inner inner;
};
CS_RECORD(Probe, CS_FIELD(value, "value"), CS_EMBED(inner))

TEST(RecordLinkageB, SameNamedRecordInOtherFileKeepsOwnLayout) {
  Probe p;
  ASSERT_TRUE(Unmarshal(R"({"value":7,"count":9})", p));
  EXPECT_EQ(p.value, 7);
  EXPECT_EQ(p.inner.count, 9);
  // Accessors shared with the other file would write 7 and 9 at offsets 0 and 8, inside pad, which
  // must stay zero.
  EXPECT_EQ(p.pad, (std::array<char, 64>{}));
  EXPECT_EQ(p.inner.pad, (std::array<char, 48>{}));
  EXPECT_EQ(Marshal(p).value(), R"({"value":7,"count":9})");
}

}  // namespace
}  // namespace corvanesync::json
