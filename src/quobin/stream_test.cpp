/*
 * Feeds SliceFromReader from small in-memory readers that control how many bytes arrive per call
 * and how the stream ends. The tests check that each call takes exactly one value's bytes, that an
 * end or error surfaces according to where it occurs, and that impossible or oversized lengths are
 * refused. PieceReader also records the largest request, which shows how much buffer the code
 * under test asks to fill at once.
 */
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/nctx/reader.h"
#include "quobin/errors.h"
#include "quobin/stream.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

// Hands out its bytes `piece` at a time, then `end` (the end of the stream
// unless a test says otherwise); counts the bytes asked for.
class PieceReader final : public nctx::Reader {
 public:
  // `piece` has to be at least 1: with 0, a read would return no bytes and no error while bytes
  // are still left.
  PieceReader(std::string bytes, size_t piece, Error end = errors::EndOfStream())
      : bytes_(std::move(bytes)), piece_(piece), end_(std::move(end)) {}

  nctx::ReadResult Read(std::span<std::byte> buf) override {
    largestAsk_ = std::max(largestAsk_, buf.size());
    // The end comes in a call of its own after the last byte, and again on each later call. An
    // empty stream gives it at the first read.
    if (at_ == bytes_.size()) return {0, end_};
    const size_t n = std::min({piece_, buf.size(), bytes_.size() - at_});
    std::copy_n(reinterpret_cast<const std::byte*>(bytes_.data() + at_), n, buf.data());
    at_ += n;
    return {n, Error()};
  }

  size_t largestAsk() const { return largestAsk_; }

 private:
  std::string bytes_;
  size_t piece_;
  Error end_;
  size_t at_ = 0;
  size_t largestAsk_ = 0;
};

// A reader that answers nothing and no error.
class StuckReader final : public nctx::Reader {
 public:
  nctx::ReadResult Read(std::span<std::byte>) override { return {0, Error()}; }
};

TEST(Stream, CutsValuesOneAfterAnother) {
  // The values cover the fixed, compound, compact and prefixed length forms. In the 305-byte
  // compact array the length b1 02 is 49 + 2 * 128 = 305, and the count at the tail is read
  // backwards: ac, then 02, is 44 + 2 * 128 = 300.
  const std::string values[] = {
      Unhex("02 05 31 32 33"),
      Unhex("14 06 41 61 31 01"),
      Unhex("bf 80 00 00 00 00 00 00 00") + std::string(128, 'x'),
      Unhex("1b 00 00 00 00 00 00 f8 3f"),
      Unhex("13 b1 02") + std::string(300, '\x31') + Unhex("02 ac"),
      Unhex("c1 02 00 de ad"),
      Unhex("18"),
      Unhex("0b 0b 02 41 61 31 41 62 32 03 06"),
  };
  std::string stream;
  for (const std::string& v : values) stream += v;
  // Pieces of 1 split each multi-byte field, while 4096 exceeds the whole stream, so each request
  // is met in one read.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    PieceReader r(stream, piece);
    for (const std::string& v : values) {
      const auto got = SliceFromReader(r);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      // Comparing the whole view also catches a slice longer than its value. Taking one byte too
      // many would spoil the next value as well.
      EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>((*got)->bytes().data()), (*got)->bytes().size())),
                Hex(v));
    }
    const auto end = SliceFromReader(r);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }
}

TEST(Stream, OwnsItsBytes) {
  std::optional<Slice> kept;
  {
    // The reader and its bytes are gone when the block ends, so the string read below must come
    // from the Slice's own copy.
    PieceReader r(Unhex("43 61 62 63"), 2);
    kept = SliceFromReader(r).value();
  }
  EXPECT_EQ(kept->GetString().value(), "abc");
}

TEST(Stream, EmptyStreamGivesNoValueAndNoError) {
  PieceReader r("", 1);
  const auto got = SliceFromReader(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(Stream, EndInsideAValueIsTheEndOfStream) {
  // The cuts fall inside a fixed-size body, before and after a length byte, within a length field,
  // and after one of three string bytes.
  for (const char* hex : {"1b 00 00 00", "02", "02 05 31", "13 80", "bf 03 00", "bf 03 00 00 00 00 00 00 00 61"}) {
    SCOPED_TRACE(hex);
    PieceReader r(Unhex(hex), 1);
    const auto got = SliceFromReader(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errors::EndOfStream()));
  }
}

TEST(Stream, StreamErrorsPassThrough) {
  const Error broken = errors::New("connection reset");
  // With no bytes at all the error still comes through; only a plain end of stream before the head
  // counts as having no value.
  for (const char* hex : {"", "02 05"}) {
    PieceReader r(Unhex(hex), 1, broken);
    const auto got = SliceFromReader(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(broken));
  }
}

TEST(Stream, RefusedLengths) {
  struct Case {
    std::string name;
    std::string hex;
    std::string text;
  } cases[] = {
      {"long string of 2^64 - 1 bytes", "bf ff ff ff ff ff ff ff ff",
       "value declares 18446744073709551615 bytes, more than the limit of 1073741824"},
      {"long string whose total overflows", "bf f8 ff ff ff ff ff ff ff",
       "value declares 18446744073709551615 bytes, more than the limit of 1073741824"},
      {"array past the limit", "05 01 00 00 40 00 00 00 00",
       "value declares 1073741825 bytes, more than the limit of 1073741824"},
      {"array shorter than its header", "03 02 00", "value declares 2 bytes, fewer than the 3 of its header"},
      {"compact value without room for its count", "13 02", "value declares 2 bytes, fewer than the 3 of its header"},
      {"compact length of eleven bytes", "13 80 80 80 80 80 80 80 80 80 80 01", "value runs past the end of its bytes"},
      {"unassigned head", "d8", "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero bytes keep the stream going past the header, so the failure comes from the declared
    // length and not from running out of input. In the overflow case 2^64 - 8 plus the 9 header
    // bytes does not fit, and the total is held at 2^64 - 1.
    PieceReader r(Unhex(c.hex) + std::string(64, '\0'), 1);
    const auto got = SliceFromReader(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

// A peer that announces a large value and sends little of it costs no more
// memory than it sends: the buffer grows by what arrives.
TEST(Stream, ReadsALargeDeclaredLengthPieceByPiece) {
  // The declared 0x30000000 is 805306368 bytes, below the limit of 2^30, so the length is accepted
  // and reading starts; the stream ends after 100 of them.
  PieceReader r(Unhex("bf 00 00 00 30 00 00 00 00") + std::string(100, 'x'), 4096);
  const auto got = SliceFromReader(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::EndOfStream()));
  EXPECT_LE(r.largestAsk(), size_t{64 * 1024});
}

// A read that gives neither bytes nor an error has to be treated as a failure, or the loop waiting
// for the head byte would spin forever.
TEST(Stream, ANoProgressReadFails) {
  StuckReader r;
  const auto got = SliceFromReader(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to read 1 byte");
}

}  // namespace
}  // namespace corvanesync::quobin
