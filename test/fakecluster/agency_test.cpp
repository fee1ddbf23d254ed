/*
 * Exercises the agents' read, write and transient endpoints over HTTP, and looks into the stores
 * directly where the answers do not show enough, as with the change log. A typical test posts a
 * JSON list of transactions, checks the status and the index given for a transaction, then reads
 * keys back to see what the tree holds. The cluster is new for each test, so log indexes start at
 * 1. Keys expire by the fixture's manual clock, which the tests move themselves.
 */
#include "fakecluster/agency.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Client;

class AgencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 1;
    opts.clock = &clock_;
    cluster_ = Cluster::Start(opts).value();
  }
  // Agent 0 is the leader at the start. After SetAgencyLeader a test has to name the agent, or it
  // gets a redirect.
  testing::Reply Post(std::string_view path, std::string_view body, size_t agent = 0) {
    return client_
        .Send("POST", cluster_->agents()[agent] + std::string(path), cluster_->AuthorizationHeader(), std::string(body))
        .value();
  }
  // Asks whichever agent leads at the moment, since a follower would answer with a redirect
  // instead of data. The answer is an array with one object per list of keys.
  Json Read(std::string_view keys) {
    return Post("/_api/agency/read", keys, static_cast<size_t>(cluster_->agency_leader())).json();
  }

  // Must stay above cluster_, which uses it by pointer until it is destroyed.
  ManualClock clock_;
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

TEST_F(AgencyTest, ConditionalWriteAppliesOnceThenAnswers412) {
  const char* body = R"([[{"/a/b":{"op":"set","new":"x","ttl":30}},{"/a/b":{"oldEmpty":true}},"c1"]])";
  auto first = Post("/_api/agency/write", body);
  EXPECT_EQ(first.status, 200);
  uint64_t index = first.json()["results"][0].get<uint64_t>();
  EXPECT_GT(index, 0u);
  EXPECT_EQ(Read(R"([["/a/b"]])"), Json::parse(R"([{"a":{"b":"x"}}])"));
  // The same body again: /a/b now exists, so oldEmpty fails and the transaction gets 0 in place of
  // an index.
  auto second = Post("/_api/agency/write", body);
  EXPECT_EQ(second.status, 412);
  EXPECT_EQ(second.json(), Json::parse(R"({"results":[0]})"));
  auto third = Post("/_api/agency/write", R"([[{"/c":1}]])");
  // The refused write took no index, so the next one applied follows the first directly.
  EXPECT_EQ(third.json()["results"][0].get<uint64_t>(), index + 1);
  EXPECT_EQ(cluster_->agency().CommitIndex(), index + 1);
}

TEST_F(AgencyTest, PreconditionsCompareAsJson) {
  cluster_->agency().Set("/k/obj", Json::parse(R"({"x":[1,2],"y":null})"));
  cluster_->agency().Set("/k/arr", Json::array({1, 2}));
  // Each condition guards an increment of /probe. The order of object keys does not matter but
  // that of array elements does, a condition without a known operator is compared as a plain
  // value, and a missing key is not equal to null. In the last case one condition holds and the
  // other fails, which refuses the whole transaction.
  struct Case {
    std::string condition;
    bool holds;
  } cases[] = {
      {R"({"/k/obj":{"old":{"y":null,"x":[1,2]}}})", true},
      {R"({"/k/obj":{"old":{"x":[2,1],"y":null}}})", false},
      {R"({"/k/obj":{"x":[1,2],"y":null}})", true},
      {R"({"/k/none":{"old":null}})", false},
      {R"({"/k/none":{"oldEmpty":true}})", true},
      {R"({"/k/obj":{"oldEmpty":true}})", false},
      {R"({"/k/obj":{"oldEmpty":false}})", true},
      {R"({"/k/arr":{"isArray":true}})", true},
      {R"({"/k/obj":{"isArray":true}})", false},
      {R"({"/k/none":{"isArray":false}})", true},
      {R"({"/k/arr":{"in":2}})", true},
      {R"({"/k/arr":{"notin":2}})", false},
      {R"({"/k/obj":{"oldNot":"z"}})", true},
      {R"({"/k/arr":{"isArray":true},"/k/obj":{"oldEmpty":true}})", false},
  };
  for (const auto& c : cases) {
    auto r = Post("/_api/agency/write", R"([[{"/probe":{"op":"increment"}},)" + c.condition + "]]");
    EXPECT_EQ(r.status, c.holds ? 200 : 412) << c.condition;
    EXPECT_EQ(r.json()["results"][0].get<uint64_t>() != 0, c.holds) << c.condition;
  }
  // Eight of the fourteen conditions hold, and only those may have counted up; a refused
  // transaction that still changed the tree would show here.
  EXPECT_EQ(cluster_->agency().Get("/probe"), 8);
}

