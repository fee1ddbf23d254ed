/*
 * Checks the reply readers through the public JSON entry points, so their codecs are exercised
 * along with their methods. Small records play the replies: two with overlapping keys for decoding
 * and merging, and two that hold a reader as a member. The cases cover order, failure, absent
 * targets, and the end of a batch.
 */
#include "driver/v2/corvanedb/response_readers.h"

#include <gtest/gtest.h>

#include "json/errors.h"

namespace corvanesync::corvanedb {
namespace {

struct Meta {
  std::string Key;
  std::string Rev;
};
// Shares "_rev" with Body, so merging the two records has a key to fight over.
CS_RECORD(Meta, CS_FIELD(Key, "_key", omitempty), CS_FIELD(Rev, "_rev", omitempty))

struct Body {
  int64_t n = 0;
  std::string Rev;
};
CS_RECORD(Body, CS_FIELD(n, "n"), CS_FIELD(Rev, "_rev"))

struct CursorReply {
  bool HasMore = false;
  jsonReader Result;
};
// The reader sits under "result" as in a cursor's reply, with the server's "hasMore" beside it;
// that flag is separate from the reader's own HasMore.
CS_RECORD(CursorReply, CS_FIELD(HasMore, "hasMore"), CS_FIELD(Result, "result"))

struct DocReply {
  byteDecoder New;
};
CS_RECORD(DocReply, CS_FIELD(New, "new"))

TEST(multiUnmarshaller, DecodesOneReplyIntoEveryTargetInOrder) {
  Meta meta;
  Body body;
  auto m = newMultiUnmarshaller(meta, body);
  ASSERT_TRUE(json::Unmarshal(R"({"_key":"k","_rev":"r1","n":3})", m));
  EXPECT_EQ(meta.Key, "k");
  EXPECT_EQ(body.n, 3);
  EXPECT_EQ(body.Rev, "r1");

  // The first target rejects the reply: the second stays untouched.
  Meta strict;
  Body untouched;
  auto failing = newMultiUnmarshaller(strict, untouched);
  // The number 5 cannot fill the string Key, so decoding stops at the first target and the 4 never
  // reaches the second.
  auto st = json::Unmarshal(R"({"_key":5,"n":4})", failing);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<json::UnmarshalTypeError>(st.error()), nullptr);
  EXPECT_EQ(untouched.n, 0);
}

TEST(multiUnmarshaller, EncodesOneObjectMergingAllTargets) {
  Meta meta{"k", "r1"};
  Body body{7, "r2"};
  std::optional<Body> none;
  // The empty optional writes null and adds nothing. Both records carry "_rev", and body comes
  // later, so "r2" replaces "r1".
  EXPECT_EQ(json::Marshal(newMultiUnmarshaller(meta, none, body)).value(), R"({"_key":"k","_rev":"r2","n":7})");

  std::vector<int> list{1};
  // The list writes [1], an array, which has no keys to merge.
  auto st = json::Marshal(newMultiUnmarshaller(meta, list));
  EXPECT_FALSE(st);
}

TEST(UnmarshalInto, DecodesIntoATargetWhenThereIsOne) {
  Body b;
  // Unmarshal needs an object it can bind to by reference; dereferencing the temporary pointer
  // gives one that lives until the statement ends.
  ASSERT_TRUE(json::Unmarshal(R"({"n":2})", *std::make_unique<UnmarshalInto>(newUnmarshalInto(&b))));
  EXPECT_EQ(b.n, 2);
  Body* none = nullptr;
  UnmarshalInto empty = newUnmarshalInto(none);
  EXPECT_TRUE(json::Unmarshal(R"({"n":2})", empty));
  // Malformed text is still an error without a target.
  EXPECT_FALSE(json::Unmarshal(R"({"n":)", empty));
}

TEST(byteDecoder, KeepsOneRawValueToDecodeTwice) {
  DocReply r;
  ASSERT_TRUE(json::Unmarshal(R"({"new": {"_key":"k","n":9} })", r));
  // The kept text is the value alone, without the spaces around it in the reply.
  EXPECT_EQ(r.New.Bytes(), R"({"_key":"k","n":9})");
  Meta meta;
  Body body;
  ASSERT_TRUE(r.New.Unmarshal(meta));
  ASSERT_TRUE(r.New.Unmarshal(body));
  EXPECT_EQ(meta.Key, "k");
  EXPECT_EQ(body.n, 9);
}

TEST(jsonReader, ReadsTheResultBatchOneElementAtATime) {
  CursorReply reply;
  ASSERT_TRUE(json::Unmarshal(R"({"result":[{"n":1},{"n":2}],"hasMore":true})", reply));
  // Moved after decoding on purpose: the decoder's view must still point at valid bytes in the new
  // owner.
  CursorReply moved = std::move(reply);  // the reader owns its bytes
  std::vector<int64_t> ns;
  while (moved.Result.HasMore()) {
    Body b;
    ASSERT_TRUE(moved.Result.Read(b));
    ns.push_back(b.n);
  }
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2}));
  Body b;
  // Both elements are consumed, so Read reports the end of the stream instead of parsing the
  // closing bracket.
  EXPECT_TRUE(errors::IsEOF(moved.Result.Read(b).error()));

  CursorReply noResult;
  // Without a "result" member the reader is never decoded and holds no bytes, which must look the
  // same as an exhausted batch.
  ASSERT_TRUE(json::Unmarshal(R"({"hasMore":false})", noResult));
  EXPECT_FALSE(noResult.Result.HasMore());
  EXPECT_TRUE(errors::IsEOF(noResult.Result.Read(b).error()));

  CursorReply empty;
  // The opening bracket is consumed by Decode and the closing one follows directly, so there is no
  // element.
  ASSERT_TRUE(json::Unmarshal(R"({"result":[]})", empty));
  EXPECT_FALSE(empty.Result.HasMore());

  // An element of the wrong shape fails that Read only.
  CursorReply mixed;
  ASSERT_TRUE(json::Unmarshal(R"({"result":["x",{"n":3}]})", mixed));
  EXPECT_FALSE(mixed.Result.Read(b));
}

}  // namespace
}  // namespace corvanesync::corvanedb
