/*
 * Checks that RawMessage carries a piece of JSON as text through Marshal and Unmarshal. The small
 * records give it places to stand: a plain field, an omittable field and a list element. The tests
 * pass those records through the codec and compare View() with the expected bytes, or its data
 * pointer where sharing is at stake. Nesting limits, empty values, malformed text and invalid
 * UTF-8 are covered as well.
 */
#include "json/raw_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "json/errors.h"

namespace corvanesync::json {
namespace {

struct Envelope {
  int64_t offset = 0;
  RawMessage message;
};
CS_RECORD(Envelope, CS_FIELD(offset, "offset"), CS_FIELD(message, "message"))

struct MessageData {
  std::vector<RawMessage> documents;
};
CS_RECORD(MessageData, CS_FIELD(documents, "documents"))

struct Message {
  MessageData data;
};
CS_RECORD(Message, CS_FIELD(data, "data"))

struct Optional {
  RawMessage message;
};
CS_RECORD(Optional, CS_FIELD(message, "message", omitempty))

TEST(RawMessage, TravelsVerbatimBothWays) {
  // The space after the comma and the order of b before a would be lost if the value were parsed
  // into nlohmann's default sorted object and written anew.
  Envelope e{.offset = 7, .message = RawMessage(std::string(R"({"b":[1, 2],"a":"x"})"))};
  const std::string text = Marshal(e).value();
  EXPECT_EQ(text, R"({"offset":7,"message":{"b":[1, 2],"a":"x"}})");
  Envelope back;
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(back.message.View(), R"({"b":[1, 2],"a":"x"})");
  EXPECT_EQ(Marshal(back).value(), text) << "what was read is written as it came";
}

// A document carried inside a wrapping (here inside a message inside two
// lists) is only scanned there, however deep; read on its own it may be as
// deep as the limit, and one level more is refused.
TEST(RawMessage, ItsNestingIsBoundedWhenItIsReadFromItsOwnStart) {
  struct Case {
    int depth;
    bool readable;
  };
  for (const Case c : {Case{kMaxNestingDepth, true}, Case{kMaxNestingDepth + 1, false}}) {
    SCOPED_TRACE(c.depth);
    // The innermost {} is one level itself, so depth - 1 brackets around it give exactly c.depth
    // levels: depth 3 yields [[{}]].
    const std::string doc = std::string(c.depth - 1, '[') + "{}" + std::string(c.depth - 1, ']');
    const std::string message = R"({"data":{"documents":[)" + doc + "]}}";
    const std::string wrapped = R"([[{"offset":1,"message":)" + message + "}]]";
    std::vector<std::vector<Envelope>> back;
    ASSERT_TRUE(Unmarshal(wrapped, back));
    EXPECT_EQ(back.at(0).at(0).message.View(), message);
    Message read;
    ASSERT_TRUE(Unmarshal(back[0][0].message, read));
    ASSERT_EQ(read.data.documents.size(), 1u);
    EXPECT_EQ(read.data.documents[0].View(), doc);
    nlohmann::json alone;
    EXPECT_EQ(static_cast<bool>(Unmarshal(read.data.documents[0], alone)), c.readable);
    // Read level by level into one value, the wrapping counts.
    nlohmann::json whole;
    // The two lists, the envelope, message, data and documents add six levels, so even the
    // document of exactly kMaxNestingDepth goes over the limit here.
    EXPECT_FALSE(Unmarshal(wrapped, whole));
  }
}

TEST(RawMessage, CopiesShareTheBytes) {
  RawMessage a(std::string(1000, ' ') + "1");
  RawMessage b = a;
  // Both objects are alive here, so equal addresses mean one shared buffer.
  EXPECT_EQ(a.View().data(), b.View().data());
}

TEST(RawMessage, ReadFromASharedDocumentItViewsTheDocumentsBytesAndKeepsThemAlive) {
  auto doc = std::make_shared<const std::string>(R"({"offset":3,"message":{"k":"v"}})");
  // Taken before the move, which gives away the test's sole reference; afterwards the bytes live
  // on only if back.message holds an owner.
  const char* const begin = doc->data();
  Envelope back;
  ASSERT_TRUE(Unmarshal(std::move(doc), back));
  EXPECT_EQ(back.message.View(), R"({"k":"v"})");
  // The text {"offset":3, takes 12 bytes and "message": another 10, so the value starts at byte
  // 22.
  EXPECT_EQ(back.message.View().data(), begin + 22) << "a view, not a copy";
  Envelope copied;
  ASSERT_TRUE(Unmarshal(std::string_view(R"({"offset":3,"message":{"k":"v"}})"), copied));
  EXPECT_EQ(copied.message.View(), back.message.View());
}

TEST(RawMessage, ReadFromARawMessageItViewsItsBytesAndKeepsThemAlive) {
  Envelope back;
  const char* begin = nullptr;
  {
    // doc dies at the end of this block, which leaves back.message to keep the buffer alive for
    // the checks that follow.
    const RawMessage doc(std::string(R"({"offset":3,"message":{"k":"v"}})"));
    begin = doc.View().data();
    ASSERT_TRUE(Unmarshal(doc, back));
  }
  EXPECT_EQ(back.message.View(), R"({"k":"v"})");
  EXPECT_EQ(back.message.View().data(), begin + 22) << "a view, not a copy";
}

TEST(RawMessage, EmptyIsNullAndOmittable) {
  EXPECT_EQ(Marshal(Envelope{}).value(), R"({"offset":0,"message":null})");
  EXPECT_EQ(Marshal(Optional{}).value(), "{}");
  // Starts non-empty, so the read shows that null clears an earlier value.
  Envelope back{.offset = 0, .message = RawMessage(std::string("1"))};
  ASSERT_TRUE(Unmarshal(R"({"offset":1,"message":null})", back));
  EXPECT_TRUE(back.message.empty());
}

TEST(RawMessage, BrokenBytesAreRefusedWhenWritten) {
  // An object cut short, two values in a row and a bare word: none is one complete JSON value.
  for (const char* bad : {R"({"a":)", "1 2", "nope"}) {
    Envelope e{.offset = 0, .message = RawMessage(std::string(bad))};
    Result<std::string> text = Marshal(e);
    ASSERT_FALSE(text) << bad;
    EXPECT_NE(errors::As<SyntaxError>(text.error()), nullptr) << bad;
  }
}

// A peer's bytes that are not UTF-8 read as U+FFFD, one for each byte, as
// the same bytes read in a string; valid characters stay as they are.
TEST(RawMessage, InvalidUTF8ReadsAsTheReplacementCharacterAsInStrings) {
  struct Case {
    std::string name;
    std::string value;
    std::string read;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // The first literal is split after \xff because a hex escape swallows following hex digits, and
  // b is one. In the word cases the quote and abcdef fill seven bytes, so \xe2 is the eighth,
  // counted from the quote.
  const std::vector<Case> cases = {
      {"stray byte",
       "\"a\xff"
       "b\"",
       "\"a" + r + "b\""},
      {"cut character", "\"\xe2\x82\"", "\"" + r + r + "\""},
      {"overlong form", "\"\xc0\xaf\"", "\"" + r + r + "\""},
      {"in a key", "{\"k\xfe\":[\"\xc3\xa9\"]}", "{\"k" + r + "\":[\"\xc3\xa9\"]}"},
      {"valid", "{\"k\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
       "{\"k\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
      // Long ASCII runs are passed over a word at a time.
      {"after a long ASCII run",
       "\"abcdefghijklmnopq\xff"
       "rstuvwxyz\"",
       "\"abcdefghijklmnopq" + r + "rstuvwxyz\""},
      {"a character across a word's end", "\"abcdef\xe2\x82\xacghijklmnop\"", "\"abcdef\xe2\x82\xacghijklmnop\""},
      {"cut at a word's end", "\"abcdef\xe2\x82\"", "\"abcdef" + r + r + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope raw;
    ASSERT_TRUE(Unmarshal(R"({"offset":0,"message":)" + c.value + "}", raw));
    EXPECT_EQ(raw.message.View(), c.read);
    // Cleaning the bytes first and parsing them later must give the same value as parsing the
    // original bytes directly.
    nlohmann::json fromRaw, direct;
    ASSERT_TRUE(Unmarshal(raw.message.View(), fromRaw));
    ASSERT_TRUE(Unmarshal(c.value, direct));
    EXPECT_EQ(fromRaw, direct);
  }
}

}  // namespace
}  // namespace corvanesync::json
