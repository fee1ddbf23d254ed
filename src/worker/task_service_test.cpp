/*
 * Drives the task service against a fake master, a local queue and fake task workers that record
 * what they were built with and how they were called. The fixture wires these together and lets
 * each test change what the getters return. The validation and token loops run on a context with a
 * manual clock, which tests advance step by step, while conditions reached by other threads are
 * polled. A test that starts tasks must end them, either through the validation loop's shutdown or
 * by stopping the fake workers, because destroying the service joins their threads.
 */
#include "worker/task_service.h"

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "worker/status_service.h"
#include "worker/task_testing.h"

namespace corvanesync::syncworker {
namespace {

using namespace std::chrono_literals;
using testing::FakeTaskWorker;
using testing::MemoryLogs;

// What a constructor was given.
struct Made {
  std::string type;
  std::string publisherTopic;  // empty: no publisher
  bool remote = false;
  int64_t minRF = 0, maxRF = 0;
  int64_t serverID = 0;
};

// Derives the channel names from the ID: "t1" gives data-t1 and control-t1. Requests with
// different IDs thus carry different task data and do not trip the duplicate check.
syncapi::StartTaskRequest Request(std::string id, syncapi::TaskType type, int shard = 0) {
  syncapi::StartTaskRequest r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Channels = {.Data = "data-" + r.ID, .Control = "control-" + r.ID};
  r.Database = "db";
  r.Collection = "col";
  r.ShardIndex = shard;
  return r;
}

// Fills in only the ID and the assigned worker, the two fields that Validate's outcome depends on.
syncapi::TaskInfo Assigned(std::string id, std::string workerID) {
  syncapi::TaskInfo t;
  t.ID = std::move(id);
  t.Assignment.WorkerID = std::move(workerID);
  return t;
}

class TaskServiceTest : public ::testing::Test {
 public:
  explicit TaskServiceTest(int capacity = 16) : service(capacity) {
    // The queue gets the real clock, so moving the manual clock affects the service's loops but
    // not the queue.
    queue = direct::NewDirectMessageQueueLocal(
                {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs, RealClock(),
                [] { return Result<uint64_t>(uint64_t{1} << 30); })
                .value();
    // A second handle to the same queue: a test can clear localMQ to imitate an unconfigured
    // worker while queue keeps the object for later use.
    localMQ = queue;
    statuses.Initialize(*logs, masterClient);
    service.Initialize(*logs, queue::NewNullPublisherLog(), masterClient, statuses, Getters(), Constructors(),
                       defaultMessageTimeout);
  }
  // Ends the validation loop, which stops the tasks, and joins it before the members are
  // destroyed. Without this the service's destructor could wait forever for a running task.
  ~TaskServiceTest() override {
    loop.cancel()();
    if (validation.joinable()) validation.join();
  }

  TaskServiceGetters Getters() {
    // Each getter reads the fixture's fields when it is called, so a change made after Initialize
    // takes effect at the next StartTask.
    return {
        .getWorkerID = [this] { return workerID; },
        .getServerID = [this] { return serverID.load(); },
        .getCluster = [this]() -> Result<ClusterPtr> {
          // Wrapping keeps the 503 status recognisable, which StartTaskErrors relies on even after
          // the service has wrapped the error again.
          if (!cluster) return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "cluster not yet configured"));
          return cluster;
        },
        .getLocalMQ = [this]() -> Result<MessageQueuePtr> {
          if (!localMQ) {
            return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "message queue not yet configured"));
          }
          return localMQ;
        },
        .createRemoteMQ = [this](const Context&, const syncapi::Endpoint&,
                                 const syncapi::TLSAuthentication&) -> Result<MessageQueuePtr> {
          if (remoteFails) return Fail(errors::New("no remote queue"));
          // The local queue doubles as the remote one, as these tests only check whether a remote
          // queue was passed.
          return MessageQueuePtr(queue);
        },
        .getReplicationFactorLimits =
            [] {
              return std::pair<int64_t, int64_t>{2, 3};
            },
        .getExcludeRootUserSync = [] { return true; },
    };
  }

  // Every constructor records its arguments and makes a FakeTaskWorker.
  TaskWorkerConstructors Constructors() {
    auto make = [this](syncapi::CommonConfig config, Made made) -> TaskWorkerPtr {
      made.serverID = config.ServerID;
      auto w = std::make_shared<FakeTaskWorker>(std::move(config));
      std::lock_guard lock(mu);
      // A worker made for a known ID is discarded by the service.
      made_.try_emplace(w->config.TaskID, made);
      workers_.try_emplace(w->config.TaskID, w);
      return w;
    };
    auto topic = [](const PublisherPtr& p) { return p ? p->Topic() : std::string(); };
    // The lambdas capture by copy because make and topic are locals that end with this function,
    // while the service keeps the constructors.
    return {
        .NewSendShardWorker =
            [=](syncapi::CommonConfig c, ClusterPtr, MessageQueuePtr remote, server::StatusAPI&, PublisherPtr p) {
              return make(std::move(c), {"send-shard", topic(p), remote != nullptr});
            },
        .NewReceiveShardWorker =
            [=](syncapi::CommonConfig c, ClusterPtr, MessageQueuePtr remote, server::StatusAPI&, PublisherPtr p) {
              return make(std::move(c), {"receive-shard", topic(p), remote != nullptr});
            },
        .NewSendInventoryWorker =
            [=](syncapi::CommonConfig c, ClusterPtr, std::shared_ptr<syncapi::API>, PublisherPtr p) {
              // This constructor takes no remote queue, so the flag is a plain false.
              return make(std::move(c), {"send-inventory", topic(p), false});
            },
        .NewReceiveInventoryWorker =
            [=](syncapi::CommonConfig c, ClusterPtr, server::StatusAPI&, MessageQueuePtr remote,
                std::shared_ptr<syncapi::API>, int64_t minRF, int64_t maxRF) {
              // No publisher is passed for this type, hence the empty topic; the two replication
              // limits are recorded instead.
              return make(std::move(c), {"receive-inventory", "", remote != nullptr, minRF, maxRF});
            },
    };
  }

  // Throws for an ID for which no worker was made, so call it only after a StartTask that reached
  // a constructor.
  std::shared_ptr<FakeTaskWorker> Worker(const std::string& id) {
    std::lock_guard lock(mu);
    return workers_.at(id);
  }
  Made MadeFor(const std::string& id) {
    std::lock_guard lock(mu);
    return made_.at(id);
  }
  size_t WorkersMade() {
    std::lock_guard lock(mu);
    return workers_.size();
  }

  // Runs the validation loop on the manual clock.
  void StartValidation() {
    // The loop's thread writes validationResult, so read it only after joining validation.
    validation = std::jthread([this] { validationResult = service.RunTaskValidation(loop.ctx()); });
  }
  // Moves the manual clock on in steps of `step` until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond, Duration step = 1s) {
    // The condition is checked before each step, so the clock stops moving as soon as it holds.
    return testutil::Eventually([&] {
      if (cond()) return true;
      clock.Advance(step);
      return false;
    });
  }

  // Members are built in this order and destroyed in reverse. The client needs the master's
  // endpoint, the service uses everything above it, and loop needs the clock. The validation
  // thread comes last so that it is gone before anything it uses.
  ManualClock clock;
  fakemaster::FakeMaster master;
  std::shared_ptr<syncapi::API> masterClient =
      syncapi::NewCorvaneSyncClient(syncapi::Endpoint{master.Endpoint()}, true, true, nullptr,
                                    {.JWTSecret = fakemaster::FakeMaster::kJWTSecret})
          .value();
  std::shared_ptr<MemoryLogs> logs = std::make_shared<MemoryLogs>();
  std::shared_ptr<direct::DirectLocalMQ> queue;
  statusService statuses;

  std::string workerID = "worker-1";
  std::atomic<int64_t> serverID{7};
  ClusterPtr cluster = std::make_shared<testing::FakeCluster>();
  MessageQueuePtr localMQ;
  bool remoteFails = false;

  std::mutex mu;
  std::map<std::string, Made> made_;                                // guarded by mu
  std::map<std::string, std::shared_ptr<FakeTaskWorker>> workers_;  // guarded by mu

  taskService service;
  // Carries the manual clock into the service's waits and retries. Its limit of 1000 h lies far
  // beyond what the tests advance, so it ends by cancel.
  ScopedContext loop{WithTimeoutOn(Background(), 1000h, clock)};
  Status validationResult = Ok();
  std::jthread validation;
};

