/*
 * Drives trackers with made-up errors and reads the effect from two places: the lines a memory
 * writer has collected and the values of the counters. The two are checked separately because a
 * 503 is counted even when it stays quiet, while other failures are counted only when logged. Most
 * limits are those of the process-wide trackers, but the tests build their own, so no run or count
 * carries over from one test to the next. The last tests cover the notifiers for agency writes and
 * the filling in of default limits.
 */
#include "cluster/access/status_tracker.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "cluster/access/agency_notify.h"
#include "driver/v1/agency/agency.h"
#include "driver/v1/errors.h"

namespace corvanesync::access {
namespace {

class TrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StatusTracker> Make(int unavailableLimit, int otherLimit, std::string subject) {
    // The options are left at zero, so the limits passed as defaults take effect.
    return NewStatusTracker({}, unavailableLimit, otherLimit, counters_, std::move(subject));
  }
  size_t Lines() const { return writer_->Lines().size(); }
  std::string LastLine() const { return writer_->Lines().empty() ? "" : writer_->Lines().back(); }
  double Count(const char* code) { return counters_->WithLabelValues(code).Value(); }

  // Must stay declared before log_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  std::shared_ptr<logging::MemoryWriter> writer_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_ = logging::NewLogger({{.writer = writer_}});
  // Built directly and not registered, and new for each test since the fixture is, so counts start
  // at 0.
  std::shared_ptr<StatusCounters> counters_ = std::make_shared<StatusCounters>();
};

// The 503 sits below a wrapping error, so the tracker has to look through the wrap to recognize
// it.
Error Unavailable() { return errors::Wrap(driver::newCorvaneError(503, 0, "down"), "call"); }
Error Refused() {
  // The errno lies under two layers, as in a failed dial, though no connection is attempted. Each
  // call gives the same text, which makes a second one a repeat for the tracker.
  return errors::NetOp("dial", "tcp", "127.0.0.1:1", errors::Syscall("connect", errors::Errno(ECONNREFUSED)));
}

// With the agency's limits, a run of 503 answers warns at the 51st, 102nd...
TEST_F(TrackerTest, UnavailableRunsWarnOncePerLimit) {
  auto tracker = Make(50, 50, "Agency");
  for (int i = 1; i <= 102; ++i) {
    tracker->Track(log_, Unavailable());
    // Answers 1 to 50 stay within the limit; the 51st warns and sets the run to 0, so 51 more are
    // needed for the second line.
    const size_t want = i >= 102 ? 2 : i >= 51 ? 1 : 0;
    ASSERT_EQ(Lines(), want) << "after " << i;
  }
  EXPECT_NE(LastLine().find("Agency unavailable"), std::string::npos) << LastLine();
  EXPECT_EQ(Count("503"), 102);
}

TEST_F(TrackerTest, TrackAndLogLogsEveryUnavailableAnswer) {
  auto tracker = Make(50, 50, "Agency");
  for (int i = 0; i < 3; ++i) tracker->TrackAndLog(log_, Unavailable());
  EXPECT_EQ(Lines(), 3u);
  EXPECT_EQ(Count("503"), 3);
}

// A success, a database's error answer and an agency's answer without the
// key asked for (as at a first start) all show the server available.
TEST_F(TrackerTest, SuccessAndOtherDatabaseErrorsRestartTheRun) {
  for (const Error& between : {Error(), driver::newCorvaneError(404, 1202, "not found"),
                               errors::WithStack(driver::agency::KeyNotFoundError({"corvanedb"}))}) {
    // A new tracker starts each round with empty runs, while counters_ is shared by the three
    // rounds.
    auto tracker = Make(5, 0, "Coordinator");
    // Five answers reach the limit of 5 without exceeding it. If `between` did not end the run,
    // the first answer of the next five would be the sixth and would warn; as it is, the sixth
    // after the reset does.
    for (int i = 0; i < 5; ++i) tracker->Track(log_, Unavailable());
    tracker->Track(log_, between);
    for (int i = 0; i < 5; ++i) tracker->Track(log_, Unavailable());
    EXPECT_EQ(Lines(), 0u);
    tracker->Track(log_, Unavailable());
    EXPECT_EQ(Lines(), 1u);
    // The logger holds on to the old writer, so both are replaced together; otherwise Lines()
    // would read a writer that nothing writes to.
    writer_ = std::make_shared<logging::MemoryWriter>();
    log_ = logging::NewLogger({{.writer = writer_}});
  }
  EXPECT_EQ(Count("unknown"), 0);
}

// Limits 5 and 0: the same failure is logged and counted every time.
TEST_F(TrackerTest, CoordinatorLogsEveryRefusedConnection) {
  // The first refusal is logged as new; the second makes the count of repeats 1, which exceeds the
  // limit of 0.
  auto tracker = Make(5, 0, "Coordinator");
  tracker->Track(log_, Refused());
  tracker->Track(log_, Refused());
  EXPECT_EQ(Lines(), 2u);
  EXPECT_NE(LastLine().find("Coordinator connection refused"), std::string::npos) << LastLine();
  EXPECT_EQ(Count("ECONNREFUSED"), 2);
}

// Limits 50 and 50: a repeated failure is logged at the 1st and the 52nd time.
TEST_F(TrackerTest, AgencyLogsARepeatedFailureAtTheFirstAndFiftySecond) {
  auto tracker = Make(50, 50, "Agency");
  std::vector<int> logged;
  for (int i = 1; i <= 103; ++i) {
    const size_t before = Lines();
    tracker->Track(log_, Refused());
    if (Lines() > before) logged.push_back(i);
  }
  // After each warning the count of repeats restarts, so the distance between warnings is 51: 50
  // quiet repeats and the one that exceeds the limit.
  EXPECT_EQ(logged, (std::vector<int>{1, 52, 103}));
  EXPECT_EQ(Count("ECONNREFUSED"), 3);
}

TEST_F(TrackerTest, KindsInTableOrder) {
  struct Case {
    Error err;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {driver::ResponseError(errors::EndOfStream()), "EOF", "DBServer connection error"},
      {errors::ContextCanceled(), "CANCELED", "DBServer context canceled"},
      {errors::DeadlineExceeded(), "EXPIRED", "DBServer context deadline expired"},
      {errors::Timeout("slow", false), "timeout", "DBServer timeout (other)"},
      {errors::New("odd"), "unknown", "Unknown DBServer error"},
  };
  // One tracker serves all cases. Each description differs from the one before, so each is logged
  // at once and raises its own code to exactly 1.
  auto tracker = Make(5, 0, "DBServer");
  for (const Case& c : cases) {
    tracker->Track(log_, c.err);
    EXPECT_EQ(Count(c.code), 1) << c.code;
    EXPECT_NE(LastLine().find(c.message), std::string::npos) << LastLine();
  }
  // The last case is the unknown error, the one kind whose line carries this field.
  EXPECT_NE(LastLine().find("error-type"), std::string::npos) << LastLine();
}

// Both notifiers count into the same vector and are kept apart by the first label. The second
// label is the outcome and the third the step that failed, which is empty on success.
TEST(AgencyNotify, CountsOutcomesAndHandsBackTheFailureMessage) {
  auto counters = std::make_shared<AgencyWriteCounters>();
  auto save = NewAgencySaveNotify(counters, "failed to save state");
  auto remove = NewAgencyDeleteNotify(counters, "failed to delete state");
  EXPECT_EQ(save->NotifyWriteAgency(errors::New("refused")), "failed to save state");
  EXPECT_EQ(remove->NotifyWriteAgency(Error()), "");
  save->NotifyGetAgencyError();
  EXPECT_EQ(counters->WithLabelValues("save", "failure", "writekey").Value(), 1);
  EXPECT_EQ(counters->WithLabelValues("delete", "success", "").Value(), 1);
  EXPECT_EQ(counters->WithLabelValues("save", "failure", "client").Value(), 1);
  EXPECT_EQ(remove->NotifyWriteAgency(errors::New("x")), "failed to delete state");
  EXPECT_EQ(counters->WithLabelValues("delete", "failure", "deletekeys").Value(), 1);
}

TEST(StatusTrackerOptions, ZeroLimitsTakeTheDefaults) {
  // One limit is set and one is zero, so the call must keep the 3 and replace only the 0.
  StatusTrackerOptions options{.RecentUnavailableLimit = 3, .RecentOtherLimit = 0};
  options.setDefaults(5, 7);
  EXPECT_EQ(options.RecentUnavailableLimit, 3);
  EXPECT_EQ(options.RecentOtherLimit, 7);
}

}  // namespace
}  // namespace corvanesync::access
