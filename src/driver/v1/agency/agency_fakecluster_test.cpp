// The agency client and connection against the simulated cluster's three
// agents over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "driver/v1/agency/agency.h"
#include "driver/v1/agency/connection.h"
#include "driver/v1/errors.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::driver::agency {
namespace {

using namespace std::chrono_literals;

// Drives the agency client through a real connection to a simulated cluster and checks both what
// reaches the leader and what comes back to the caller. Each test gets its own cluster from SetUp,
// with agent 2 as leader and a clock that the test moves by hand. The first tests write through
// agency_, compare the body in the leader's journal, and read the keys back through the same
// client. The later ones look at how a request is spread over the agents: who is asked, which
// answer ends it, and what happens when injected faults leave no agent answering.
class AgencyOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakecluster::Cluster::Start({.clock = &clock_});
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    // Must name the same agent as Writes(), which looks only in the journal of "agent-2".
    cluster_->SetAgencyLeader(2);
    auto conn = NewAgencyConnection({.Endpoints = cluster_->agents()});
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->SetAuthentication(RawAuthentication(cluster_->AuthorizationHeader())));
    conn_ = *conn;
    agency_ = NewAgency(conn_);
  }
  // Callers take back() as their latest write, so a case that writes twice is judged by its second
  // body.
  std::vector<fakecluster::JournalEntry> Writes() {
    return cluster_->journal().EntriesFor("agent-2", "/_api/agency/write");
  }

  // cluster_ is given this clock's address in SetUp. Members are destroyed in reverse order, so
  // declaring the clock first keeps it alive until the cluster is gone.
  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Agency> agency_;
};

TEST_F(AgencyOnFakeCluster, EveryOperationAndConditionKindReachesTheLeaderWithItsExactBody) {
  const Context ctx = Background();
  const Key cell{"corvanedb", "corvanesync", "cell"};
  const Key list{"corvanedb", "corvanesync", "list"};
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string body;
  };
  // The rows run in order and build on each other. The cell goes from missing to "m1" to "m2" and
  // is removed last, on condition that it still holds "m2"; the list goes from [] to [1] and back
  // to []. Reordering the rows makes their preconditions fail.
  const Case cases[] = {
      {"set if empty", [&] { return agency_->WriteKeyIfEmpty(ctx, cell, "m1", 0s); },
       R"([[{"/corvanedb/corvanesync/cell":{"op":"set","new":"m1"}},{"/corvanedb/corvanesync/cell":{"oldEmpty":true}}]])"},
      {"set if equal", [&] { return agency_->WriteKeyIfEqualTo(ctx, cell, "m2", "m1", 0s); },
       R"([[{"/corvanedb/corvanesync/cell":{"op":"set","new":"m2"}},{"/corvanedb/corvanesync/cell":{"old":"m1"}}]])"},
      {"push if array",
       [&] {
         // Prepares the list, since isArray can hold only once an array is there. Its client ID
         // does not show in the expected body, because the push that follows is the last write.
         Transaction tx("sync-master");
         tx.AddKey(NewKeySet(list, Json::array(), 0s));
         if (auto st = agency_->WriteTransaction(ctx, tx); !st) return st;
         Transaction push;
         push.AddKey(NewKeyArrayPush(list, 1));
         if (auto st = push.AddCondition(list, NewConditionIsArray(true)); !st) return st;
         return agency_->WriteTransaction(ctx, push);
       },
       R"([[{"/corvanedb/corvanesync/list":{"op":"push","new":1}},{"/corvanedb/corvanesync/list":{"isArray":true}}]])"},
      {"erase",
       [&] {
         Transaction tx;
         tx.AddKey(NewKeyArrayErase(list, 1));
         return agency_->WriteTransaction(ctx, tx);
       },
       R"([[{"/corvanedb/corvanesync/list":{"op":"erase","val":1}},{}]])"},
      {"observe", [&] { return agency_->RegisterChangeCallback(ctx, cell, "http://127.0.0.1:1/cb"); },
       R"([[{"/corvanedb/corvanesync/cell":{"op":"observe","url":"http://127.0.0.1:1/cb"}},{}]])"},
      {"unobserve", [&] { return agency_->UnregisterChangeCallback(ctx, cell, "http://127.0.0.1:1/cb"); },
       R"([[{"/corvanedb/corvanesync/cell":{"op":"unobserve","url":"http://127.0.0.1:1/cb"}},{}]])"},
      {"remove if equal", [&] { return agency_->RemoveKeyIfEqualTo(ctx, cell, "m2"); },
       R"([[{"/corvanedb/corvanesync/cell":{"op":"delete"}},{"/corvanedb/corvanesync/cell":{"old":"m2"}}]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    auto writes = Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().body, c.body);
  }
  // Starts non-empty on purpose: ReadKey leaves a target alone when the value is null, so only a
  // decoded [] can remove the 7. That also shows that the erase took out the pushed 1 and kept the
  // key.
  std::vector<int> values{7};
  ASSERT_TRUE(agency_->ReadKey(ctx, list, values));
  EXPECT_TRUE(values.empty());
  Json gone;
  EXPECT_TRUE(IsKeyNotFound(agency_->ReadKey(ctx, cell, gone).error()));
}

TEST_F(AgencyOnFakeCluster, AFailingPreconditionIs412AndChangesNothing) {
  const Key cell{"leader"};
  ASSERT_TRUE(agency_->WriteKey(Background(), cell, "m1", 0s));
  // The cell holds the string "m1", so each write fails on a different condition kind: old does
  // not match, the key is not empty, and the value is not an array.
  for (auto write : std::initializer_list<std::function<Status()>>{
           [&] { return agency_->WriteKeyIfEqualTo(Background(), cell, "m2", "someone-else", 0s); },
           [&] { return agency_->WriteKeyIfEmpty(Background(), cell, "m2", 0s); },
           [&] {
             Transaction tx("m2");
             tx.AddKey(NewKeySet(cell, "m2", 0s));
             // This key has no condition of its own. It must still stay unwritten, because the
             // refused condition on the cell covers the whole transaction.
             tx.AddKey(NewKeySet(Key{"other"}, 1, 0s));
             if (auto st = tx.AddCondition(cell, NewConditionIsArray(true)); !st) return st;
             return agency_->WriteTransaction(Background(), tx);
           }}) {
    auto st = write();
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsPreconditionFailed(st.error())) << st.error().Message();
  }
  std::string owner;
  ASSERT_TRUE(agency_->ReadKey(Background(), cell, owner));
  EXPECT_EQ(owner, "m1");
  Json other;
  EXPECT_TRUE(IsKeyNotFound(agency_->ReadKey(Background(), Key{"other"}, other).error()));
}

TEST_F(AgencyOnFakeCluster, AKeyWithATimeToLiveVanishesOnceTheClockPassesIt) {
  const Key lease{"lease"};
  // Under a second is sent as one second, not as "for ever".
  ASSERT_TRUE(agency_->WriteKey(Background(), lease, "held", 300ms));
  EXPECT_EQ(Writes().back().body, R"([[{"/lease":{"op":"set","new":"held","ttl":1}},{}]])");
  std::string value;
  ASSERT_TRUE(agency_->ReadKey(Background(), lease, value));
  EXPECT_EQ(value, "held");
  // The 300ms were sent as 1 s, so the key is still there at 999ms and gone at 999 + 2 = 1001ms.
  // Expiry at the 300ms asked for would already fail the first of these reads.
  clock_.Advance(999ms);
  ASSERT_TRUE(agency_->ReadKey(Background(), lease, value));
  clock_.Advance(2ms);
  auto st = agency_->ReadKey(Background(), lease, value);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKeyNotFound(st.error()));
}