TEST_F(TaskServiceTest, StartTaskErrors) {
  struct Case {
    std::string name;
    std::function<void(TaskServiceTest&, syncapi::StartTaskRequest&)> setup;
    int code;  // 0: not a status error
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no ID", [](auto&, auto& r) { r.ID.clear(); }, 400, "missing ID"},
      {"unknown type", [](auto&, auto& r) { r.Type = "copy-everything"; }, 400, "unknown task type 'copy-everything'"},
      {"not registered", [](auto& t, auto&) { t.serverID = 0; }, 0, "serverID == 0"},
      {"no cluster", [](auto& t, auto&) { t.cluster = nullptr; }, 503, "getCluster failed: cluster not yet configured"},
      {"no local queue", [](auto& t, auto&) { t.localMQ = nullptr; }, 503,
       "NewLocalPublisher failed: getLocalMQ failed: message queue not yet configured"},
      {"no remote queue", [](auto& t, auto&) { t.remoteFails = true; }, 0, "createRemoteMQ failed: no remote queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A send-shard task needs both a publisher and a remote queue, so this one type can reach each
    // of the failures listed.
    syncapi::StartTaskRequest r = Request("t1", syncapi::TaskTypeSendShard);
    // Restores a working setup before each case, so that a case fails only for its own change.
    serverID = 7;
    cluster = std::make_shared<testing::FakeCluster>();
    localMQ = queue;
    remoteFails = false;
    c.setup(*this, r);
    Status st = service.StartTask(Background(), r);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.text), std::string::npos) << st.error().Message();
    int code = 0;
    // A plain error counts as code 0, which lets one comparison cover both kinds of case.
    EXPECT_EQ(syncapi::IsStatusError(st.error(), &code) ? code : 0, c.code);
    EXPECT_TRUE(service.TaskIDs().empty());
  }
  // Each of these failures comes before a constructor is called, so no worker may have been made.
  EXPECT_EQ(WorkersMade(), 0u);
}

