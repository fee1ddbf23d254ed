// Truncated and corrupt values: the reader reports an error and never
// reads outside the bytes it was given. Each case runs on a heap copy of
// exactly its bytes, so that the sanitizer build sees any read past them.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/slice.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

// Members visited per array or object: enough for every case here.
constexpr ValueLength kCorruptWalkLimit = 512;

Status WalkAll(const Slice& s);

// The error of `r`, its value dropped.
template <class T>
Status Checked(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

Status WalkMembers(const Slice& s) {
  const ValueLength n = std::min(CS_TRY(s.Length(), WithStack), kCorruptWalkLimit);
  for (ValueLength i = 0; i < n; ++i) {
    if (s.IsArray()) {
      CS_CHECK(WalkAll(CS_TRY(s.At(i), WithStack)), WithStack);
      continue;
    }
    CS_CHECK(WalkAll(CS_TRY(s.KeyAt(i, false), WithStack)), WithStack);
    const Slice key = CS_TRY(s.KeyAt(i), WithStack);
    CS_CHECK(WalkAll(CS_TRY(s.ValueAt(i), WithStack)), WithStack);
    CS_CHECK(s.Get(CS_TRY(key.GetStringUTF8(), WithStack)), WithStack);
  }
  if (s.IsObject()) {
    for (bool storageOrder : {false, true}) {
      auto it = CS_TRY(NewObjectIterator(s, storageOrder), WithStack);
      for (ValueLength i = 0; i < kCorruptWalkLimit && it.IsValid(); ++i) {
        CS_CHECK(it.Key(), WithStack);
        CS_CHECK(it.Value(), WithStack);
        CS_CHECK(it.Next(), WithStack);
      }
    }
  }
  return Ok();
}

// Asks every question the reader answers of s and of everything inside it;
// the first error ends the walk.
Status WalkAll(const Slice& s) {
  CS_CHECK(s.ByteSize(), WithStack);
  CS_CHECK(s.Next(), WithStack);
  switch (s.Type()) {
    case ValueType::Array:
    case ValueType::Object:
      CS_CHECK(WalkMembers(s), WithStack);
      return Checked(ReadJSON(s));
    case ValueType::Int:
    case ValueType::UInt:
    case ValueType::SmallInt:
      return Checked(s.GetSmallInt());
    case ValueType::Double:
      return Checked(s.GetDouble());
    case ValueType::UTCDate:
      return Checked(s.GetUTCDate());
    case ValueType::String:
      return Checked(s.GetString());
    case ValueType::Binary:
      return Checked(s.GetBinary());
    default:
      return Ok();
  }
}

// The values whose bytes the format's documentation spells out, and a few
// of each other form.
const char* const kWellFormed[] = {
    "02 05 31 32 33",
    "06 09 02 31 42 61 62 03 04",
    "14 06 41 61 31 01",
    "0b 0b 02 41 61 31 41 62 32 03 06",
    "0b 0b 02 41 62 31 41 61 32 06 03",
    "02 05 02 03 31",
    "01",
    "0a",
    "20 f9",
    "28 c8",
    "21 c8 00",
    "21 7f ff",
    "1b 00 00 00 00 00 00 f8 3f",
    "1c e8 03 00 00 00 00 00 00",
    "c1 02 00 de ad",
    "bf 03 00 00 00 00 00 00 00 61 62 63",
    "13 0b 31 01 14 06 41 6b 32 01 03",
    "0b 0f 03 31 41 6b 32 41 72 41 61 30 03 06 09",
    "03 05 00 31 32",
    "0c 0e 00 01 00 00 00 00 00 41 61 31 09 00",
    "09 25 00 00 00 00 00 00 00 31 42 61 62 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00",
    "0b 1a 04 41 61 31 41 62 32 41 63 02 03 33 41 64 14 06 41 65 33 01 03 06 09 0e",
};

TEST(Corrupt, TruncatedAtEveryByte) {
  for (const char* hex : kWellFormed) {
    SCOPED_TRACE(hex);
    const std::string whole = Unhex(hex);
    const Status whole_walk = WalkAll(Slice(whole));
    ASSERT_TRUE(whole_walk) << whole_walk.error().Message();
    for (size_t cut = 1; cut < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + cut);
      const Slice s{std::span<const uint8_t>(prefix)};
      const auto size = s.ByteSize();
      ASSERT_FALSE(size);
      EXPECT_TRUE(IsValueOutOfBounds(size.error())) << size.error().Message();
      const Status walked = WalkAll(s);
      EXPECT_TRUE(!walked && IsValueOutOfBounds(walked.error()));
    }
  }
}

