/*
 * Checks the order and counting of applied groups, the stop at the first failing one, and the text
 * made from an error chain. The fixture sends the same four groups through applyLoggerEventGroups
 * each time, with a restorer that records calls and can refuse one, and a tracker that counts
 * reported failures. Truncation is routed into the same recorder, so one list shows the order
 * across all kinds.
 */
#include "tasks/shard/receive_wal_apply.h"

#include <gtest/gtest.h>

#include "base/retry/retry.h"
#include "tasks/shard/counters.h"

namespace corvanesync::shard {
namespace {

using access::Collection;

// Records every call as "<operation> <keys...>"; the call numbered
// `failAt` (from 0) fails for good.
class RecordingRestorer final : public access::Restorer {
 public:
  explicit RecordingRestorer(int failAt = -1) : failAt_(failAt) {}
  Status RemoveDocument(const Context&, const Collection&, const std::string& key) const override {
    return record("remove " + key);
  }
  Status RemoveDocuments(const Context&, const Collection&, const std::vector<std::string>& keys) const override {
    return record("remove " + fmt::format("{}", fmt::join(keys, " ")));
  }
  Status RestoreDocument(const Context&, const Collection&, const std::string& key,
                         const json::RawMessage&) const override {
    return record("restore " + key);
  }
  Status RestoreDocuments(const Context&, const Collection&, const std::vector<std::string>& keys,
                          const std::vector<json::RawMessage>& docs) const override {
    // The recorded text shows only the keys, so a missing or surplus document would go unnoticed
    // without this check.
    EXPECT_EQ(keys.size(), docs.size());
    return record("restore " + fmt::format("{}", fmt::join(keys, " ")));
  }
  Status Truncate(const Context&, const Collection&) const override { return record("truncate"); }

  // Mutable because the restorer's operations are const yet have to append here.
  mutable std::vector<std::string> calls;

 private:
  Status record(std::string call) const {
    calls.push_back(std::move(call));
    // The call is already in the list, so its index is the size less one: with failAt 1, "remove
    // C" makes the size 2 and is refused. The default of -1 matches no call. The error is
    // permanent because a retried call would get the next index and succeed, hiding the failure.
    if (static_cast<int>(calls.size()) - 1 == failAt_) return Fail(retry::Permanent(errors::New("refused")));
    return Ok();
  }
  const int failAt_;
};

class CountingTracker final : public access::StatusTracker {
 public:
  void Track(const logging::Logger&, const Error& err) override { failures += err ? 1 : 0; }
  void TrackAndLog(const logging::Logger& log, const Error& err) override { Track(log, err); }
  int failures = 0;
};

// Covers each kind, with a second restore after the truncate to show that the batch carries on
// past it.
std::vector<walGroup> Groups() {
  return {
      walGroup{
          .kind = walGroupKind::restore, .keys = {"A", "B"}, .docs = {json::RawMessage("{}"), json::RawMessage("{}")}},
      walGroup{.kind = walGroupKind::remove, .keys = {"C"}},
      walGroup{.kind = walGroupKind::truncate},
      walGroup{.kind = walGroupKind::restore, .keys = {"D"}, .docs = {json::RawMessage("{}")}},
  };
}

class ApplyTest : public ::testing::Test {
 protected:
  std::optional<std::string> Apply(const RecordingRestorer& r) {
    // The shard's truncation is the machine's; here it is recorded as the
    // restorer's.
    const ShardTruncater truncate = [&](const Context& c) { return r.Truncate(c, col_); };
    return applyLoggerEventGroups(ctx_.ctx(), Groups(), 1000, r, col_, truncate, tracker_, log_);
  }
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
  // The null client is enough because the recorder ignores the collection it is given.
  const Collection col_{::corvanesync::corvanedb::Database(nullptr, "db"), "col"};
  CountingTracker tracker_;
  const logging::Logger log_ = logging::NewLogger({});
};

TEST_F(ApplyTest, GroupsAreAppliedInOrderOneCallEachAndCounted) {
  // The counters outlive a single test, so the checks below compare differences with these
  // starting values.
  const double restored = restoredDocsCounter().Value(), removed = removedDocsCounter().Value();
  const double truncated = truncatedCollectionsCounter().WithLabelValues("wal").Value();
  RecordingRestorer r;
  EXPECT_EQ(Apply(r), std::nullopt);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"restore A B", "remove C", "truncate", "restore D"}));
  // Two keys, A and B, from the first group and D from the last.
  EXPECT_EQ(restoredDocsCounter().Value() - restored, 3);
  EXPECT_EQ(removedDocsCounter().Value() - removed, 1);
  EXPECT_EQ(truncatedCollectionsCounter().WithLabelValues("wal").Value() - truncated, 1);
  EXPECT_EQ(tracker_.failures, 0);
}

TEST_F(ApplyTest, AGroupThatFailsStopsTheBatchWithTheReasonOfItsKind) {
  // In the order of Groups, so that failAt picks both the refused call and its expected reason.
  const std::vector<std::string> reasons = {
      "Failed to restore documents: ", "Failed to remove documents: ", "Failed to truncate collection: "};
  for (int failAt = 0; failAt < 3; ++failAt) {
    SCOPED_TRACE(failAt);
    RecordingRestorer r(failAt);
    const auto reason = Apply(r);
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->starts_with(reasons[failAt])) << *reason;
    EXPECT_NE(reason->find("refused"), std::string::npos) << *reason;
    EXPECT_EQ(r.calls.size(), static_cast<size_t>(failAt + 1));  // nothing after the failed group
  }
  // The tracker is shared by the three rounds: the refused restore and the refused removal add one
  // each, since a permanent error ends the retry at its first attempt.
  EXPECT_EQ(tracker_.failures, 2);  // the truncation tracks its own failures
}

TEST(ErrorDiagnostic, ShowsEveryErrorOfTheChainWithItsKind) {
  // Wrapping puts the cause's text into the outer message too, so "disk full" is expected twice.
  const Error err = errors::Wrap(errors::New("disk full"), "RestoreDocuments failed");
  EXPECT_EQ(errorDiagnostic(err),
            R"(&errors.wrapped{msg: "RestoreDocuments failed: disk full", cause: &errors.leaf{msg: "disk full"}})");
}

}  // namespace
}  // namespace corvanesync::shard
