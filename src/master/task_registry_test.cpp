// The task registry's queries, predicates and channel cache, in memory.
#include "master/task_registry.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// Sets only the ID, type, persistence and channels. The database, worker, counter and cancellation
// mark keep their defaults, and several tests below rely on those being empty or zero.
TaskRegistryEntry RegistryEntry(std::string id, std::string data, std::string control, bool persistent = false) {
  TaskRegistryEntry e;
  e.ID = std::move(id);
  e.Task.Type = syncapi::TaskTypeSendShard;
  e.Task.Persistent = persistent;
  e.Task.Channels = {.Data = std::move(data), .Control = std::move(control)};
  return e;
}

std::vector<std::string> RegistryIDs(const std::vector<syncapi::TaskInfo>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.ID);
  return out;
}

// Runs one table of entry states through the three predicates the scheduler works with. The clock
// is not advanced, so the cases place the moment of cancellation relative to a fixed now.
TEST(TaskRegistry, PredicatesDecideAssignmentAndCleanupWithTheCancellationBoundaryAt300Seconds) {
  ManualClock clock;
  const auto needsCleanup = TaskPredicates::NeedsCleanup(clock);
  const MonoTime now = clock.Monotonic();
  struct Case {
    const char* name;
    bool persistent;
    std::string worker;
    int counter;
    bool cancelled;
    std::optional<MonoTime> seen;
    bool unassigned, needsAssignment, cleanup;
  };
  // The last three columns are unassigned, needsAssignment and cleanup. A lost worker shows as an
  // empty worker ID with a counter above 0: persistent with counter 1 is assigned again,
  // non-persistent with counter 2 goes to cleanup instead. A cancelled entry counts as neither
  // unassigned nor needing assignment, even without a worker.
  const Case cases[] = {
      {"registered", false, "", 0, false, {}, true, true, false},
      {"assigned", false, "w1", 1, false, {}, false, false, false},
      {"persistent, lost its worker", true, "", 1, false, {}, true, true, false},
      {"non-persistent, lost its worker", false, "", 2, false, {}, true, false, true},
      {"cancelled, not yet seen", false, "", 0, true, {}, false, false, false},
      {"cancelled, seen exactly 300 s ago", false, "", 0, true, now - 300s, false, false, false},
      {"cancelled, seen 300 s and 1 ns ago", false, "w1", 1, true, now - 300s - 1ns, false, false, true},
      {"cancelled persistent, lost its worker, seen now", true, "", 1, true, now, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRegistryEntry e = RegistryEntry("t", "d", "c", c.persistent);
    e.Assignment = {.WorkerID = c.worker, .CreatedAt = {}, .Counter = c.counter};
    e.Cancelled = c.cancelled;
    // Cleanup of a cancelled entry is measured from this time and needs strictly more than 300 s:
    // exactly 300 s gives false, one nanosecond more gives true. Without a value the entry stays.
    e.cancelledSeenAt = c.seen;
    EXPECT_EQ(TaskPredicates::Unassigned(e), c.unassigned);
    EXPECT_EQ(TaskPredicates::NeedsAssignment(e), c.needsAssignment);
    EXPECT_EQ(needsCleanup(e), c.cleanup);
  }
}

TEST(TaskRegistry, FieldPredicatesMatchExactlyAndAnEmptyArgumentMatchesAnEmptyField) {
  TaskRegistry r;
  TaskRegistryEntry a = RegistryEntry("a", "d1", "");
  a.Task.Database = "db";
  a.Task.Collection = "c";
  a.Task.ShardIndex = 2;
  a.Task.TargetID = "t1";
  a.Assignment.WorkerID = "w1";
  // Leaves the database and the worker empty, which is what the query with empty arguments further
  // down has to find.
  TaskRegistryEntry b = RegistryEntry("b", "d2", "");
  b.Task.Type = syncapi::TaskTypeSendInventory;
  b.Cancelled = true;
  r.SaveTaskEntry(a);
  r.SaveTaskEntry(b);
  EXPECT_EQ(RegistryIDs(r.AllTasks()), (std::vector<std::string>{"a", "b"}));  // cancelled ones too
  // Predicates in one list must all hold. Here six of them agree on "a"; the last query of this
  // test pairs a matching database with shard index 3, while "a" has 2, and gets nothing.
  EXPECT_EQ(RegistryIDs(r.AllTasks({TaskPredicates::ByDatabase("db"), TaskPredicates::ByCollection("c"),
                                    TaskPredicates::ByShardIndex(2), TaskPredicates::ByTarget("t1"),
                                    TaskPredicates::ByWorker("w1"), TaskPredicates::ByType("send-shard")})),
            std::vector<std::string>{"a"});
  // An empty argument is compared like any other value rather than meaning "no filter". Entry "a"
  // has "db" and "w1", so "b" alone is left.
  EXPECT_EQ(RegistryIDs(r.AllTasks({TaskPredicates::ByDatabase(""), TaskPredicates::ByWorker("")})),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(r.AllTasks({TaskPredicates::ByDatabase("db"), TaskPredicates::ByShardIndex(3)}).empty());
}

// Follows one entry through assignment, refusal, unassignment and cancellation. AssignTask,
// UnassignTask and CancelTask return a changed copy with a flag, so the test stores the copy
// itself wherever the next step depends on it.
TEST(TaskRegistry, AssignTaskRefusesUnknownOtherWorkersAndCancelledTasksAndKeepsTheCounter) {
  ManualClock clock;
  TaskRegistry r;
  r.SaveTaskEntry(RegistryEntry("t", "d", "c"));

  auto missing = r.AssignTask("nope", "w1", clock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(syncapi::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "task 'nope' not found: not found");

  auto first = r.AssignTask("t", "w1", clock).value();
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first.first.Assignment.WorkerID, "w1");
  EXPECT_EQ(first.first.Assignment.Counter, 1);
  EXPECT_EQ(first.first.Assignment.CreatedAt, ::corvanesync::json::Time::FromWall(clock.Now()));
  EXPECT_EQ(r.Tasks.at("t").Assignment.Counter, 0);  // a query changes nothing
  r.Tasks["t"] = first.first;

  // Assigning again to the worker that already holds the task succeeds with the flag false; a
  // different worker gets an error.
  EXPECT_FALSE(r.AssignTask("t", "w1", clock).value().second);
  auto other = r.AssignTask("t", "w2", clock);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "task 't' is already assigned to worker 'w1'");

  // The predicate sees the current assignment. The task is held by w1, so asking for w2 leaves it
  // alone; the call without a predicate then unassigns it.
  auto [unassigned, changed] = r.UnassignTask("t", [](const syncapi::TaskAssignment& a) { return a.WorkerID == "w2"; });
  EXPECT_FALSE(changed);
  std::tie(unassigned, changed) = r.UnassignTask("t");
  ASSERT_TRUE(changed);
  EXPECT_EQ(unassigned.Assignment.WorkerID, "");
  EXPECT_TRUE(unassigned.Assignment.CreatedAt.IsZero());
  r.Tasks["t"] = unassigned;
  // Unassigning cleared the worker and the time but kept the counter at 1, so the next assignment
  // makes it 2. The result is not stored, so the entry is still without a worker when it is
  // cancelled next.
  EXPECT_EQ(r.AssignTask("t", "w2", clock).value().first.Assignment.Counter, 2);

  // A cancellation that won the race with the scheduler: the task must not
  // start on a worker, since its entry is about to go.
  r.Tasks["t"] = r.CancelTask("t").first;
  auto cancelled = r.AssignTask("t", "w2", clock);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(cancelled.error()));
  EXPECT_EQ(cancelled.error().Message(), "task 't' is cancelled: precondition failed");
  EXPECT_FALSE(r.CancelTask("nope").second);
}

