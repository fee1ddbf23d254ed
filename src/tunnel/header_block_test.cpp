#include "tunnel/header_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "tunnel/frame.h"

namespace corvanesync::tunnel {
namespace {

using namespace std::string_literals;

TEST(SpdyHeaderBlock, BlocksShareOneContextPerDirection) {
  auto compressor = HeaderCompressor::New();
  auto decompressor = HeaderDecompressor::New();
  ASSERT_TRUE(compressor && decompressor);
  const http::Header first{{"streamType", "data"}, {"requestID", "1"}, {"port", "8529"}};
  const http::Header second{{"streamType", "data"}, {"requestID", "2"}, {"port", "8529"}};
  auto a = compressor->Compress(first);
  auto b = compressor->Compress(second);
  ASSERT_TRUE(a && b);
  auto got = decompressor->Decompress(*a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Get("streamtype"), "data");
  EXPECT_EQ(got->Get("requestid"), "1");
  got = decompressor->Decompress(*b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Get("requestid"), "2");
  EXPECT_EQ(got->Get("port"), "8529");
  // The second block refers back to the first: alone it cannot be read.
  auto fresh = HeaderDecompressor::New();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Decompress(*b));
}

TEST(SpdyHeaderBlock, TheFirstBlockNeedsTheProtocolDictionary) {
  auto compressor = HeaderCompressor::New();
  ASSERT_TRUE(compressor);
  auto block = compressor->Compress({{"method", "POST"}});
  ASSERT_TRUE(block);
  // zlib's header names the dictionary by its Adler-32.
  ASSERT_GE(block->size(), 6u);
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*block)[i])); };
  EXPECT_EQ(byte(1) & 0x20, 0x20u);
  EXPECT_EQ(byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5), 0xe3c6a7c2u);
  // A plain inflate stops and asks for it.
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  std::string out(256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(block->data());
  z.avail_in = static_cast<uInt>(block->size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_NEED_DICT);
  inflateEnd(&z);
}

TEST(SpdyHeaderBlock, ValuesOfOneNameJoinAndNamesMatchAnyCase) {
  const std::string plain = EncodeHeaderBlock({{"A", "1"}, {"a", "2"}, {"b", "3"}});
  EXPECT_EQ(plain,
            "\0\0\0\x02\0\0\0\x01"
            "a\0\0\0\x03"
            "1\0"
            "2\0\0\0\x01"
            "b\0\0\0\x01"
            "3"s);
  auto decoded = DecodeHeaderBlock(plain);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Values("A"), (std::vector<std::string>{"1", "2"}));
  auto mixed = DecodeHeaderBlock(
      "\0\0\0\x01\0\0\0\x02"
      "Ab\0\0\0\x01"
      "x"s);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Get("ab"), "x");
}

TEST(SpdyHeaderBlock, MalformedBlocksAreRefused) {
  struct Case {
    const char* name;
    std::string plain;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"short count", "\0\0"s, "truncated"},
      {"missing pair", "\0\0\0\x01"s, "truncated"},
      {"value cut",
       "\0\0\0\x01\0\0\0\x01"
       "a\0\0\0\x05"
       "xy"s,
       "truncated"},
      {"empty name", "\0\0\0\x01\0\0\0\0\0\0\0\0"s, "empty name"},
      {"left over", "\0\0\0\0z"s, "1 bytes left over"},
  };
  for (const Case& c : cases) {
    auto got = DecodeHeaderBlock(c.plain);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
  }
}

TEST(SpdyHeaderBlock, ABlockInflatingBeyondTheBoundIsRefused) {
  auto compressor = HeaderCompressor::New();
  auto decompressor = HeaderDecompressor::New();
  ASSERT_TRUE(compressor && decompressor);
  auto bomb = compressor->Compress({{"x", std::string(kMaxHeaderBlockSize, 'a')}});
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 1024u);
  auto got = decompressor->Decompress(*bomb);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("inflates beyond 65536 bytes"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(IsHeaderListTooLarge(got.error())) << got.error().Message();
}

// One pair whose value joins `values` copies of `value` with NUL bytes:
// each becomes a field with a copy of the name.
std::string JoinedPair(const std::string& name, size_t values, const std::string& value = "") {
  std::string joined = value;
  for (size_t i = 1; i < values; ++i) joined.append(1, '\0').append(value);
  std::string block("\0\0\0\x01"s);
  auto put = [&](const std::string& s) {
    const auto n = static_cast<uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<char>(n >> shift));
    block.append(s);
  };
  put(name);
  put(joined);
  return block;
}