// A worker that runs the sending tasks only, as the agent's, refuses a
// receiving task with a clear answer.
TEST_F(TaskServiceTest, ATaskOfATypeThisWorkerDoesNotRunIsRefused) {
  TaskWorkerConstructors sending = Constructors();
  // An empty std::function is how a worker declares that it does not run a task type; the service
  // tests for it before it calls.
  sending.NewReceiveShardWorker = nullptr;
  sending.NewReceiveInventoryWorker = nullptr;
  service.Initialize(*logs, queue::NewNullPublisherLog(), masterClient, statuses, Getters(), sending,
                     defaultMessageTimeout);
  // The cluster and server ID checks come before the check on the type, so both must pass for this
  // refusal to show.
  serverID = 7;
  cluster = std::make_shared<testing::FakeCluster>();
  for (const syncapi::TaskType& type : {syncapi::TaskTypeReceiveShard, syncapi::TaskTypeReceiveInventory}) {
    SCOPED_TRACE(type);
    Status st = service.StartTask(Background(), Request("t-" + type, type));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(fmt::format("task type '{}' is not run by this worker", type)),
              std::string::npos)
        << st.error().Message();
    int code = 0;
    EXPECT_TRUE(syncapi::IsStatusError(st.error(), &code));
    EXPECT_EQ(code, 400);
  }
  EXPECT_TRUE(service.TaskIDs().empty());
  EXPECT_EQ(WorkersMade(), 0u);
}

TEST_F(TaskServiceTest, SameIDTwiceRunsOneTaskAndEqualDataUnderAnotherIDIsRefused) {
  ASSERT_TRUE(service.StartTask(Background(), Request("t1", syncapi::TaskTypeSendShard)));
  // The second call succeeds but its new worker is discarded; only the first one is in the table
  // and running.
  ASSERT_TRUE(service.StartTask(Background(), Request("t1", syncapi::TaskTypeSendShard)));
  EXPECT_EQ(service.TaskIDs(), std::vector<std::string>{"t1"});

  syncapi::StartTaskRequest copy = Request("t2", syncapi::TaskTypeSendShard);
  // With t1's channels and the same database, collection and shard, only the ID still differs,
  // which is the case answered with 412.
  copy.Channels = Request("t1", "").Channels;
  Status st = service.StartTask(Background(), copy);
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 412, "Duplicate task data")) << st.error().Message();
  EXPECT_EQ(service.TaskIDs(), std::vector<std::string>{"t1"});
  EXPECT_EQ(Worker("t1")->stopCalls.load(), 0);
  // No validation loop runs in this test, so the worker has to be stopped here or the service's
  // destructor would wait for it.
  Worker("t1")->Stop(true);
}

