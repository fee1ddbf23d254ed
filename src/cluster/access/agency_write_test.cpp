// Conditional agency writes against the simulated agency.
#include "cluster/access/agency_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/access/errors.h"
#include "driver/v1/agency/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::access {
namespace {

using namespace std::chrono_literals;
using driver::agency::Key;

// Puts both kinds of call into one list, so the tests count recorded errors without telling Track
// from TrackAndLog.
struct recordingTracker final : StatusTracker {
  void Track(const logging::Logger&, const Error& err) override { tracked.push_back(err); }
  void TrackAndLog(const logging::Logger&, const Error& err) override { tracked.push_back(err); }
  std::vector<Error> tracked;
};

// Counts each outcome separately and returns a fixed text on failure, which the tests look for in
// the log.
struct recordingNotifier final : AgencyMetricsNotifier {
  void NotifyGetAgencyError() override { ++getErrors; }
  std::string NotifyWriteAgency(const Error& err) override {
    (err ? failures : successes)++;
    return err ? "Failed to save the thing" : "";
  }
  int getErrors = 0, failures = 0, successes = 0;
};

// The fixture is itself the controller handed to WriteTransaction. A test steers the outcome by
// changing leader or agencyError before it calls Write, then reads the counters and the captured
// log.
class AgencyWrites : public ::testing::Test, public AgencyController {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1}).value();
    auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster_->agents()}).value();
    agency_ = driver::agency::NewAgency(
        conn->SetAuthentication(driver::RawAuthentication(cluster_->AuthorizationHeader())).value());
    // Matches the initial value of leader, so the condition holds until a test changes one of the
    // two.
    cluster_->agency().Set("/corvanedb/corvanesync/leadership/data", "s1");
  }

  Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context&) override {
    if (agencyError) return Fail(agencyError);
    return agency_;
  }
  std::string GetAgencyClientID() override { return "master-1"; }
  driver::agency::ConditionsMap GetConditions() override {
    // Built anew on each call, so a changed leader takes effect with the next write.
    return {{"/corvanedb/corvanesync/leadership/data", driver::agency::NewConditionIfEqual(leader)}};
  }
  void PreconditionFailed() override { ++preconditionsFailed; }

  Status Write(AgencyMetricsNotifier* notifier) {
    // The zero duration stands for no expiry: the expected body in the first test has no
    // time-to-live beside "op" and "new".
    return WriteTransaction(Background(), {driver::agency::NewKeySet({"corvanedb", "corvanesync", "state"}, "v", 0s)},
                            *this, notifier, tracker, log);
  }
  std::vector<fakecluster::JournalEntry> Writes() {
    // One agent's journal is enough, since an agency connection sends each request to all agents.
    return cluster_->journal().EntriesFor("agent-0", "/_api/agency/write");
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<driver::agency::Agency> agency_;
  std::string leader = "s1";
  Error agencyError = Error();
  int preconditionsFailed = 0;
  recordingTracker tracker;
  recordingNotifier notifier;
  std::shared_ptr<logging::MemoryWriter> logged = std::make_shared<logging::MemoryWriter>();
  logging::Logger log = logging::NewLogger({logging::Output{.writer = logged}});
};

// The body is a list of transactions, here one, made of the operations, the conditions and the
// client ID in that order. A success must leave the tracker and the log empty.
TEST_F(AgencyWrites, AWriteCarriesTheControllersClientIdAndConditions) {
  ASSERT_TRUE(Write(&notifier));
  EXPECT_EQ(nlohmann::json::parse(Writes().back().body),
            nlohmann::json::parse(R"([[{"/corvanedb/corvanesync/state":{"op":"set","new":"v"}},
                                      {"/corvanedb/corvanesync/leadership/data":{"old":"s1"}},"master-1"]])"));
  EXPECT_EQ(cluster_->agency().Get("/corvanedb/corvanesync/state"), "v");
  EXPECT_EQ(notifier.successes, 1);
  EXPECT_TRUE(tracker.tracked.empty());
  EXPECT_TRUE(logged->Lines().empty());
}