// What decoded fields hold in memory: the list's slots, and the heap copy
// of every name or value too long to be kept inside its string.
size_t HeldBytes(const http::Header& header) {
  const size_t inlineCapacity = std::string().capacity();
  size_t held = header.Fields().capacity() * sizeof(http::Header::Field);
  for (const auto& [name, value] : header.Fields()) {
    for (const std::string* s : {&name, &value}) {
      if (s->capacity() > inlineCapacity) held += s->capacity() + 1;
    }
  }
  return held;
}

// Fields are counted at what they hold once decoded, not at what the block
// takes: a block that decodes holds no more than kMaxHeaderListSize, and
// one a little larger is refused.
TEST(SpdyHeaderBlock, FieldsAreBoundedOnceDecodedNotOnlyWhenInflated) {
  struct Case {
    const char* name;
    std::string plain;
    bool refused;
  };
  const std::string longName(1000, 'n');
  const std::vector<Case> cases = {
      {"1,000 empty values of a short name", JoinedPair("x", 1000), false},
      {"1,100 empty values of a short name", JoinedPair("x", 1100), true},
      {"32,000 empty values of a short name", JoinedPair("x", 32000), true},
      {"580 values of 30 bytes", JoinedPair("x", 580, std::string(30, 'v')), false},
      {"60 copies of a name of 1,000 bytes", JoinedPair(longName, 60), false},
      {"62 copies of a name of 1,000 bytes", JoinedPair(longName, 62), true},
      {"one value of 65,000 bytes", JoinedPair("x", 1, std::string(65000, 'v')), false},
      {"one value of 65,500 bytes", JoinedPair("x", 1, std::string(65500, 'v')), true},
  };
  for (const Case& c : cases) {
    auto got = DecodeHeaderBlock(c.plain);
    if (!c.refused) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_LE(HeldBytes(*got), kMaxHeaderListSize) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name << " decoded, holding " << HeldBytes(*got) << " bytes";
    EXPECT_TRUE(IsHeaderListTooLarge(got.error())) << c.name << ": " << got.error().Message();
  }
  EXPECT_FALSE(IsHeaderListTooLarge(DecodeHeaderBlock("\0\0"s).error()));
}

// A block that inflates or decodes too large was inflated whole: the next
// block of the same context still reads.
TEST(SpdyHeaderBlock, ATooLargeListLeavesTheContextInStep) {
  http::Header many;
  for (int i = 0; i < 3000; ++i) many.Add("requestid", "");
  const std::vector<std::pair<const char*, http::Header>> cases = {
      {"many empty values", many},
      {"one value of 70,000 bytes", {{"requestid", std::string(70000, 'v')}}},
  };
  for (const auto& [name, fields] : cases) {
    auto compressor = HeaderCompressor::New();
    auto decompressor = HeaderDecompressor::New();
    ASSERT_TRUE(compressor && decompressor);
    auto bomb = compressor->Compress(fields);
    auto next = compressor->Compress({{"requestID", "2"}});
    ASSERT_TRUE(bomb && next);
    EXPECT_LT(bomb->size(), 1024u) << name;
    auto got = decompressor->Decompress(*bomb);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(IsHeaderListTooLarge(got.error())) << name << ": " << got.error().Message();
    got = decompressor->Decompress(*next);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(got->Get("requestid"), "2") << name;
  }
}

// How many blocks of `fields`, sent again and again through one context,
// the budget lets through before the connection must end: what each
// inflates to past kUncountedHeaderBlockSize counts, and the budget grows
// with every compressed byte.
size_t BlocksWithinTheBudget(const http::Header& fields) {
  auto compressor = HeaderCompressor::New();
  if (!compressor) return 0;
  const size_t counts = EncodeHeaderBlock(fields).size() - kUncountedHeaderBlockSize;
  size_t counted = 0;
  size_t received = 0;
  for (size_t blocks = 0;; ++blocks) {
    auto block = compressor->Compress(fields);
    if (!block) return 0;
    received += block->size();
    counted += counts;
    if (counted > kInflateAllowance + kInflatePerByteReceived * received) return blocks;
  }
}