TEST(TaskRegistry, UnassignTasksAsksEveryEntryAndKeepsCounters) {
  TaskRegistry r;
  for (const char* id : {"a", "b", "c"}) r.SaveTaskEntry(RegistryEntry(id, std::string("d") + id, ""));
  // Starts with a nonzero time so that the check for a cleared CreatedAt below can tell the
  // difference.
  r.Tasks["a"].Assignment = {
      .WorkerID = "w1", .CreatedAt = ::corvanesync::json::Time::FromWall(WallTime(1s)), .Counter = 3};
  r.Tasks["b"].Assignment = {.WorkerID = "w2", .CreatedAt = {}, .Counter = 1};
  // Entry "c" has no worker, and its empty ID also differs from "w2", so it is returned along with
  // "a". A caller that wants assigned entries alone must exclude the empty ID in its predicate.
  const auto out = r.UnassignTasks([](const syncapi::TaskAssignment& a) { return a.WorkerID != "w2"; });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "a");
  EXPECT_EQ(out[0].Assignment.WorkerID, "");
  EXPECT_TRUE(out[0].Assignment.CreatedAt.IsZero());
  EXPECT_EQ(out[0].Assignment.Counter, 3);
  EXPECT_EQ(out[1].ID, "c");
}

// The cache holds a name exactly while some entry uses it, with each
// user's ID once, in the order saved.
TEST(TaskRegistry, ChannelCacheFollowsSavesAndRemovals) {
  TaskRegistry r;
  r.SetDefaults();
  r.SaveTaskEntry(RegistryEntry("b", "shared", "ctl-b"));
  r.SaveTaskEntry(RegistryEntry("a", "shared", "ctl-a"));
  // Uses one name for both data and control; its ID must still be listed once under that name.
  r.SaveTaskEntry(RegistryEntry("same", "both", "both"));
  r.SaveTaskEntry(RegistryEntry("none", "", ""));
  r.SaveTaskEntry(RegistryEntry("b", "shared", "ctl-b"));  // saved again: listed once

  // The order is that of the first save, "b" before "a", and saving "b" again neither moves nor
  // repeats it.
  EXPECT_EQ(RegistryIDs(r.TasksByChannel("shared")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(RegistryIDs(r.TasksByChannel("both")), std::vector<std::string>{"same"});
  EXPECT_EQ(r.channelCache->size(), 4u);  // shared, ctl-b, ctl-a, both: never ""
  EXPECT_FALSE(r.IsTopicInUse(""));
  EXPECT_TRUE(r.TasksByChannel("unknown").empty());

  // "shared" still has "a" as a user and stays, while "ctl-b" loses its last user and goes.
  r.removeTask(r.Tasks.at("b"));
  EXPECT_TRUE(r.IsTopicInUse("shared"));
  EXPECT_FALSE(r.IsTopicInUse("ctl-b"));
  EXPECT_EQ(RegistryIDs(r.TasksByChannel("shared")), std::vector<std::string>{"a"});
  r.removeTask(r.Tasks.at("a"));
  r.removeTask(r.Tasks.at("same"));
  EXPECT_FALSE(r.IsTopicInUse("shared"));
  EXPECT_FALSE(r.IsTopicInUse("both"));
  EXPECT_EQ(r.channelCache->size(), 0u);
  EXPECT_EQ(RegistryIDs(r.AllTasks()), std::vector<std::string>{"none"});
}

TEST(TaskRegistry, ALoadedRecordGetsItsDefaultsAndItsCache) {
  const std::string stored = R"({"structureVersion":"0.1","messageTimeout":0,"tasks":{
      "t1":{"id":"t1","task":{"type":"send-shard","channels":{"data":"d1","control":"c1"}},
            "assignment":{"worker_id":"w1","created_at":"2024-05-06T07:08:09Z","counter":2},"cancelled":false}}})";
  TaskRegistry r;
  ASSERT_TRUE(::corvanesync::json::Unmarshal(stored, r));
  // The channel cache is not part of the stored record, so it is absent after decoding until
  // SetDefaults builds it from the tasks.
  EXPECT_FALSE(r.channelCache);
  r.SetDefaults();
  EXPECT_EQ(r.MessageTimeout, 1h);
  EXPECT_EQ(RegistryIDs(r.TasksByChannel("c1")), std::vector<std::string>{"t1"});
  EXPECT_EQ(r.Tasks.at("t1").Assignment.Counter, 2);

  // Zero means unset and becomes one hour. Other values are raised to at least five minutes: -1 ns
  // and 4 min both become 5 min, while 6 min is kept.
  for (const auto& [given, kept] :
       std::vector<std::pair<Duration, Duration>>{{0ns, 1h}, {-1ns, 5min}, {4min, 5min}, {6min, 6min}}) {
    TaskRegistry m;
    m.MessageTimeout = given;
    m.SetDefaults();
    EXPECT_EQ(m.MessageTimeout, kept);
  }
}

