/*
 * Tests reading a write-ahead-log tail at two levels. The first tests call the header and body
 * functions directly, with a reader that cuts the text into small pieces to imitate a network
 * stream. The WALTailTest cases then run the whole client call against a simulated DB server whose
 * next answer is replaced by a prepared one, and check the query sent, the result and the error
 * texts.
 */
#include "cluster/access/wal_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/v2/shared/errors.h"
#include "fixtures/access_replication.h"

namespace corvanesync::access {
namespace {

using fakecluster::Fault;

constexpr std::string_view kLast = "x-corvane-replication-lastscanned";
constexpr std::string_view kMore = "x-corvane-replication-checkmore";
constexpr std::string_view kPresent = "x-corvane-replication-frompresent";

TEST(LoggerFollowHeaders, Table) {
  struct Case {
    std::string name;
    http::Header header;
    std::string error;  // empty: success with the values below
    LoggerFollowHeaders want = {};
  };
  // The first row uses mixed-case names to check that case is ignored. Each failing row has a
  // single fault, so the message shows which header was refused; "12x" must fail as a whole and
  // not be read as 12.
  const std::vector<Case> cases = {
      {"all three",
       {{"X-Corvane-Replication-Lastscanned", "42"},
        {"X-Corvane-Replication-Checkmore", "true"},
        {"X-Corvane-Replication-Frompresent", "T"}},
       "",
       {true, true, 42}},
      {"checkmore missing is false", {{std::string(kLast), "7"}, {std::string(kPresent), "0"}}, "", {false, false, 7}},
      {"every true form",
       {{std::string(kLast), "-1"}, {std::string(kMore), "True"}, {std::string(kPresent), "1"}},
       "",
       {true, true, -1}},
      {"lastscanned missing",
       {{std::string(kPresent), "true"}},
       R"('x-corvane-replication-lastscanned' header with value of "")"},
      {"lastscanned not a number",
       {{std::string(kLast), "12x"}, {std::string(kPresent), "true"}},
       R"('x-corvane-replication-lastscanned' header with value of "12x")"},
      {"frompresent missing",
       {{std::string(kLast), "1"}, {std::string(kMore), "false"}},
       R"('x-corvane-replication-frompresent' header with value of "")"},
      {"frompresent empty",
       {{std::string(kLast), "1"}, {std::string(kPresent), ""}},
       R"('x-corvane-replication-frompresent' header with value of "")"},
      {"frompresent yes",
       {{std::string(kLast), "1"}, {std::string(kPresent), "yes"}},
       R"('x-corvane-replication-frompresent' header with value of "yes")"},
      {"checkmore yes",
       {{std::string(kLast), "1"}, {std::string(kMore), "yes"}, {std::string(kPresent), "true"}},
       R"('x-corvane-replication-checkmore' header with value of "yes")"},
      {"checkmore present but empty",
       {{std::string(kLast), "1"}, {std::string(kMore), ""}, {std::string(kPresent), "f"}},
       R"('x-corvane-replication-checkmore' header with value of "")"},
  };
  for (const Case& tc : cases) {
    auto got = getLoggerFollowHeaders(tc.header);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.name;
      // The rows leave out the prefix they share; it is put back here so that the whole message is
      // compared.
      EXPECT_EQ(got.error().Message(), "failed to parse " + tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->fromPresent, tc.want.fromPresent) << tc.name;
    EXPECT_EQ(got->checkMore, tc.want.checkMore) << tc.name;
    EXPECT_EQ(got->lastScanned, tc.want.lastScanned) << tc.name;
  }
}

// Hands out `text` in pieces of `piece` bytes.
json::ReadFunc PieceReader(std::string text, size_t piece) {
  // Each call gives the smallest of the piece size, the room in the buffer and what is left. Ten
  // bytes in pieces of 4 come as 4, 4, 2 and then 0, which stands for the end of the input. The
  // lambda is mutable because it moves its own `pos` forward between calls.
  return [text = std::move(text), piece, pos = size_t{0}](std::span<char> buf) mutable -> Result<size_t> {
    const size_t n = std::min({piece, buf.size(), text.size() - pos});
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    return n;
  };
}

Result<std::vector<LoggerEvent>> DecodeAll(std::string text, size_t piece) {
  std::vector<LoggerEvent> out;
  // On an error the events gathered so far are dropped and only the error is returned.
  CS_CHECK(DecodeLoggerEvents(PieceReader(std::move(text), piece), [&](LoggerEvent&& e) {
    out.push_back(std::move(e));
    return Ok();
  }));
  return out;
}

TEST(DecodeLoggerEvents, ConcatenatedObjectsInAnyPieces) {
  // The events are separated once by a newline and once by nothing, and white space follows the
  // last. The first holds an escaped quote and braces inside a string, which would mislead a
  // splitter that merely counts braces.
  const std::string stream =
      R"({"tick":"1","type":2300,"db":"d","cuid":"c1","data":{"_key":"a","s":"x\"}{"}})"
      "\n"
      R"({"tick":"2","type":2302,"db":"d","cuid":"c1","data":{"_key":"a"}}{"tick":"3","type":2004,"cuid":"c1"})"
      "  \n";
  // Pieces of one byte cut every longer token, 3 and 7 cut at shifting places, and the last size
  // offers the whole stream at once; the result must be the same for all.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    auto events = DecodeAll(stream, piece);
    ASSERT_TRUE(events) << piece << ": " << events.error().Message();
    ASSERT_EQ(events->size(), 3u) << piece;
    // The data is compared as raw text, with the backslash still in it, so it must be kept as it
    // was sent.
    EXPECT_EQ((*events)[0].Data.View(), R"({"_key":"a","s":"x\"}{"})");
    EXPECT_EQ((*events)[1].Type, LoggerEventTypeDeletion);
    EXPECT_EQ((*events)[2].Tick, "3");
    // The third event has no "data" member, which is allowed and leaves the field empty.
    EXPECT_TRUE((*events)[2].Data.empty());
  }
  // No input, or white space alone, is a valid stream without events.
  EXPECT_TRUE(DecodeAll("", 1).value().empty());
  EXPECT_TRUE(DecodeAll(" \n ", 1).value().empty());
}

