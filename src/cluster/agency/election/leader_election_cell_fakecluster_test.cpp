// Election cells competing on the simulated agency; the cells read a manual
// clock, so expiries pass when the test says.
#include "cluster/agency/election/leader_election_cell.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/runtime/eventually.h"
#include "driver/v1/agency/connection.h"
#include "driver/v1/errors.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::agency::election {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const driver::agency::Key kCell{"corvanedb", "corvanesync", "leadership"};
constexpr Duration kTTL = 30s;

// Cells made by one test share the clock and the agency, so rivals differ only in the expiry and
// leadership each remembers. They hold clock_ by reference and must not outlive the fixture.
class ElectionOnFakeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1}).value();
    auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster_->agents()}).value();
    agency_ = driver::agency::NewAgency(
        conn->SetAuthentication(driver::RawAuthentication(cluster_->AuthorizationHeader())).value());
  }
  LeaderElectionCell NewCell() { return LeaderElectionCell(kCell, kTTL, clock_); }
  // A failed Update is recorded as a test failure and yields a default result, which reads as not
  // leading with an empty leader.
  UpdateResult Update(LeaderElectionCell& cell, const std::string& value) {
    auto r = cell.Update(Background(), *agency_, value);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(UpdateResult{});
  }
  // Rounds down as the cell does, so expected expiries can be compared exactly.
  int64_t Now() { return std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }
  Json Stored() { return cluster_->agency().Get("/corvanedb/corvanesync/leadership"); }
  // The last entry is the most recent write, which is how tests inspect what a cell just sent.
  std::vector<fakecluster::JournalEntry> Writes() {
    return cluster_->journal().EntriesFor("agent-0", "/_api/agency/write");
  }
  // A write that holds only while `value` leads the cell.
  Status WriteAs(const LeaderElectionCell& cell, const std::string& value) {
    driver::agency::Transaction tx;
    tx.AddKey(driver::agency::NewKeySet({"corvanedb", "corvanesync", "state"}, value, 0s));
    // The condition's keys are already full paths, hence AddConditionByFullKey rather than
    // AddCondition with a Key.
    for (const auto& [key, condition] : cell.GetLeaderCondition(value)) {
      if (auto st = tx.AddConditionByFullKey(key, condition); !st) return st;
    }
    return agency_->WriteTransaction(Background(), tx);
  }

  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<driver::agency::Agency> agency_;
};

TEST_F(ElectionOnFakeCluster, AMissingCellIsTakenOnConditionThatItIsStillEmpty) {
  auto cell = NewCell();
  auto r = Update(cell, "s1");
  EXPECT_EQ(r.leader, "s1");
  EXPECT_TRUE(r.isLeader);
  // Half of the 30 s lifetime, which leaves the leader another 15 s to renew before the cell
  // expires.
  EXPECT_EQ(r.delay, 15s);
  EXPECT_EQ(Stored(), (Json{{"data", "s1"}, {"ttl", Now() + 30}}));
  EXPECT_EQ(
      Json::parse(Writes().back().body),
      Json::parse(R"([[{"/corvanedb/corvanesync/leadership":{"op":"set","new":{"data":"s1","ttl":)" +
                  std::to_string(Now() + 30) + R"(}}},{"/corvanedb/corvanesync/leadership":{"oldEmpty":true}}]])"));
  EXPECT_EQ(cell.Read(Background(), *agency_).value(), "s1");
  EXPECT_TRUE(WriteAs(cell, "s1"));
  EXPECT_TRUE(driver::IsPreconditionFailed(WriteAs(cell, "s2").error()));
}

// The loser can get there in two ways: its write is refused and it reads again after the pause, or
// its first read already finds the winner's cell. The assertions hold for both.
TEST_F(ElectionOnFakeCluster, OfTwoCellsCompetingExactlyOneLeadsAndTheOtherFollowsIt) {
  auto a = NewCell();
  auto b = NewCell();
  std::optional<UpdateResult> ra, rb;
  {
    // The threads join at the end of this block, so both results are final before they are
    // compared below.
    std::jthread ta([&] { ra = Update(a, "a"); });
    std::jthread tb([&] { rb = Update(b, "b"); });
    // The loser of a race on the empty cell pauses 0.5 s on the clock.
    ASSERT_TRUE(testutil::Eventually([&] {
      if (clock_.PendingTimers() > 0) clock_.Advance(500ms);
      return ra && rb;
    }));
  }
  ASSERT_NE(ra->isLeader, rb->isLeader);
  const UpdateResult& leader = ra->isLeader ? *ra : *rb;
  const UpdateResult& follower = ra->isLeader ? *rb : *ra;
  EXPECT_EQ(follower.leader, leader.leader);
  EXPECT_EQ(Stored()["data"], leader.leader);
  // Rounding the expiry down costs less than a second and the loser's pause 0.5 s, so 25 s leaves
  // room below the full 30 s.
  EXPECT_GT(follower.delay, 25s);
}