// Inflating blocks is bounded by what the peer sent: blocks that inflate
// from the context's history to far more than they are, even within
// kMaxHeaderBlockSize, end the connection (a failure without the mark of a
// too-large list) once they spent the budget; each before that is read, or
// refuses only its stream.
TEST(SpdyHeaderBlock, InflatingFarBeyondWhatWasReceivedEndsOnceTheBudgetIsSpent) {
  const std::vector<std::pair<const char*, http::Header>> cases = {
      {"one block of 2 MiB", {{"x", std::string(2 << 20, 'a')}}},
      {"blocks with a value of 200,000 bytes", {{"requestid", std::string(200000, 'v')}}},
      {"blocks with a value of 65,000 bytes", {{"x", std::string(65000, 'a')}}},
  };
  for (const auto& [name, fields] : cases) {
    const size_t within = BlocksWithinTheBudget(fields);
    auto compressor = HeaderCompressor::New();
    auto decompressor = HeaderDecompressor::New();
    ASSERT_TRUE(compressor && decompressor);
    const bool readable = EncodeHeaderBlock(fields).size() <= kMaxHeaderBlockSize;
    size_t blocks = 0;
    for (; blocks <= within; ++blocks) {
      auto block = compressor->Compress(fields);
      ASSERT_TRUE(block) << name;
      ASSERT_LE(block->size(), kMaxControlFrameLength) << name;
      auto got = decompressor->Decompress(*block);
      if (got) {
        ASSERT_TRUE(readable) << name;
        continue;
      }
      if (!IsHeaderListTooLarge(got.error())) {
        EXPECT_NE(got.error().Message().find("inflate past their budget"), std::string::npos)
            << name << ": " << got.error().Message();
        break;
      }
      ASSERT_FALSE(readable) << name << ": " << got.error().Message();
    }
    EXPECT_EQ(blocks, within) << name;
  }
  // 109 bytes that inflate to 65,013 once the context holds them: a few
  // dozen such blocks end the connection, not 20,000.
  EXPECT_LT(BlocksWithinTheBudget({{"x", std::string(65000, 'a')}}), 20u);
}

// Compressible text in the shape of random identifiers, `n` bytes.
std::string FreshValue(uint64_t& seed, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = kHex[seed >> 60];
  }
  return out;
}

// What peers ordinarily send never spends the budget, however long the
// connection: a stream's few fields, which the shared context shrinks to a
// few bytes; 1,000 bytes of fields that repeat from block to block, which
// it shrinks to a fortieth; large fields that do not repeat. After
// thousands of blocks the peer may still send as many blocks past the
// bound as on a fresh connection.
TEST(SpdyHeaderBlock, OrdinaryBlocksNeverSpendTheBudget) {
  uint64_t seed = 1;
  http::Header repeated{{"streamType", "data"}, {"port", "8529"}};
  for (int i = 0; i < 4; ++i) repeated.Add("x-forwarded-" + std::to_string(i), FreshValue(seed, 210));
  struct Case {
    const char* name;
    int blocks;
    std::function<http::Header(const std::string& id)> fields;
  };
  const std::vector<Case> cases = {
      {"a stream's fields", 5000,
       [](const std::string& id) -> http::Header {
         return {{"streamType", "data"}, {"requestID", id}, {"port", "8529"}};
       }},
      {"1,000 bytes of fields repeated", 5000,
       [&](const std::string& id) {
         http::Header fields = repeated;
         fields.Add("requestID", id);
         return fields;
       }},
      {"30,000 bytes of fresh fields", 100,
       [&](const std::string& id) -> http::Header {
         return {{"streamType", "data"}, {"requestID", id}, {"x-trace", FreshValue(seed, 30000)}};
       }},
  };
  const http::Header past{{"requestid", std::string(200000, 'v')}};
  const size_t within = BlocksWithinTheBudget(past);
  ASSERT_GT(within, 0u);
  for (const Case& c : cases) {
    auto compressor = HeaderCompressor::New();
    auto decompressor = HeaderDecompressor::New();
    ASSERT_TRUE(compressor && decompressor);
    for (int i = 0; i < c.blocks; ++i) {
      const std::string id = std::to_string(i + 1);
      auto block = compressor->Compress(c.fields(id));
      ASSERT_TRUE(block) << c.name;
      auto got = decompressor->Decompress(*block);
      ASSERT_TRUE(got) << c.name << ", block " << i << ": " << got.error().Message();
      ASSERT_EQ(got->Get("requestid"), id) << c.name;
    }
    for (size_t i = 0; i < within; ++i) {
      auto block = compressor->Compress(past);
      ASSERT_TRUE(block) << c.name;
      auto got = decompressor->Decompress(*block);
      ASSERT_FALSE(got) << c.name;
      ASSERT_TRUE(IsHeaderListTooLarge(got.error())) << c.name << ", block " << i << ": " << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvanesync::tunnel