TEST_F(AgencyTest, OperationsEditTheTreeAndReadsShowThePathThatExists) {
  auto r = Post("/_api/agency/write",
                R"([[{"/l":{"op":"push","new":1}}],[{"/l":{"op":"push","new":2}}],[{"/l":{"op":"push","new":1}}],)"
                R"([{"/l":{"op":"erase","val":1},"/s":"str","/o/p":{"op":"set","new":{"q":true}}}],)"
                R"([{"/o/p/q":{"op":"delete"},"/obs":{"op":"observe","url":"http://127.0.0.1:1/cb"}}]])");
  ASSERT_EQ(r.status, 200);
  // Five transactions in one request, hence five results.
  EXPECT_EQ(r.json()["results"].size(), 5u);
  // The pushes make [1,2,1] and the erase takes out both 1s, leaving [2]. A read below a plain
  // value, /s/t, shows the value at /s. Deleting /o/p/q leaves its parent as an empty object, and
  // a path with no existing part gives {}.
  EXPECT_EQ(Read(R"([["/l"],["/s/t"],["/o/p/q","/o/x"],["/missing/deep"]])"),
            Json::parse(R"([{"l":[2]},{"s":"str"},{"o":{"p":{}}},{}])"));
  EXPECT_EQ(Post("/_api/agency/write", R"([[{"/x":{"op":"explode"}}]])").status, 400);
  // A read takes a list of key lists; a flat list is refused.
  EXPECT_EQ(Post("/_api/agency/read", R"(["/a"])").status, 400);
}

TEST_F(AgencyTest, MalformedOperationFieldsAreRefusedAndTheAgentStaysUp) {
  // Gives the malformed operations below existing values, which the last read of this test expects
  // unchanged.
  ASSERT_EQ(Post("/_api/agency/write", R"([[{"/l":{"op":"push","new":1},"/n":{"op":"set","new":1}}]])").status, 200);
  for (const char* body :
       {R"([[{"/l":{"op":"erase"}}]])", R"([[{"/l":{"op":"replace","new":2}}]])",
        R"([[{"/n":{"op":"increment","step":"two"}}]])", R"([[{"/n":{"op":"increment","step":1e300}}]])",
        R"([[{"/t":{"op":"set","new":1,"ttl":1e300}}]])"}) {
    EXPECT_EQ(Post("/_api/agency/write", body).status, 400) << body;
  }
  // Counters at the edge of the integer range wrap instead of overflowing.
  ASSERT_EQ(
      Post("/_api/agency/write", R"([[{"/big":9223372036854775807,"/small":-9223372036854775807,"/f":1e300}]])").status,
      200);
  // The largest integer plus 1 becomes -9223372036854775808, and -9223372036854775807 minus 2
  // becomes 9223372036854775807. The value 1e300 is no integer and is only checked to be a number
  // still.
  ASSERT_EQ(Post("/_api/agency/write",
                 R"([[{"/big":{"op":"increment"},"/small":{"op":"decrement","step":2},"/f":{"op":"increment"}}]])")
                .status,
            200);
  EXPECT_EQ(Read(R"([["/big"],["/small"]])"),
            Json::parse(R"([{"big":-9223372036854775808},{"small":9223372036854775807}])"));
  EXPECT_TRUE(Read(R"([["/f"]])")[0]["f"].is_number());
  // A plain value that happens to hold a "ttl" key is data, not an operation.
  EXPECT_EQ(Post("/_api/agency/write", R"([[{"/v":{"ttl":"soon"}}]])").status, 200);
  EXPECT_EQ(Read(R"([["/l"],["/n"],["/v"]])"), Json::parse(R"([{"l":[1]},{"n":1},{"v":{"ttl":"soon"}}])"));
}

TEST_F(AgencyTest, ABodyNestedTooDeeplyIsRefusedRatherThanOverflowingTheStack) {
  const size_t depth = 200000;
  // Depth inside the value: 200000 arrays, one within the other.
  std::string deep = R"([[{"/deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}]]";
  EXPECT_EQ(Post("/_api/agency/write", deep).status, 400);
  std::string long_key;
  // Depth from the key instead: each "/a" is one more level of the tree, though the JSON itself is
  // flat. It is tried both as an operation and as a precondition.
  for (size_t i = 0; i < depth; ++i) long_key += "/a";
  EXPECT_EQ(Post("/_api/agency/write", R"([[{")" + long_key + R"(":1}]])").status, 400);
  EXPECT_EQ(Post("/_api/agency/write", R"([[{"/x":1},{")" + long_key + R"(":1}]])").status, 400);
  // The refused writes must not have left the first levels of the path behind.
  EXPECT_EQ(Read(R"([["/a"]])"), Json::parse("[{}]"));
  // Ordinary nesting still goes through.
  std::string fine = R"([[{"/ok":)" + std::string(100, '[') + std::string(100, ']') + "}]]";
  EXPECT_EQ(Post("/_api/agency/write", fine).status, 200);
}

