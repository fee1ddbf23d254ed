/*
 * Checks how a replication status is turned into text and which state predicates hold for it,
 * using tables of inputs and expected results. The message parsers are tested alone first, then
 * the status whose text ends with such a message, then the options for cancelling. The loops use
 * EXPECT, so one failing row does not hide the rows after it.
 */
#include "app/migration/replication_status.h"

#include <gtest/gtest.h>

namespace corvanesync::migration {
namespace {

TEST(TryParseStatusMessage, ShowsStructuredMessagesAsLinesAndAnythingElseUnchanged) {
  // Empty parts leave no blank line: reason "r" and sync errors "s" give two lines. JSON null and
  // objects without a known key show nothing, while an array or a truncated object comes back as
  // it was. The db_errors value is JSON text inside JSON, hence the doubled escaping; when it is
  // not an object, its text is shown as is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Replication is running", "Replication is running"},
      {"", ""},
      {"[1,2]", "[1,2]"},
      {"{\"reason\": \"broken", "{\"reason\": \"broken"},
      {"null", ""},
      {"{}", ""},
      {"{\"other\":\"x\"}", ""},
      {R"({"reason":"r","sync_errors":"s"})", "r\ns"},
      {R"({"reason":"r","db_errors":"{\"db1\":[\"e1\",\"e2\"]}","sync_errors":"s"})",
       "r\nDB db1 sync error: e1\nDB db1 sync error: e2\ns"},
      {R"({"db_errors":"not an object"})", "not an object"},
      {R"({"db_errors":"{\"db1\":[]}"})", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(tryParseStatusMessage(text), shown) << text;
}

TEST(TryParseDBSyncErrorsMessage, GivesOneLinePerErrorOrTheTextUnchanged) {
  EXPECT_EQ(tryParseDBSyncErrorsMessage(R"({"a":["x"],"b":["y","z"]})"),
            "DB a sync error: x\nDB b sync error: y\nDB b sync error: z");
  EXPECT_EQ(tryParseDBSyncErrorsMessage(""), "");
  // A plain string where a list of errors belongs does not fit the shape, so the whole input is
  // returned untouched.
  EXPECT_EQ(tryParseDBSyncErrorsMessage(R"({"a":"x"})"), R"({"a":"x"})");
}

TEST(DeploymentReplicationStatus, StringShowsPhaseProgressAndMessage) {
  struct Case {
    DeploymentReplicationStatus status;
    std::string text;
  };
  // A phase, when set, replaces "Initializing..." and is shown even without Started. The
  // percentage is cut off, not rounded: 0.426 gives 42% and 0.999 gives 99%. Zero progress prints
  // no line.
  const std::vector<Case> cases = {
      {{}, "Not started"},
      {{.Started = true}, "Initializing..."},
      {{.Started = true, .Progress = 0.5, .Phase = "In-Progress"}, "Phase: In-Progress\nProgress: 50%"},
      {{.Started = true, .Progress = 0.426f, .Phase = "In-Progress", .Message = "m"},
       "Phase: In-Progress\nProgress: 42%\nm"},
      {{.Progress = 1, .Phase = "Completed"}, "Phase: Completed\nProgress: 100%"},
      {{.Started = true, .Progress = 0.999f}, "Initializing...\nProgress: 99%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.String(), c.text);
}

TEST(DeploymentReplicationStatus, PredicatesFollowStartedPhaseAndProgress) {
  struct Case {
    const char* name;
    DeploymentReplicationStatus status;
    bool inProgress, stopping, failed, finished, allInSync;
  };
  // The last three rows separate Started from the phase: Completed counts as finished only while
  // Started is unset, and In-Progress counts as running only while it is set. Full progress gives
  // AllInSync for the running and stopping rows, but not for the finished one.
  const std::vector<Case> cases = {
      {"running", {.Started = true, .Progress = 0.5, .Phase = "In-Progress"}, true, false, false, false, false},
      {"running in sync", {.Started = true, .Progress = 1, .Phase = "In-Progress"}, true, false, false, false, true},
      {"almost", {.Started = true, .Progress = 0.999f, .Phase = "In-Progress"}, true, false, false, false, false},
      {"stopping", {.Progress = 1, .Phase = "Stopping"}, false, true, false, false, true},
      {"failed", {.Phase = "Failed"}, false, false, true, true, false},
      {"completed in sync", {.Progress = 1, .Phase = "Completed"}, false, false, false, true, false},
      {"started completed", {.Started = true, .Progress = 1, .Phase = "Completed"}, false, false, false, false, true},
      {"not started in progress", {.Phase = "In-Progress"}, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.IsInProgress(), c.inProgress) << c.name;
    EXPECT_EQ(c.status.IsStopping(), c.stopping) << c.name;
    EXPECT_EQ(c.status.IsFailed(), c.failed) << c.name;
    EXPECT_EQ(c.status.IsFinished(), c.finished) << c.name;
    EXPECT_EQ(c.status.AllInSync(), c.allInSync) << c.name;
  }
}

TEST(CancellationOptions, StringAndEqual) {
  const CancellationOptions defaults;
  EXPECT_EQ(defaults.String(), "EnsureInSync=true, SourceServerMode=default");
  const CancellationOptions readOnly{.EnsureInSync = false, .SourceServerMode = "readonly"};
  EXPECT_EQ(readOnly.String(), "EnsureInSync=false, SourceServerMode=readonly");
  EXPECT_TRUE(defaults.Equal(CancellationOptions{}));
  EXPECT_FALSE(defaults.Equal(readOnly));
}

}  // namespace
}  // namespace corvanesync::migration