TEST(Corrupt, LengthsAndOffsetsPastTheEnd) {
  struct Case {
    std::string name;
    std::string hex;
  } cases[] = {
      {"long string of 2^64 - 1 bytes", "bf ff ff ff ff ff ff ff ff 61"},
      {"binary of 2^64 - 1 bytes", "c7 ff ff ff ff ff ff ff ff 61"},
      {"custom of 2^64 - 1 bytes", "ff ff ff ff ff ff ff ff ff 61"},
      {"array longer than its bytes", "02 ff 31"},
      {"array shorter than its header", "02 01"},
      {"8-byte byte length shorter than its header", "05 02 00 00 00 00 00 00 00"},
      {"index entry past the table", "06 09 02 31 42 61 62 03 f0"},
      {"index entry into the header", "06 09 02 31 42 61 62 01 04"},
      {"count larger than the table", "06 09 ff 31 42 61 62 03 04"},
      {"8-byte count larger than the value",
       "09 25 00 00 00 00 00 00 00 31 42 61 62 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 ff ff ff ff ff ff ff "
       "ff"},
      {"8-byte table with no room for its count", "09 0b 00 00 00 00 00 00 00 31 32"},
      {"only padding after the header", "03 05 00 00 00"},
      {"member longer than the array", "02 04 45 62"},
      {"member longer than the indexed array", "06 07 02 31 45 03 04"},
      {"compact count above its members", "13 05 31 32 7f"},
      {"compact count taking every member byte", "13 04 31 ff"},
      {"compact length of eleven bytes", "13 80 80 80 80 80 80 80 80 80 80 01"},
      {"compact byte length without count", "13 02"},
      {"compact object key without value", "14 05 41 61 01"},
      {"compact member past the count", "13 05 31 45 02"},
      {"object key without value", "0b 06 01 41 61 03"},
      {"nested value past its parent", "02 04 02 05 31 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Unhex(c.hex);
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    const Status walked = WalkAll(Slice(std::span<const uint8_t>(exact)));
    ASSERT_FALSE(walked);
    EXPECT_TRUE(IsValueOutOfBounds(walked.error())) << walked.error().Message();
  }
}

// Every byte of every example replaced by values that mean something
// else: whatever the walk answers, it stays inside the bytes. Any answer
// is right, so nothing is asserted: the fault is a read past the end of
// the exact-sized copy, which only AddressSanitizer (`make test`'s build)
// reports; without it this passes either way.
TEST(Corrupt, AnyByteChangedStaysInBounds) {
  for (const char* hex : kWellFormed) {
    SCOPED_TRACE(hex);
    const std::string whole = Unhex(hex);
    for (size_t at = 0; at < whole.size(); ++at) {
      const auto original = static_cast<uint8_t>(whole[at]);
      const std::array<uint8_t, 11> replacements = {0x00,
                                                    0x01,
                                                    0x02,
                                                    0x13,
                                                    0x14,
                                                    0x7f,
                                                    0x80,
                                                    0xbf,
                                                    0xff,
                                                    static_cast<uint8_t>(original ^ 0x01),
                                                    static_cast<uint8_t>(original + 1)};
      for (uint8_t b : replacements) {
        std::vector<uint8_t> changed(whole.begin(), whole.end());
        changed[at] = b;
        (void)WalkAll(Slice(std::span<const uint8_t>(changed)));  // any answer but a crash
      }
    }
  }
}

}  // namespace
}  // namespace corvanesync::quobin