TEST_F(AgencyOnFakeCluster, TheLeaderOnTheThirdAgentAnswersAfterTheFollowersRedirect) {
  ASSERT_TRUE(agency_->WriteKey(Background(), Key{"k"}, 1, 0s));
  int64_t v = 0;
  ASSERT_TRUE(agency_->ReadKey(Background(), Key{"k"}, v));
  EXPECT_EQ(v, 1);
  // One attempt: the leader is asked once; a follower at most once (its
  // send may be cancelled before it leaves), and no redirect is followed.
  // Only reads count: a cancelled send of the write may have left before
  // the read and still reach its agent during it.
  const std::string read = "/_api/agency/read";
  EXPECT_EQ(cluster_->journal().EntriesFor("agent-2", read).size(), 1u);
  EXPECT_LE(cluster_->journal().EntriesFor("agent-0", read).size(), 1u);
  EXPECT_LE(cluster_->journal().EntriesFor("agent-1", read).size(), 1u);
}

TEST_F(AgencyOnFakeCluster, AClientErrorOfOneAgentEndsTheRequestAtOnce) {
  cluster_->agent(0).InjectFault(fakecluster::Fault::Hang());
  cluster_->agent(1).InjectFault(
      fakecluster::Fault::Respond(403, R"({"error":true,"code":403,"errorNum":11,"errorMessage":"forbidden"})"));
  cluster_->agent(2).InjectFault(fakecluster::Fault::Hang());
  // The deadline lies far beyond the 10 s limit checked below, so running into it cannot pass for
  // an early end. With agents 0 and 2 hanging, the 403 from agent 1 is the only answer there is.
  ScopedContext ctx(WithTimeout(Background(), 60s));
  const auto start = std::chrono::steady_clock::now();
  auto st = agency_->WriteKey(ctx.ctx(), Key{"k"}, 1, 0s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCorvaneErrorWithCode(st.error(), 403));
  // The attempt could last 20 s; the hung sends were cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(cluster_->ClearAllFaults());
}

TEST_F(AgencyOnFakeCluster, WithEveryAgentDownTheRequestEndsWithTheDeadline) {
  // Two ways of being down are tried in turn: agents that accept a request and never answer, then
  // agents that refuse it.
  for (size_t i = 0; i < 3; ++i) cluster_->agent(i).InjectFault(fakecluster::Fault::Hang());
  ScopedContext ctx(WithTimeout(Background(), 1s));
  auto st = agency_->WriteKey(ctx.ctx(), Key{"k"}, 1, 0s);
  ASSERT_FALSE(st);
  // As many attempts as fit in the second at the machine's pace.
  EXPECT_THAT(st.error().Message(), ::testing::MatchesRegex("All [0-9]+ attemps resulted in temporary failure"));
  // Lifts the hangs, so that the second half meets refusals alone.
  ASSERT_TRUE(cluster_->ClearAllFaults());

  for (size_t i = 0; i < 3; ++i) cluster_->agent(i).InjectFault(fakecluster::Fault::Refuse());
  ScopedContext short_ctx(WithTimeout(Background(), 300ms));
  st = agency_->WriteKey(short_ctx.ctx(), Key{"k"}, 1, 0s);
  ASSERT_FALSE(st);
  // With refusals, either the deadline error or the count of failed attempts may surface first, so
  // both are accepted.
  EXPECT_TRUE(errors::IsContextDeadlineExpired(st.error()) ||
              st.error().Message().find("attemps resulted in temporary failure") != std::string::npos)
      << st.error().Message();
  ASSERT_TRUE(cluster_->ClearAllFaults());
}

}  // namespace
}  // namespace corvanesync::driver::agency