TEST_F(TaskServiceTest, EachTypeGetsItsPublisherAndQueue) {
  struct Case {
    syncapi::TaskType type;
    std::string topic;
    bool remote;
  };
  // The rows give the topic prefix and whether a remote queue is expected. For send-shard the ID
  // is t-send-shard, so the publisher's topic must be data-t-send-shard.
  for (const Case& c : std::vector<Case>{{syncapi::TaskTypeSendShard, "data-", true},
                                         {syncapi::TaskTypeReceiveShard, "control-", true},
                                         {syncapi::TaskTypeSendInventory, "data-", false},
                                         {syncapi::TaskTypeReceiveInventory, "", true}}) {
    SCOPED_TRACE(c.type);
    const std::string id = "t-" + c.type;
    ASSERT_TRUE(service.StartTask(Background(), Request(id, c.type)));
    const Made made = MadeFor(id);
    EXPECT_EQ(made.type, c.type);
    EXPECT_EQ(made.publisherTopic, c.topic.empty() ? "" : c.topic + id);
    EXPECT_EQ(made.remote, c.remote);
    EXPECT_EQ(made.serverID, 7);
    EXPECT_TRUE(Worker(id)->config.ExcludeRootUserSync);
    EXPECT_EQ(Worker(id)->config.TaskController, &service);
    Worker(id)->Stop(true);
  }
  // The limits are the 2 and 3 from the fixture's getter; checking them apart shows that they
  // arrive in the right order.
  EXPECT_EQ(MadeFor("t-receive-inventory").minRF, 2);
  EXPECT_EQ(MadeFor("t-receive-inventory").maxRF, 3);
}

class InitialSyncQueue : public TaskServiceTest, public ::testing::WithParamInterface<int> {
 protected:
  // Hands the test parameter to the service as its capacity, in place of the default 16.
  InitialSyncQueue() : TaskServiceTest(GetParam()) {}
};

// With capacity 1, t0 takes the only place and late is refused. Removing an unknown ID frees
// nothing. Removing t0 once frees its place although it was admitted twice, so late gets in and
// later is refused.
TEST_P(InitialSyncQueue, AdmitsUpToItsCapacity) {
  const int capacity = GetParam();
  for (int i = 0; i < capacity; ++i) EXPECT_TRUE(service.AddTaskToInitialSyncQueue("t" + std::to_string(i)));
  EXPECT_FALSE(service.AddTaskToInitialSyncQueue("late"));
  // With no places there is no t0 to admit again or release, so the remaining steps do not apply.
  if (capacity == 0) return;
  EXPECT_TRUE(service.AddTaskToInitialSyncQueue("t0"));  // admitted again
  service.RemoveTaskFromInitialSyncQueue("unknown");
  EXPECT_FALSE(service.AddTaskToInitialSyncQueue("late"));
  service.RemoveTaskFromInitialSyncQueue("t0");
  EXPECT_TRUE(service.AddTaskToInitialSyncQueue("late"));
  EXPECT_FALSE(service.AddTaskToInitialSyncQueue("later"));
}

// Covers no place at all, a single place and the fixture's default.
INSTANTIATE_TEST_SUITE_P(Capacities, InitialSyncQueue, ::testing::Values(0, 1, 16));

TEST_F(TaskServiceTest, MessageTimeoutNeverBelowFiveMinutes) {
  // One hour is the default that the fixture passes to Initialize.
  EXPECT_EQ(service.GetMessageTimeout(), 1h);
  // Both values lie below the minimum and must come out as 300 s.
  for (Duration d : {Duration::zero(), Duration(60s)}) {
    service.SetMessageTimeout(d);
    EXPECT_EQ(service.GetMessageTimeout(), 300s);
  }
  service.SetMessageTimeout(2h);
  EXPECT_EQ(service.GetMessageTimeout(), 2h);
}

