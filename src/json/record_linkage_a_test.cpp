// Together with record_linkage_b_test.cpp: both files describe a record
// named Probe in an anonymous namespace, with members of the same names at
// different offsets. Linked into one program, each file's codec must still
// reach its own members.
#include <gtest/gtest.h>

#include <cstdint>

#include "json/codec.h"
#include "json/record.h"

namespace corvanesync::json {
namespace {

struct Inner {
  int64_t count = 0;
};
CS_RECORD(Inner, CS_FIELD(count, "count"))

struct Probe {
  int64_t value = 0;
  Inner inner;
};
CS_RECORD(Probe, CS_FIELD(value, "value"), CS_EMBED(inner))

TEST(RecordLinkageA, SameNamedRecordInOtherFileKeepsOwnLayout) {
  Probe p;
  ASSERT_TRUE(Unmarshal(R"({"value":7,"count":9})", p));
  EXPECT_EQ(p.value, 7);
  EXPECT_EQ(p.inner.count, 9);
  EXPECT_EQ(Marshal(p).value(), R"({"value":7,"count":9})");
}

}  // namespace
}  // namespace corvanesync::json