TEST_F(ElectionOnFakeCluster, WhenTheLeaderStopsRenewingTheFollowerTakesOverJustAfterTheExpiry) {
  auto a = NewCell();
  auto b = NewCell();
  const int64_t start = Now();
  // Stores the expiry start + 30, which B then reads and waits for.
  ASSERT_TRUE(Update(a, "a").isLeader);
  auto r = Update(b, "b");
  EXPECT_FALSE(r.isLeader);
  EXPECT_EQ(r.leader, "a");
  EXPECT_EQ(r.delay, 30s);

  // A renews at half the lifetime; B's next call sees the new expiry.
  clock_.Advance(15s);
  r = Update(a, "a");
  EXPECT_TRUE(r.isLeader);
  // Renewed at start + 15, so the new expiry is 15 + 30 = 45 seconds after the start.
  EXPECT_EQ(Stored()["ttl"], start + 45);
  r = Update(b, "b");
  EXPECT_FALSE(r.isLeader);
  EXPECT_EQ(r.delay, 30s);

  // A stops. In the expiry's own second the cell still holds.
  clock_.Advance(30s);
  r = Update(b, "b");
  EXPECT_FALSE(r.isLeader);
  // Now equals the expiry, start + 45, so no time remains and the delay is raised to the minimum
  // pause.
  EXPECT_EQ(r.delay, 500ms);
  clock_.Advance(1s);
  r = Update(b, "b");
  EXPECT_TRUE(r.isLeader);
  // B takes the cell at start + 46, one second past the expiry, and 46 + 30 = 76.
  EXPECT_EQ(Stored(), (Json{{"data", "b"}, {"ttl", start + 76}}));
  EXPECT_TRUE(driver::IsPreconditionFailed(WriteAs(a, "a").error()));
  EXPECT_TRUE(WriteAs(b, "b"));

  // A, back, follows B.
  r = Update(a, "a");
  // A still counted itself leader under expiry start + 45; reading start + 76 instead demotes it.
  EXPECT_FALSE(r.isLeader);
  EXPECT_EQ(r.leader, "b");
}

TEST_F(ElectionOnFakeCluster, ARestartedProcessRecognisesItsOwnLiveCell) {
  auto before = NewCell();
  ASSERT_TRUE(Update(before, "s1").isLeader);
  const Json stored = Stored();
  clock_.Advance(10s);
  // A new object has neither seen an expiry nor led, which is the state that lets Update adopt a
  // live cell by its value.
  auto restarted = NewCell();
  auto r = Update(restarted, "s1");
  EXPECT_TRUE(r.isLeader);
  EXPECT_EQ(Stored()["ttl"], Now() + 30);
  // Element 1 of the transaction is its precondition: the adopted cell is renewed on the expiry
  // read from it, not on the cell being empty.
  EXPECT_EQ(Json::parse(Writes().back().body)[0][1],
            (Json{{"/corvanedb/corvanesync/leadership/ttl", {{"old", stored["ttl"]}}}}));
  // Equally new, but its value differs from the stored one, so it follows.
  auto other = NewCell();
  r = Update(other, "s2");
  EXPECT_FALSE(r.isLeader);
  EXPECT_EQ(r.leader, "s1");
}

TEST_F(ElectionOnFakeCluster, ResignHandsTheCellOver) {
  auto a = NewCell();
  auto b = NewCell();
  ASSERT_TRUE(Update(a, "a").isLeader);
  ASSERT_FALSE(Update(b, "b").isLeader);
  const size_t writes = Writes().size();
  ASSERT_TRUE(b.Resign(Background(), *agency_));  // not leading: nothing sent
  EXPECT_EQ(Writes().size(), writes);

  ASSERT_TRUE(a.Resign(Background(), *agency_));
  EXPECT_TRUE(Stored().is_null());
  EXPECT_EQ(a.Read(Background(), *agency_).value(), "");
  auto r = Update(b, "b");
  EXPECT_TRUE(r.isLeader);

  // A resign after the cell was taken over meanwhile is no error and
  // leaves the new leader's cell alone.
  clock_.Advance(31s);
  // B's expiry lies 30 s after its write, so 31 s later the cell is free for C.
  auto c = NewCell();
  ASSERT_TRUE(Update(c, "c").isLeader);
  // B still believes it leads and does send the delete, but C's expiry differs from the one B
  // wrote, so the precondition is refused and Resign reports success.
  EXPECT_TRUE(b.Resign(Background(), *agency_));
  EXPECT_EQ(Stored()["data"], "c");
}

// Needs no agency: the condition is built from the key and the value alone.
TEST(LeaderElectionCell, TheLeaderConditionIsTheCellsDataEqualToTheValue) {
  LeaderElectionCell cell(kCell, kTTL);
  auto conditions = cell.GetLeaderCondition("s1");
  ASSERT_EQ(conditions.size(), 1u);
  const auto& [key, condition] = *conditions.begin();
  EXPECT_EQ(key, "/corvanedb/corvanesync/leadership/data");
  EXPECT_EQ(condition->GetName(), "old");
  EXPECT_EQ(condition->GetValue(), "s1");
}

}  // namespace
}  // namespace corvanesync::agency::election