TEST_F(TaskServiceTest, ValidateFollowsTheMastersAssignment) {
  master.Workers().SetTasks({Assigned("mine", "worker-1"), Assigned("theirs", "worker-2")});
  // Background can be used here because success and both refusals are final answers, so no retry
  // has to wait for the manual clock.
  EXPECT_TRUE(service.Validate(Background(), "mine"));
  Status other = service.Validate(Background(), "theirs");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("task theirs no longer assigned to me"), std::string::npos);
  Status gone = service.Validate(Background(), "gone");
  ASSERT_FALSE(gone);
  // The error must still be recognisable as not found after it was marked permanent to end the
  // retries.
  EXPECT_TRUE(syncapi::IsNotFound(gone.error())) << gone.error().Message();
}

TEST_F(TaskServiceTest, ResetTaskIsRetriedUntilTheMasterTakesIt) {
  // Two refusals followed by a success make three calls, which is why the same reset is expected
  // three times below.
  master.Workers().RefuseResets(2);
  Status reset = Ok();
  std::atomic<bool> done{false};
  // The call blocks in waits on the manual clock, so it needs its own thread while this one moves
  // the clock.
  std::jthread t([&] {
    reset = service.ResetTask(loop.ctx(), "db", "col", 3);
    done = true;
  });
  // Small steps: the clock must not outrun a request in flight, or the
  // retries' two minutes pass before the master has answered.
  ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }, 100ms));
  // Joined before reset is read, since the other thread writes it.
  t.join();
  EXPECT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(master.Workers().Resets(), (std::vector<std::string>{"db/col/3", "db/col/3", "db/col/3"}));
}

TEST_F(TaskServiceTest, StopTaskRemovesTheTaskWithItsTopicsAndReportsItsEnd) {
  EXPECT_TRUE(
      syncapi::IsStatusErrorWithCode(service.StopTask(Background(), "nope").error(), 404, "task 'nope' not found"));
  ASSERT_TRUE(service.StartTask(Background(), Request("t1", syncapi::TaskTypeReceiveShard)));
  auto conn = queue->Connect();
  // The fake worker creates no topics, so the test makes both; otherwise the cleanup would have
  // nothing to remove.
  ASSERT_TRUE(conn->CreateTopic(Background(), "data-t1"));
  ASSERT_TRUE(conn->CreateTopic(Background(), "control-t1"));
  // Started before the stop so that the loop is there to report the end. The clock is not moved in
  // this test.
  StartValidation();

  ASSERT_TRUE(service.StopTask(Background(), "t1"));
  // Checked straight after StopTask: the table entry goes at once, without waiting for the run to
  // return.
  EXPECT_TRUE(service.TaskIDs().empty());
  EXPECT_FALSE(queue->CanTakeMoreData("data-t1"));
  EXPECT_FALSE(queue->CanTakeMoreData("control-t1"));
  ASSERT_TRUE(Worker("t1")->returned.load() || testutil::Eventually([&] { return Worker("t1")->returned.load(); }));
  // The end wakes the loop before its first 10 s have passed.
  ASSERT_TRUE(testutil::Eventually([&] { return !master.Workers().Completed().empty(); }));
  // The false flag shows that a requested stop is not reported as an error.
  EXPECT_EQ(master.Workers().Completed(), (std::vector<std::pair<std::string, bool>>{{"t1", false}}));
  EXPECT_EQ(Worker("t1")->cleanUps.load(), 1);
}

