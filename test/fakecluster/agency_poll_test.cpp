/*
 * Drives the agency's long poll over HTTP and compares the JSON answers. SetUp starts a new
 * cluster for each test, so the first write is entry 1 of the log and the indexes in the queries
 * and expected answers follow from the writes before them. Keys expire by a manual clock that a
 * test has to advance itself. One test polls from a second thread to have a poll and a write
 * overlap.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;
using testing::Client;

class AgencyPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 1;
    opts.clock = &clock_;
    // Long enough that only a change (or a request's own timeout) ends a
    // poll within a test.
    opts.agency_poll_wait = std::chrono::minutes(1);
    cluster_ = Cluster::Start(opts).value();
  }
  // Agent 0 leads until a test moves the leadership, so the default reaches the leader.
  testing::Reply Send(std::string method, std::string_view path, std::string body = {}, size_t agent = 0) {
    return client_
        .Send(std::move(method), cluster_->agents()[agent] + std::string(path), cluster_->AuthorizationHeader(),
              std::move(body), std::chrono::seconds(30))
        .value();
  }
  Json Poll(std::string_view query) { return Send("GET", "/_api/agency/poll" + std::string(query)).json(); }
  // Gives the log index of the first transaction only, so a body should hold just one.
  uint64_t Write(std::string_view body) {
    return Send("POST", "/_api/agency/write", std::string(body)).json()["results"][0].get<uint64_t>();
  }

  // Declared before cluster_, which is given its address: members are destroyed in reverse order,
  // so the clock outlives the cluster.
  ManualClock clock_;
  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

TEST_F(AgencyPollTest, AFirstPollIsASnapshotAndAnIndexGivesTheEntriesFromItOn) {
  Write(R"([[{"/corvane/Plan/Version":12,"/corvane/Readonly":false}]])");
  const uint64_t second = Write(R"([[{"/corvane/Plan/Version":{"op":"increment"}}]])");
  EXPECT_EQ(Poll(""), Json::parse(R"({"result":{"commitIndex":2,"firstIndex":0,
            "readDB":{"corvane":{"Plan":{"Version":13},"Readonly":false}}}})"));
  // Index 2 means that entry 1 has been seen; entry 2 is already in the log, so there is nothing
  // to wait for.
  EXPECT_EQ(Poll("?index=" + std::to_string(second)), Json::parse(R"({"result":{"commitIndex":2,"firstIndex":2,
            "log":[{"index":2,"query":{"/corvane/Plan/Version":{"op":"increment"}}}]}})"));
  // The agency cannot continue from an index past the next entry (or 0):
  // it answers with a snapshot.
  for (const char* query : {"?index=9", "?index=0"}) {
    // With two entries the next one is 3, so 9 is out of reach. 0 needs its own check in the
    // route, where index - 1 would wrap around.
    EXPECT_EQ(Poll(query)["result"]["firstIndex"], 0) << query;
    EXPECT_EQ(Poll(query)["result"]["commitIndex"], 2) << query;
  }
  // Index 3 is valid here, so in the last two queries only the timeout can cause the 400.
  for (const char* query : {"?index=x", "?index=-1", "?index=3&timeout=soon", "?index=3&timeout=-1"}) {
    EXPECT_EQ(Send("GET", std::string("/_api/agency/poll") + query).status, 400) << query;
  }
}

TEST_F(AgencyPollTest, NothingNewWithinTheWaitAnswersOnlyTheCommitIndexBeforeTheOneAskedFor) {
  Write(R"([[{"/a":1}]])");
  EXPECT_EQ(Poll("?index=2&timeout=0.05"), Json::parse(R"({"result":{"commitIndex":1}})"));
}

TEST_F(AgencyPollTest, AWaitingPollIsAnsweredByTheNextWrite) {
  Write(R"([[{"/a":1}]])");
  std::optional<Json> answer;
  std::jthread poller([&] { answer = Poll("?index=2"); });
  // Whether the poll is already waiting or not, the write is what it gets.
  Write(R"([[{"/b":2}]])");
  // The poller thread writes the answer, so it may be read only after the join.
  poller.join();
  EXPECT_EQ(answer, Json::parse(R"({"result":{"commitIndex":2,"firstIndex":2,
            "log":[{"index":2,"query":{"/b":2}}]}})"));
}

TEST_F(AgencyPollTest, AnExpiredKeyIsADeleteInTheLog) {
  const uint64_t set = Write(R"([[{"/lease":{"op":"set","new":"me","ttl":30}}]])");
  clock_.Advance(std::chrono::seconds(31));
  // No write follows the expiry: the poll itself first turns the due key into entry 2, then finds
  // it beyond the seen index 1.
  EXPECT_EQ(Poll("?index=" + std::to_string(set + 1) + "&timeout=0.05"),
            Json::parse(R"({"result":{"commitIndex":2,"firstIndex":2,
            "log":[{"index":2,"query":{"/lease":{"op":"delete"}}}]}})"));
}

TEST_F(AgencyPollTest, FollowersRedirectThePollToTheLeader) {
  cluster_->SetAgencyLeader(2);
  auto r = Send("GET", "/_api/agency/poll?index=1", {}, 0);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.Get("Location"), cluster_->agents()[2] + "/_api/agency/poll?index=1");
  EXPECT_EQ(Send("GET", "/_api/agency/poll", {}, 2).status, 200);
}

}  // namespace
}  // namespace corvanesync::fakecluster
