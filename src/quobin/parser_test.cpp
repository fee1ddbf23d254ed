/*
 * Checks the JSON parser by the exact bytes it builds and by the kind, message and offset of its
 * errors. Successful cases run text through the parser and compare a hex form, a getter's result
 * or the dumped JSON. Failing ones separate a document left open, which is a builder error, from
 * bad or cut-off text, which is a ParseError. A reader that fails halfway covers the streaming
 * entry point.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/nctx/reader.h"
#include "quobin/dumper.h"
#include "quobin/errors.h"
#include "quobin/parser.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace {

std::string ParsedHex(std::string_view text, ParserOptions options = {}) {
  const auto s = ParseJSONFromUTF8(text, options);
  if (!s) return "error: " + s.error().Message();
  return Hex(std::string_view(reinterpret_cast<const char*>(s->bytes().data()), s->bytes().size()));
}

// The rows sit at the edges where addNumber changes type: -6 fits the one-byte form and -7 needs a
// payload byte, 2^64 - 1 is still a UInt and 2^64 becomes a Double. -0 fails as unsigned but reads
// as the signed integer 0, so its sign is lost.
TEST(Parser, Numbers) {
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"-0", "30"},
      {"7", "37"},
      {"10", "28 0a"},
      {"-6", "3a"},
      {"-7", "20 f9"},
      {"1.0", "1b 00 00 00 00 00 00 f0 3f"},
      {"1e2", "1b 00 00 00 00 00 00 59 40"},
      {"18446744073709551615", "2f ff ff ff ff ff ff ff ff"},
      {"18446744073709551616", "1b 00 00 00 00 00 00 f0 43"},
      {"-9223372036854775808", "27 00 00 00 00 00 00 00 80"},
      {"-9223372036854775809", "1b 00 00 00 00 00 00 e0 c3"},
      {"1e400", "error: number 1e400 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsedHex(c.text), c.hex);
  }
  const auto huge = ParseJSONFromUTF8("[1e400]");
  ASSERT_FALSE(huge);
  ASSERT_NE(AsRecord<ParseError>(huge.error()), nullptr);
  EXPECT_EQ(AsRecord<ParseError>(huge.error())->Offset, 0);
}

TEST(Parser, Values) {
  // The outer object's last two bytes, 06 03, list its members by key: a at offset 6, then b at
  // offset 3.
  EXPECT_EQ(ParsedHex(R"({"b":1,"a":[true,false,null,"x"]})"),
            "0b 16 02 41 62 31 41 61 06 0c 04 1a 19 18 41 78 03 04 05 06 06 03");
  // The compact form has head, byte length, members and the count last: 13 05 31 32 02 is 5 bytes
  // holding 2 members, with no index table.
  EXPECT_EQ(ParsedHex("[1,2]", {.BuildUnindexedArrays = true}), "13 05 31 32 02");
  EXPECT_EQ(ParsedHex(R"({"a":1,"b":2})", {.BuildUnindexedObjects = true}), "14 09 41 61 31 41 62 32 02");
  // Both members of a repeated key are kept.
  EXPECT_EQ(ParseJSONFromUTF8(R"({"a":1,"a":2})")->Length().value(), 2u);
  // Two top-level values follow one another.
  EXPECT_EQ(ParsedHex("1 2"), "31 32");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(ParseJSONFromUTF8("\"a\xff\"")->GetString().value(), "a\xef\xbf\xbd");
}

TEST(Parser, EmptyAndUnfinishedText) {
  const auto empty = ParseJSONFromUTF8("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNone());
  EXPECT_TRUE(ParseJSONFromUTF8("  ")->IsNone());
  // Each of these ends between tokens, the number in "[1" being whole at the end of the text, so
  // Parse returns Ok and OwnedResult then finds the builder still open.
  for (const char* text : {"[1,2", "[1", "{\"a\":1", "[[]", "[{}  "}) {
    SCOPED_TRACE(text);
    const auto open = ParseJSONFromUTF8(text);
    ASSERT_FALSE(open);
    EXPECT_TRUE(IsBuilderNotClosed(open.error()));
  }
  // A comma or colon promises a value: text that ends right after one is
  // cut short, as is text that ends inside a token.
  for (const char* text : {"[1,", "{\"a\":", "[\"ab", "[tr"}) {
    SCOPED_TRACE(text);
    const auto cut = ParseJSONFromUTF8(text);
    ASSERT_FALSE(cut);
    ASSERT_NE(AsRecord<ParseError>(cut.error()), nullptr);
    EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input");
  }
}

TEST(Parser, SyntaxErrorsCarryTheirOffset) {
  struct Case {
    std::string text;
    int64_t offset;
  } cases[] = {{"[1,]", 3}, {"{\"a\" 1}", 5}, {"[1 2]", 3}, {"nul", 3}, {"]", 0}, {"[\"ab", 4}};
  // Offsets count from 0 and point at the offending byte; for text cut short they equal its
  // length, 3 for nul.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseJSONFromUTF8(c.text);
    ASSERT_FALSE(parsed);
    const ParseError* err = AsRecord<ParseError>(parsed.error());
    ASSERT_NE(err, nullptr) << parsed.error().Message();
    EXPECT_EQ(err->Offset, c.offset) << err->Message;
  }
}

TEST(Parser, NestingIsBounded) {
  EXPECT_TRUE(ParseJSONFromUTF8(std::string(1000, '[') + std::string(1000, ']')));
  const auto deep = ParseJSONFromUTF8(std::string(1001, '[') + std::string(1001, ']'));
  ASSERT_FALSE(deep);
  ASSERT_NE(AsRecord<ParseError>(deep.error()), nullptr);
  EXPECT_EQ(AsRecord<ParseError>(deep.error())->Message, "exceeded max depth of 1000");
}

// Hands out its text a few bytes at a time, then fails.
class BrokenReader final : public nctx::Reader {
 public:
  explicit BrokenReader(std::string text) : text_(std::move(text)) {}
  nctx::ReadResult Read(std::span<std::byte> buf) override {
    if (at_ == text_.size()) return {0, errors::New("connection reset")};
    // Three bytes at a time split the key list across two reads, so a token has to survive a
    // refill.
    const size_t n = std::min({size_t{3}, buf.size(), text_.size() - at_});
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return {n, Error()};
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(Parser, FromAReader) {
  const std::string text = R"({"list":[1,2,3],"name":"quobin"})";
  const auto reader = nctx::NewStringReader(text);
  const auto parsed = ParseJSON(*reader);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->JSONString().value(), text);

  BrokenReader broken(R"({"list":[1,)");
  const auto failed = ParseJSON(broken);
  ASSERT_FALSE(failed);
  ASSERT_NE(AsRecord<ParseError>(failed.error()), nullptr);
  EXPECT_EQ(AsRecord<ParseError>(failed.error())->Message, "connection reset");
  EXPECT_EQ(AsRecord<ParseError>(failed.error())->Offset, 0);
}

TEST(Parser, DumpReadsBackTheParsedText) {
  for (const char* text : {R"({"a":[1,-2,3.5,1e+100,"\u0001\"\\"],"b":{"c":null,"d":true}})", "[]", "{}",
                           R"(["é",18446744073709551615,-9223372036854775808])"}) {
    SCOPED_TRACE(text);
    const auto parsed = ParseJSONFromUTF8(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // The expected text comes from a second JSON library, so a mistake shared by this parser and
    // dumper still shows.
    EXPECT_EQ(parsed->JSONString().value(), nlohmann::json::parse(text).dump());
  }
}

}  // namespace
}  // namespace corvanesync::quobin