TEST_F(TaskServiceTest, EndedTasksAreReportedWithTheirErrorFlagAndRemoved) {
  // The three requests differ in shard as well as in ID and channels, so none counts as a
  // duplicate of another.
  ASSERT_TRUE(service.StartTask(Background(), Request("ok", syncapi::TaskTypeSendShard, 1)));
  ASSERT_TRUE(service.StartTask(Background(), Request("bad", syncapi::TaskTypeSendShard, 2)));
  ASSERT_TRUE(service.StartTask(Background(), Request("cancelled", syncapi::TaskTypeSendShard, 3)));
  // The master keeps all three assigned here, so they leave the table because their ends were
  // reported and not because the loop found them invalid.
  master.Workers().SetTasks(
      {Assigned("ok", "worker-1"), Assigned("bad", "worker-1"), Assigned("cancelled", "worker-1")});
  // Set before the loop starts, so that no report can be accepted early.
  master.Workers().RefuseCompletions(true);
  StartValidation();
  Worker("ok")->End(Ok());
  Worker("bad")->End(Fail(errors::New("disk full")));
  // A cancelled context is a normal end for the service, so this task is expected with the flag
  // false, like the one that returned Ok.
  Worker("cancelled")->End(Fail(errors::ContextCanceled()));

  // Refused reports keep the tasks, and each new pass cleans up again.
  ASSERT_TRUE(AdvanceUntil([&] { return Worker("bad")->cleanUps.load() >= 2; }));
  EXPECT_EQ(service.TaskIDs().size(), 3u);
  EXPECT_TRUE(master.Workers().Completed().empty());

  master.Workers().RefuseCompletions(false);
  // A report the master took may still have failed at the worker (its
  // attempt timed out on the moving clock), which repeats it: each task
  // is reported at least once, none with another flag.
  ASSERT_TRUE(AdvanceUntil([&] { return service.TaskIDs().empty(); }));
  // Sorting and dropping equal pairs removes repeated reports. A task reported with both flags
  // would still leave two entries and fail the comparison.
  auto completed = master.Workers().Completed();
  std::sort(completed.begin(), completed.end());
  completed.erase(std::unique(completed.begin(), completed.end()), completed.end());
  EXPECT_EQ(completed, (std::vector<std::pair<std::string, bool>>{{"bad", true}, {"cancelled", false}, {"ok", false}}));
  EXPECT_TRUE(logs->Has("Task failed"));
}

TEST_F(TaskServiceTest, ATaskTheMasterNoLongerHasIsStopped) {
  ASSERT_TRUE(service.StartTask(Background(), Request("kept", syncapi::TaskTypeSendShard, 1)));
  ASSERT_TRUE(service.StartTask(Background(), Request("moved", syncapi::TaskTypeSendShard, 2)));
  ASSERT_TRUE(service.StartTask(Background(), Request("dropped", syncapi::TaskTypeSendShard, 3)));
  // Sets up both ways to lose a task: moved now belongs to another worker, and dropped is not in
  // the list at all.
  master.Workers().SetTasks({Assigned("kept", "worker-1"), Assigned("moved", "worker-2")});
  StartValidation();
  ASSERT_TRUE(AdvanceUntil([&] { return service.TaskIDs() == std::vector<std::string>{"kept"}; }));
  // The task that is still assigned must not have been touched.
  EXPECT_EQ(Worker("kept")->stopCalls.load(), 0);
  EXPECT_EQ(Worker("moved")->stopCalls.load(), 1);
  EXPECT_EQ(Worker("dropped")->stopCalls.load(), 1);
  EXPECT_TRUE(logs->Has("Task no longer exists, stopping it"));
  EXPECT_TRUE(logs->Has("Task no longer assigned to me, stopping it"));
  // Their ends are reported once their runs return.
  ASSERT_TRUE(AdvanceUntil([&] { return master.Workers().Completed().size() == 2; }));
}

TEST_F(TaskServiceTest, NothingIsFetchedBeforeTheFirstRegistration) {
  // An empty worker ID stands for a worker not yet registered. It is cleared before the loop
  // starts because the loop's thread reads this string without a lock. The server ID stays 7, so
  // StartTask still works.
  workerID.clear();
  ASSERT_TRUE(service.StartTask(Background(), Request("t1", syncapi::TaskTypeSendShard)));
  StartValidation();
  // Moves the clock on by 100 s, ten times the normal validation period.
  for (int i = 0; i < 10; ++i) clock.Advance(10s);
  loop.cancel()();
  validation.join();
  EXPECT_EQ(Worker("t1")->stopCalls.load(), 1);  // the shutdown only
  // The end caused by shutdown is not recorded, so nothing reaches the master.
  EXPECT_TRUE(master.Workers().Completed().empty());
}