TEST_F(AgencyTest, KeysExpireWhenTheClockPassesTheirTtl) {
  ASSERT_EQ(Post("/_api/agency/write", R"([[{"/lease":{"op":"set","new":"me","ttl":30}}]])").status, 200);
  uint64_t before = cluster_->agency().CommitIndex();
  // 29 seconds is within the TTL of 30; the further 2 make 31 and pass it.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(Read(R"([["/lease"]])"), Json::parse(R"([{"lease":"me"}])"));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Read(R"([["/lease"]])"), Json::parse(R"([{}])"));
  // The expiry is an entry of the log, so the commit index rises although nobody wrote.
  EXPECT_GT(cluster_->agency().CommitIndex(), before);
  // A new set without TTL keeps the key.
  ASSERT_EQ(Post("/_api/agency/write", R"([[{"/lease":{"op":"set","new":"a","ttl":5}}],[{"/lease":"b"}]])").status,
            200);
  // Well past the 5 seconds of the first set; a TTL that survived the second set would remove "b"
  // here.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(cluster_->agency().Get("/lease"), "b");
}

TEST_F(AgencyTest, EveryAppliedWriteAndEveryExpiryIsOneEntryOfTheChangeLog) {
  const auto& log = cluster_->agency().log();
  auto first =
      Post("/_api/agency/write", R"([[{"/a":1,"/lease":{"op":"set","new":"me","ttl":5}}],[{"/b":2},{"/a":7}]])");
  // The second transaction requires /a to be 7, but the first has just set it to 1, so it gets 0
  // and no log entry.
  ASSERT_EQ(first.json(), Json::parse(R"({"results":[1,0]})"));
  // A follower of the log waits for what comes next.
  std::optional<bool> woken;
  std::jthread follower([&] {
    // The limit keeps a missed wake-up from blocking the join below for good.
    ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
    woken = log.WaitBeyond(ctx.ctx(), 1);
  });
  clock_.Advance(std::chrono::seconds(6));
  // Reading drops the due key first, which appends its delete as entry 2. That is already enough
  // to wake a follower waiting beyond 1; the Set after it is entry 3.
  EXPECT_EQ(Read(R"([["/lease"]])"), Json::parse(R"([{}])"));
  cluster_->agency().Set("/c", 3);
  // The follower thread writes woken, so the join has to come before the check.
  follower.join();
  EXPECT_EQ(woken, true);

  auto changes = log.Since(0);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].index, 1u);
  EXPECT_EQ(changes[0].data, Json::parse(R"({"/a":1,"/lease":{"op":"set","new":"me","ttl":5}})"));
  EXPECT_EQ(changes[1].data, Json::parse(R"({"/lease":{"op":"delete"}})"));
  // A direct Set is logged as an explicit set operation, whereas the plain value 1 posted for /a
  // is logged as it was sent.
  EXPECT_EQ(changes[2].data, Json::parse(R"({"/c":{"op":"set","new":3}})"));
  EXPECT_EQ(cluster_->agency().CommitIndex(), 3u);
  // The transient store has a log of its own, untouched by all this.
  EXPECT_EQ(cluster_->transient_agency().log().LastIndex(), 0u);
}

TEST_F(AgencyTest, TransientStoreIsApartFromThePersistentOne) {
  ASSERT_EQ(Post("/_api/agency/transient", R"([[{"/t":{"op":"set","new":1}}]])").status, 200);
  EXPECT_EQ(Read(R"([["/t"]])"), Json::parse(R"([{}])"));
  EXPECT_EQ(cluster_->transient_agency().Get("/t"), 1);
}

TEST_F(AgencyTest, FollowersRedirectToTheLeader) {
  // Agent 1 follows agent 0 here, and the Location keeps the path and the query string.
  auto r = Post("/_api/agency/read?x=1", R"([["/"]])", 1);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.Get("Location"), cluster_->agents()[0] + "/_api/agency/read?x=1");
  cluster_->SetAgencyLeader(2);
  EXPECT_EQ(Post("/_api/agency/write", R"([[{"/a":1}]])", 2).status, 200);
  EXPECT_EQ(Post("/_api/agency/write", R"([[{"/a":1}]])", 0).header.Get("Location"),
            cluster_->agents()[2] + "/_api/agency/write");
  // Non-agency paths are answered by every agent.
  EXPECT_EQ(
      client_.Send("GET", cluster_->agents()[0] + "/_api/version", cluster_->AuthorizationHeader()).value().status,
      200);
}

}  // namespace
}  // namespace corvanesync::fakecluster