// Compares the exact stored text: a false cancelled flag and an empty worker_id are written,
// whereas a zero counter, a false persistent flag and an empty control channel are left out.
TEST(TaskRegistry, StoredEntriesAlwaysCarryTheCancelledFlag) {
  TaskRegistryEntry e = RegistryEntry("t1", "d", "");
  EXPECT_EQ(::corvanesync::json::Marshal(e).value(),
            R"({"id":"t1","task":{"type":"send-shard","channels":{"data":"d"}},)"
            R"("assignment":{"worker_id":"","created_at":"0001-01-01T00:00:00Z"},"cancelled":false})");
}

TEST(TaskRegistry, WorkersSortByTheirAssignmentsCancelledOnesIncluded) {
  TaskRegistry r;
  const auto assign = [&](const std::string& id, const std::string& worker, bool cancelled) {
    TaskRegistryEntry e = RegistryEntry(id, "d" + id, "");
    e.Assignment.WorkerID = worker;
    e.Cancelled = cancelled;
    r.SaveTaskEntry(e);
  };
  assign("1", "busy", false);
  assign("2", "busy", false);
  assign("3", "busy", false);
  assign("4", "one", true);
  // Listed in the reverse of the expected order. The counts are 3 for busy, 1 for one and 0 for
  // idle; the single task of "one" is cancelled and still counts.
  std::vector<WorkerRegistration> workers{{.ID = "busy"}, {.ID = "one"}, {.ID = "idle"}};
  r.SortWorkersByAssignments(workers);
  EXPECT_EQ(workers[0].ID, "idle");
  EXPECT_EQ(workers[1].ID, "one");
  EXPECT_EQ(workers[2].ID, "busy");
}

}  // namespace
}  // namespace corvanesync::syncmaster