TEST(DecodeLoggerEvents, MalformedStreamsAreErrors) {
  // This event is valid by itself, so in the rows that append something to it the error must come
  // from what follows.
  const std::string one = R"({"tick":"1","type":2300,"data":{"_key":"a"}})";
  const std::vector<std::string> bad = {
      one.substr(0, one.size() - 1),       // cut inside the event
      one.substr(0, 20),                   // cut inside a string
      one + "null",                        // not an object
      one + "[" + one + "]",               // an array of events
      one + "5",                           //
      R"({"tick":1})",                     // a tick that is no text
      one + R"({"tick":"2","type":"x"})",  // a type that is no number
      one + "}",                           //
  };
  for (const std::string& text : bad) {
    // Both extremes are tried, since a malformed stream must fail wherever the reads happen to
    // split it.
    for (size_t piece : {size_t{1}, text.size()}) {
      auto events = DecodeAll(text, piece);
      EXPECT_FALSE(events) << text << " in pieces of " << piece;
    }
  }
}

TEST(DecodeLoggerEvents, TheConsumersErrorStopsTheDecoding) {
  int seen = 0;
  // Each event is 12 bytes long and so takes three reads. The callback fails on the second event;
  // had decoding gone on, `seen` would end at 3.
  const Status st = DecodeLoggerEvents(PieceReader(R"({"tick":"1"}{"tick":"2"}{"tick":"3"})", 4), [&](LoggerEvent&&) {
    return ++seen == 2 ? Status(Fail(errors::New("enough"))) : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(seen, 2);
}

class WALTailTest : public testing::DBServerTest {
 protected:
  // An empty argument leaves its header out altogether, so a header that is present but empty
  // cannot be made here; the table test above covers that case.
  static Fault Tail(int status, std::string body, std::string last, std::string more, std::string present) {
    Fault f = Fault::Respond(status, std::move(body));
    if (!last.empty()) f.WithHeader(std::string(kLast), std::move(last));
    if (!more.empty()) f.WithHeader(std::string(kMore), std::move(more));
    if (!present.empty()) f.WithHeader(std::string(kPresent), std::move(present));
    return f;
  }
  Result<WALTailResult> TailOnce(Fault fault) {
    // The prepared answer serves one request on this path, so it is set anew before each call, and
    // the database in the path must match the one passed to WALTail.
    Answer(std::move(fault), "/_db/db1/_api/wal/tail");
    return replication_->WALTail(ctx(), 77, "db1", "10", "12", 4096);
  }
};

TEST_F(WALTailTest, SendsItsQueryAndReadsTheHeaders) {
  // A 204 has no body, yet its headers must still be read.
  auto got = TailOnce(Tail(204, "", "15", "true", "false"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->events.empty());
  EXPECT_EQ(got->lastScanned, 15);
  EXPECT_TRUE(got->checkMore);
  EXPECT_FALSE(got->fromPresent);
  const auto entries = cluster_->journal().EntriesFor("dbserver-0", "/_db/db1/_api/wal/tail");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].method, "GET");
  // The query is compared as one string, so the order of its parameters, here alphabetical, counts
  // too.
  EXPECT_EQ(entries[0].query, "chunkSize=4096&from=10&lastScanned=12&serverId=77");

  // Empty positions and a zero chunk size are left out; serverId never is.
  Answer(Tail(204, "", "1", "", "true"), "/_db/db1/_api/wal/tail");
  ASSERT_TRUE(replication_->WALTail(ctx(), 0, "db1", "", "", 0));
  // The journal still holds the first request, hence back().
  EXPECT_EQ(cluster_->journal().EntriesFor("dbserver-0", "/_db/db1/_api/wal/tail").back().query, "serverId=0");
}

TEST_F(WALTailTest, AnEmpty200HasNoEventsAndEventsArriveInOrder) {
  auto empty = TailOnce(Tail(200, "", "3", "", "true"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->events.empty());
  EXPECT_FALSE(empty->checkMore);

  auto two = TailOnce(
      Tail(200, R"({"tick":"11","type":2300,"data":{"_key":"a"}}{"tick":"12","type":2302,"data":{"_key":"a"}})", "12",
           "false", "true"));
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->events.size(), 2u);
  EXPECT_EQ(two->events[1].Tick, "12");
}

TEST_F(WALTailTest, ADatabaseErrorComesBackUnwrappedWithTheStatusAsCode) {
  // The body says code 400 while the response status is 500, so the check on Code below shows
  // which of them wins.
  auto got = TailOnce(Fault::Respond(500, R"({"error":true,"code":400,"errorNum":1234,"errorMessage":"boom"})"));
  ASSERT_FALSE(got);
  const auto* err = errors::As<shared::CorvaneError>(got.error());
  // An ASSERT, because the pointer is dereferenced right below.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code, 500);
  EXPECT_EQ(err->ErrorNum, 1234);
  EXPECT_EQ(err->ErrorMessage, "boom");
  EXPECT_TRUE(err->HasError);
  EXPECT_EQ(got.error().Message(), "boom");

  // A body that is no error record still yields the status.
  auto html = TailOnce(Fault::Respond(503, "<html>down</html>", "text/html"));
  ASSERT_FALSE(html);
  EXPECT_TRUE(shared::IsCorvaneErrorWithCode(html.error(), 503));
}

TEST_F(WALTailTest, BadHeadersAndTruncatedStreamsFail) {
  // The event in the body is valid, so the failure comes from the missing header alone.
  auto noPresent = TailOnce(Tail(200, R"({"tick":"1"})", "1", "", ""));
  ASSERT_FALSE(noPresent);
  EXPECT_EQ(
      noPresent.error().Message(),
      "getLoggerFollowHeaders failed: failed to parse 'x-corvane-replication-frompresent' header with value of \"\"");

  // The headers are valid and the first event is complete, but the cut in the second fails the
  // whole call.
  auto truncated = TailOnce(Tail(200, R"({"tick":"1"}{"tick":"2","data":{"_key")", "2", "", "true"));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Message().starts_with("Decode failed: ")) << truncated.error().Message();
}

}  // namespace
}  // namespace corvanesync::access
