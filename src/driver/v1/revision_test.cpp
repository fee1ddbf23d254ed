// The revision text in JSON and in the binary format.
#include "driver/v1/revision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "json/errors.h"
#include "quobin/decoder.h"
#include "quobin/encoder.h"

namespace corvanesync::driver {
namespace {

TEST(RevisionCodec, TextOfNumbersAndBack) {
  struct Case {
    uint64_t value;
    std::string text;
  } const cases[] = {
      {0, ""},
      {1, "_"},
      {63, "9"},
      {64, "_-"},
      {65, "__"},
      {4096, "_--"},
      {std::numeric_limits<uint64_t>::max(), "N9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RevisionText(RevisionUInt64{c.value}), c.text);
    EXPECT_EQ(ParseRevisionText(c.text).value, c.value);
    EXPECT_EQ(json::Marshal(RevisionUInt64{c.value}).value(), "\"" + c.text + "\"");
  }
}

TEST(RevisionCodec, ReadingNeverRefusesATextAndWraps) {
  struct Case {
    std::string text;
    uint64_t value;
  } const cases[] = {
      {"-_", 1},
      // Outside the alphabet counts as "-".
      {"*", 0},
      {"_*", 64},
      // Past eleven digits the top bits are shifted out, modulo 2^64.
      {"N9999999999-", std::numeric_limits<uint64_t>::max() - 63},
      {"_-----------", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRevisionText(c.text).value, c.value);
  }
}

TEST(RevisionCodec, JsonReadsOnlyAString) {
  struct Case {
    std::string token;
    uint64_t value;
  } const ok[] = {
      {R"("_-")", 64},
      {R"("-_")", 1},
      {R"("")", 0},
      // Escapes are the JSON reader's: "\u005f" is "_".
      {R"("\u005f-")", 64},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.token);
    RevisionUInt64 rev{99};
    ASSERT_TRUE(json::Unmarshal(c.token, rev));
    EXPECT_EQ(rev.value, c.value);
  }
  // Stripping a token's first and last byte would read null as "ul" and
  // 123 as "2"; none of these is a revision.
  for (const std::string token : {"null", "123", "true", "[\"_\"]", "{\"a\":1}"}) {
    SCOPED_TRACE(token);
    RevisionUInt64 rev{99};
    auto st = json::Unmarshal(token, rev);
    ASSERT_FALSE(st);
    EXPECT_NE(errors::As<json::UnmarshalTypeError>(st.error()), nullptr) << st.error().Message();
  }
}

TEST(RevisionCodec, BinaryFormIsAStringReadWhole) {
  auto zero = quobin::Marshal(RevisionUInt64{0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->GetString().value(), "");
  auto big = quobin::Marshal(RevisionUInt64{64});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->GetString().value(), "_-");

  // The whole string is the text: no quote bytes to skip.
  RevisionUInt64 rev;
  ASSERT_TRUE(quobin::Unmarshal(*big, &rev));
  EXPECT_EQ(rev.value, 64u);

  auto number = quobin::Marshal(int64_t{64});
  ASSERT_TRUE(number);
  auto st = quobin::Unmarshal(*number, &rev);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Expecting type String"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace corvanesync::driver