TEST_F(AgencyWrites, AFailedPreconditionTellsTheControllerOnceAndStaysRecognisable) {
  // The agency still stores "s1", so the condition on "s2" makes it refuse the write.
  leader = "s2";
  // Runs the same failure without and with a notifier. The cast gives both list elements one type;
  // a bare nullptr beside a pointer would not let the list's type be deduced.
  for (recordingNotifier* n : {static_cast<recordingNotifier*>(nullptr), &notifier}) {
    // These two are reset so that each pass is checked for exactly one report. The log and
    // notifier.failures are left to add up, which is why they are checked after the loop.
    preconditionsFailed = 0;
    tracker.tracked.clear();
    auto st = Write(n);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("WriteTransaction failed")) << st.error().Message();
    EXPECT_TRUE(IsPreconditionFailed(st.error()));
    EXPECT_EQ(preconditionsFailed, 1);
    EXPECT_EQ(tracker.tracked.size(), 1u);
  }
  // Only the call with a notifier logged, once, at error level, with the
  // notifier's text.
  ASSERT_EQ(logged->Lines().size(), 1u);
  const auto line = nlohmann::json::parse(logged->Lines()[0]);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["message"], "Failed to save the thing");
  EXPECT_EQ(notifier.failures, 1);
  // A refused transaction must leave the key unset, not merely report an error.
  EXPECT_TRUE(cluster_->agency().Get("/corvanedb/corvanesync/state").is_null());
}

TEST_F(AgencyWrites, WithoutAnAgencyClientNothingIsSent) {
  agencyError = errors::New("no agency");
  auto st = Write(&notifier);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Agency get failed: no agency");
  EXPECT_EQ(notifier.getErrors, 1);
  // The missing client is tracked like a failed write, although the journal below shows that no
  // request went out.
  EXPECT_EQ(tracker.tracked.size(), 1u);
  EXPECT_TRUE(Writes().empty());
}

// The first call has an empty change list and the second has one change, so the count shows that
// update runs zero times and then once.
TEST(UpdateAgencyRetry, NoChangesCallNothingAndAFailedPreconditionEndsAtOnce) {
  int calls = 0;
  auto update = [&](const Context&, const KeyChangers&) -> Status {
    ++calls;
    // Wrapped in the way WriteTransaction does it, so the retry has to recognise the failed
    // precondition through the added text.
    return Fail(errors::Wrap(PreconditionFailedError(), "WriteTransaction failed"));
  };
  EXPECT_TRUE(UpdateAgencyRetry(Background(), {}, update));
  EXPECT_EQ(calls, 0);
  auto st = UpdateAgencyRetry(Background(), {driver::agency::NewKeyDelete(Key{"k"})}, update);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  // The timeout text stands before any failure, even one that ended the retrying on the first
  // attempt.
  EXPECT_TRUE(st.error().Message().starts_with("RetryWithContext timeout `2m0s`: ")) << st.error().Message();
  EXPECT_TRUE(IsPreconditionFailed(st.error()));
}

// The first call raises the count to 1 and fails, the second raises it to 2 and succeeds, so a
// plain error must lead to exactly one more attempt.
TEST(UpdateAgencyRetry, OtherFailuresAreRetriedUntilOneSucceeds) {
  int calls = 0;
  auto st = UpdateAgencyRetry(Background(), {driver::agency::NewKeyDelete(Key{"k"})},
                              [&](const Context&, const KeyChangers& changes) -> Status {
                                // Checked on each attempt: a retry must pass on the same changes
                                // as the first call.
                                EXPECT_EQ(changes.size(), 1u);
                                return ++calls < 2 ? Fail(errors::New("agency busy")) : Ok();
                              });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvanesync::access