TEST_F(TaskServiceTest, AnAssignedTaskWithoutWorkerForMoreThanFiveMinutesEndsTheLoop) {
  ASSERT_TRUE(service.StartTask(Background(), Request("running", syncapi::TaskTypeSendShard)));
  master.Workers().SetTasks({Assigned("running", "worker-1"), Assigned("orphan", "worker-1")});
  StartValidation();
  ASSERT_TRUE(AdvanceUntil([&] { return logs->Has("Found tasks assigned to me for which I have no worker"); }));
  // Read after the log line appeared, so the first sighting may lie slightly earlier; the 290 s
  // bound below leaves 10 s for that.
  const MonoTime seen = clock.Monotonic();
  // In steps of 10 s, the 300 s limit takes about thirty steps. The return of the other task shows
  // that the loop has wound down.
  ASSERT_TRUE(AdvanceUntil([&] { return Worker("running")->returned.load(); }, 10s));
  validation.join();
  EXPECT_GE(clock.Monotonic() - seen, 290s);
  ASSERT_FALSE(validationResult);
  // The error names the task that has no worker, not the one that was running normally.
  EXPECT_EQ(validationResult.error().Message(), "Task 'orphan' is assigned to me, but I have no worker for it");
}

TEST_F(TaskServiceTest, AReassignedMissingTaskIsForgotten) {
  master.Workers().SetTasks({Assigned("orphan", "worker-1")});
  StartValidation();
  ASSERT_TRUE(AdvanceUntil([&] { return logs->Has("Found tasks assigned to me for which I have no worker"); }));
  master.Workers().SetTasks({Assigned("orphan", "worker-2")});
  // Small steps, so that the new list is read long before 300 s have passed.
  const int fetched = master.Workers().TaskListCalls();
  ASSERT_TRUE(AdvanceUntil([&] { return master.Workers().TaskListCalls() >= fetched + 2; }, 250ms));
  // Forty steps of 10 s make 400 s, past the 300 s limit, so a task still remembered as missing
  // would end the loop with an error.
  for (int i = 0; i < 40; ++i) clock.Advance(10s);
  loop.cancel()();
  validation.join();
  EXPECT_TRUE(validationResult);
}

TEST_F(TaskServiceTest, ShutdownStopsAndWaitsForEveryTaskAndReportsNothing) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_TRUE(service.StartTask(Background(), Request(id, syncapi::TaskTypeReceiveShard, i)));
    // Takes three of the 16 places. The last loop admits 16 new IDs, which works only if all three
    // were given back.
    EXPECT_TRUE(service.AddTaskToInitialSyncQueue(id));
  }
  master.Workers().SetTasks({Assigned("t0", "worker-1"), Assigned("t1", "worker-1"), Assigned("t2", "worker-1")});
  StartValidation();
  // Cancelled right after the start, so the shutdown must work whether or not the loop has
  // finished a pass.
  loop.cancel()();
  validation.join();
  EXPECT_TRUE(validationResult);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Worker("t" + std::to_string(i))->returned.load()) << i;
  // Shutdown stops the tasks but leaves their entries in the table.
  EXPECT_EQ(service.TaskIDs().size(), 3u);
  EXPECT_TRUE(master.Workers().Completed().empty());
  // Their wind-down freed their places in the initial-sync queue.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(service.AddTaskToInitialSyncQueue("n" + std::to_string(i)));
}

TEST_F(TaskServiceTest, TokensOfEveryTaskAreRenewedEveryFiveMinutes) {
  ASSERT_TRUE(service.StartTask(Background(), Request("a", syncapi::TaskTypeSendShard, 1)));
  ASSERT_TRUE(service.StartTask(Background(), Request("b", syncapi::TaskTypeSendShard, 2)));
  std::jthread renew([&] { service.RunRenewTokens(loop.ctx()); });
  // The first renewal happens without any clock step. Workers are renewed in the order of their
  // IDs, so once b has been renewed, a has been too.
  ASSERT_TRUE(testutil::Eventually([&] { return Worker("b")->renewals.load() == 1; }));
  // Five steps of 60 s reach the 300 s period after which the second round is due.
  ASSERT_TRUE(AdvanceUntil([&] { return Worker("a")->renewals.load() == 2; }, 60s));
  EXPECT_EQ(Worker("b")->renewals.load(), 2);
  // Cancelling wakes the wait between two rounds, which lets the thread be joined.
  loop.cancel()();
  renew.join();
  // The token loop does not stop tasks when it ends, so both workers are stopped here to let the
  // service's destructor join their threads.
  Worker("a")->Stop(true);
  Worker("b")->Stop(true);
}

}  // namespace
}  // namespace corvanesync::syncworker
