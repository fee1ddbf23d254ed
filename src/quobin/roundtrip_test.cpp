// The property record -> binary -> JSON -> binary -> record over many
// generated records. What the trip through JSON cannot keep is part of the
// expectation, not left out of the generator: byte vectors become Binary,
// which dumps as null and leaves the field empty; -0.0 dumps as -0 and reads
// back as the integer 0; each byte that starts no valid UTF-8 sequence
// reads back as U+FFFD. Left out: NaN and infinities (no JSON form) and a
// multi-byte sequence cut off by the end of a string (the dumper refuses it).
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quobin/decoder.h"
#include "quobin/dumper.h"
#include "quobin/encoder.h"
#include "quobin/parser.h"

namespace corvanesync::quobin {
namespace roundtriptest {

struct Leaf {
  std::string name;
  double weight = 0;
  bool operator==(const Leaf&) const = default;
};
CS_RECORD(Leaf, CS_FIELD(name, "name"), CS_FIELD(weight, "weight"))

struct Sample {
  int64_t big = 0;
  uint64_t huge = 0;
  int32_t small = 0;
  double real = 0;
  bool flag = false;
  std::string text;
  std::vector<std::string> words;
  std::map<std::string, int64_t> counts;
  std::optional<int64_t> maybe;
  std::vector<Leaf> leaves;
  std::vector<uint8_t> blob;
  bool operator==(const Sample&) const = default;
};
CS_RECORD(Sample, CS_FIELD(big, "big"), CS_FIELD(huge, "huge"), CS_FIELD(small, "small"), CS_FIELD(real, "real"),
          CS_FIELD(flag, "flag"), CS_FIELD(text, "text"), CS_FIELD(words, "words"), CS_FIELD(counts, "counts"),
          CS_FIELD(maybe, "maybe"), CS_FIELD(leaves, "leaves"), CS_FIELD(blob, "blob"))

// A piece of a generated string and what the trip makes of it.
struct StringPiece {
  std::string_view sent;
  std::string_view back;
};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr StringPiece kPieces[] = {
    {"a", "a"},
    {"Z9", "Z9"},
    {" ", " "},
    {"\"", "\""},
    {"\\", "\\"},
    {"/", "/"},
    {"\x01", "\x01"},
    {"\n", "\n"},
    {"\xC3\xA9", "\xC3\xA9"},                  // é
    {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // €
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // an emoji, past U+FFFF
    {"\xFF", kReplacement},                    // never a lead byte
    {"\x80", kReplacement},                    // a lone continuation byte
    {"\xC3\"", "\xEF\xBF\xBD\""},              // a lead byte before a quote
};

// Draws from the engine's raw output only, so that every standard library
// generates the same cases.
class Generator {
 public:
  explicit Generator(uint64_t seed) : engine_(seed) {}

  uint64_t Bits() { return engine_(); }
  uint64_t Below(uint64_t n) { return Bits() % n; }
  bool Coin() { return (Bits() & 1) != 0; }

  int64_t Integer() {
    switch (Below(4)) {
      case 0:
        return static_cast<int64_t>(Below(20)) - 10;  // the small integers and around
      case 1:
        return Coin() ? INT64_MIN : INT64_MAX;
      default:
        return static_cast<int64_t>(Bits());
    }
  }

  // A finite double and the one the trip gives back.
  std::pair<double, double> Real() {
    switch (Below(5)) {
      case 0:
        return {-0.0, 0.0};
      case 1: {
        const double d = static_cast<double>(static_cast<int64_t>(Below(2000000)) - 1000000);
        return {d, d};
      }
      case 2: {
        const double d = static_cast<double>(Below(1000)) / 8;  // exact fractions
        return {d, d};
      }
      default:
        for (;;) {
          const double d = std::bit_cast<double>(Bits());
          if (std::isfinite(d)) return {d, d == 0 ? 0.0 : d};
        }
    }
  }

  // A string and the one the trip gives back; `valid` keeps to valid UTF-8.
  std::pair<std::string, std::string> Text(bool valid) {
    std::string sent, back;
    const uint64_t n = Below(8);
    const uint64_t choices = valid ? std::size(kPieces) - 3 : std::size(kPieces);
    for (uint64_t i = 0; i < n; ++i) {
      const StringPiece& p = kPieces[Below(choices)];
      sent += p.sent;
      back += p.back;
    }
    return {sent, back};
  }

  // A record and the one the trip gives back.
  std::pair<Sample, Sample> Record() {
    Sample sent, back;
    sent.big = back.big = Integer();
    sent.huge = back.huge = Coin() ? Bits() : Below(10);
    sent.small = back.small = static_cast<int32_t>(Integer());
    std::tie(sent.real, back.real) = Real();
    sent.flag = back.flag = Coin();
    std::tie(sent.text, back.text) = Text(false);
    for (uint64_t i = Below(4); i > 0; --i) {
      auto [s, b] = Text(false);
      sent.words.push_back(std::move(s));
      back.words.push_back(std::move(b));
    }
    for (uint64_t i = Below(4); i > 0; --i) {
      // Keys stay valid: two keys replaced into one would be one member.
      const std::string key = Text(true).first;
      const int64_t v = Integer();
      sent.counts[key] = v;
      back.counts[key] = v;
    }
    if (Coin()) sent.maybe = back.maybe = Integer();
    for (uint64_t i = Below(3); i > 0; --i) {
      Leaf s, b;
      std::tie(s.name, b.name) = Text(false);
      std::tie(s.weight, b.weight) = Real();
      sent.leaves.push_back(std::move(s));
      back.leaves.push_back(std::move(b));
    }
    for (uint64_t i = Below(6); i > 0; --i) sent.blob.push_back(static_cast<uint8_t>(Bits()));
    return {sent, back};  // back.blob stays empty
  }

 private:
  std::mt19937_64 engine_;
};

bool SameSigns(const Sample& a, const Sample& b) {
  if (std::signbit(a.real) != std::signbit(b.real)) return false;
  for (size_t i = 0; i < a.leaves.size() && i < b.leaves.size(); ++i) {
    if (std::signbit(a.leaves[i].weight) != std::signbit(b.leaves[i].weight)) return false;
  }
  return true;
}

TEST(QuobinRoundTrip, RecordThroughBinaryAndJSONComesBackWithTheDefinedLosses) {
  Generator gen(0x5eed5a17);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    auto [sent, want] = gen.Record();
    auto first = Marshal(sent);
    ASSERT_TRUE(first) << first.error().Message();
    auto text = first->JSONString();
    ASSERT_TRUE(text) << text.error().Message();
    auto second = ParseJSONFromUTF8(*text);
    ASSERT_TRUE(second) << second.error().Message() << " in " << *text;
    // Once the losses are taken, the JSON form is a fixed point.
    auto again = second->JSONString();
    ASSERT_TRUE(again) << again.error().Message();
    auto third = ParseJSONFromUTF8(*again);
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_EQ(third->JSONString().value(), *again);
    Sample got;
    auto decoded = Unmarshal(*second, &got);
    ASSERT_TRUE(decoded) << decoded.error().Message() << " in " << *text;
    EXPECT_TRUE(got == want && SameSigns(got, want)) << *text;
  }
}

}  // namespace roundtriptest
}  // namespace corvanesync::quobin
