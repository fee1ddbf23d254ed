// The incoming shard driver against a stand-in source master over
// loopback: a shard's receive-shard task, its announcement at the source,
// resets, cancellations with their tolerance of a failing source, and the
// compare-and-set of its updates; and the shard's loop, on its own and run
// by the rebuild loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "fixtures/sync_service.h"
#include "master/metrics.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::MemoryTaskAPI;
using testing::SyncServiceTest;
using testutil::Eventually;

// Stored() appends a shard key such as "db:orders:0" directly, so the slash at the end has to
// stay.
constexpr std::string_view kIncomingShardsPath = "/corvanedb/corvanesync/synchronizationState/incoming/shards/";
constexpr std::string_view kIncomingSourceToken = "source-token";
// Real time, unlike the delays the driver asks for, which in these tests are either only compared
// or waited out on a manual clock.
constexpr auto kIncomingShardBound = 30s;

// Refuses every task cancellation while `refuse` is set.
class incomingRefusingTasks : public MemoryTaskAPI {
 public:
  // A refusal returns before the base class is reached, so the task stays in Tasks(). That
  // leftover is what brings a cancelling pass to its "Still tasks left" exit.
  Status CancelTask(const Context& ctx, const std::string& taskID) override {
    if (refuse) return Fail(errors::New("cancellation refused by the test"));
    return MemoryTaskAPI::CancelTask(ctx, taskID);
  }
  // Atomic because CancelTask may also run on the thread of rebuild_, not only on the test's own.
  std::atomic<bool> refuse = false;
};

// Most tests call a single pass, or the shard's loop function, on their own thread, so each step's
// outcome can be checked before the next one starts. Only the last test runs the real loop in
// rebuild_.
class IncomingShardDriverTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, after which service_ is already in use: the tests check what
    // the driver registers and cancels by looking at shardTasks_.
    taskAPI_ = &shardTasks_;
    SyncServiceTest::SetUp();
    // The same token goes into the state below, where the service finds it for its calls to the
    // source. No test here advances sourceClock_, so the 24 hours do not run out there.
    source_.AddClientToken(std::string(kIncomingSourceToken), 24h);
    // This cluster is the target "c1" of the stand-in's synchronization.
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      // This is the first part of the paths the source records, as in "POST c1/db/orders/0".
      s.ClusterID = "c1";
      s.Incoming.Source = syncapi::Endpoint{source_.Endpoint()};
      s.Incoming.Authentication.ClientToken = std::string(kIncomingSourceToken);
      // Has to be an active status: with any other, getIncomingShardState finds no shard, and
      // registerTask cancels each task right after registering it.
      s.Incoming.Status = syncapi::SyncStatusRunning;
      return ShardChanges{};
    }));
  }
  void TearDown() override {
    // The loop ends by this context, so it is cancelled first. Assigning an empty jthread then
    // joins the running thread, which would otherwise wait for a loop nobody stopped, and only
    // after that is the service it works on torn down.
    loops_.cancel()();
    rebuild_ = {};
    SyncServiceTest::TearDown();
  }
  const Context& ctx() { return ctx_.ctx(); }

  // Adds the shard, or replaces it, as the incoming operations do.
  void PutShard(const std::string& db, const std::string& col, const syncapi::SyncStatus& status,
                const syncapi::Channels& channels = {.Control = "c0", .Data = "d0"}, bool reset = false) {
    // The index is fixed at 0, which is why the keys in these tests end in ":0".
    ShardSynchronizationState shard{.Database = db, .Collection = col, .ShardIndex = 0, .Channels = channels};
    shard.Status = status;
    shard.Reset = reset;
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.AddShardState(shard.CreateShardKey(), shard);
      return ShardChanges{{.Index = shard.CreateShardKey()}};
    }));
  }
  // Puts the entry in anew with the channels and the reset flag it had, so only the status differs
  // for the driver. A volatile status message is not carried over.
  void SetShardStatus(const ShardKey& key, const syncapi::SyncStatus& status) {
    auto shard = Shard(key);
    ASSERT_TRUE(shard);
    PutShard(shard->Database, shard->Collection, status, shard->Channels, shard->Reset);
  }
  // Returns a copy that later updates do not touch, which the tests also use as the stale shard of
  // a pass. Unlike getIncomingShardState it does not ask whether the incoming synchronization is
  // active, so a shard can still be seen after that has stopped.
  std::optional<ShardSynchronizationState> Shard(const ShardKey& key) {
    const SynchronizationState state = service_->cloneState();
    const ShardSynchronizationState* shard = state.Incoming.Shards.Find(key);
    if (!shard) return std::nullopt;
    return *shard;
  }
  // Reads what was written to the agency, as opposed to Shard(), which reads the service's own
  // state. The value is null once the shard's entry is removed.
  nlohmann::json Stored(const ShardKey& key) { return cluster_->agency().Get(std::string(kIncomingShardsPath) + key); }
  // One pass of the driver on the shard as it is now.
  std::pair<Duration, Status> Pass(const ShardKey& key, int recentErrors = 0) {
    // The shard is read right before the call, so status and entry match the state. Tests of a
    // stale pass keep their own copy and call the service directly. A missing shard gives a failed
    // status, so a test that expects success notices it.
    auto shard = Shard(key);
    if (!shard) return {Duration::zero(), Fail(errors::New("no shard " + key))};
    return service_->updateIncomingSynchronizationShardTasks(ctx(), *shard, recentErrors);
  }
  // The delay asked for and whether the pass succeeded.
  std::pair<Duration, bool> Passed(const ShardKey& key, int recentErrors = 0) {
    auto [delay, st] = Pass(key, recentErrors);
    return {delay, st.has_value()};
  }
  std::vector<std::string> Requests() { return source_.OutgoingShards().Requests(); }
  std::vector<std::string> Logged(std::string_view message) {
    std::vector<std::string> found;
    for (const auto& line : lines_->Lines()) {
      // The closing quote is part of the pattern, so the whole message must match: a search for
      // "updateIncomingSynchronizationShardTasks" does not also find the line that ends in "done".
      if (line.find(fmt::format("\"message\":\"{}\"", message)) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // The counter is not part of the fixture and may already hold counts from other tests, so
  // compare it with a value taken before the pass.
  double Counted(const std::string& status) {
    return updateIncomingSynchronizationShardTasksCounterVec->WithLabelValues(status).Value();
  }
  // Triggers an update before each look at the condition, because a loop that waits for its next
  // pass would otherwise depend on a clock that no caller of this advances.
  bool WokenUntil(const std::function<bool()>& cond) {
    return Eventually(
        [&] {
          service_->TriggerUpdate();
          return cond();
        },
        kIncomingShardBound);
  }

  incomingRefusingTasks shardTasks_;
  // Declared before source_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  ManualClock sourceClock_;
  fakemaster::FakeMaster source_{sourceClock_};
  ScopedContext loops_{WithCancel(Background())};
  // Declared after loops_, so it is destroyed, and joined, before the context its loop runs with.
  std::jthread rebuild_;
};

// An empty or inactive status returns right after the counter. A failed one gets further, but is
// neither cancelling nor active, so no sequence is started for it.
TEST_F(IncomingShardDriverTest, InactiveAndFailedShardsAreOnlyCounted) {
  for (const syncapi::SyncStatus& status :
       {syncapi::SyncStatus(""), syncapi::SyncStatusInactive, syncapi::SyncStatusFailed}) {
    SCOPED_TRACE(status.String());
    PutShard("db", "orders", status);
    const double before = Counted(status.String());
    // Taken after PutShard, so that only lines logged by the pass itself are counted.
    const size_t linesBefore = lines_->Lines().size();
    auto [delay, st] = Pass("db:orders:0");
    EXPECT_TRUE(st);
    EXPECT_EQ(delay, Duration::zero());
    EXPECT_EQ(Counted(status.String()), before + 1);
    EXPECT_TRUE(shardTasks_.Tasks().empty());
    EXPECT_TRUE(Requests().empty());
    // An inactive shard is not even logged; a failed one waits for its reset.
    const size_t logged = lines_->Lines().size() - linesBefore;
    // The two lines of a failed shard are the opening one and the "done" one, which is logged when
    // the driver function returns.
    EXPECT_EQ(logged, status == syncapi::SyncStatusFailed ? 2u : 0u);
  }
}

// Uses the shard's loop function instead of Pass(), to see the delays the loop makes of the
// driver's answers. Each call is given the delay before it and returns whether to go on and how
// long to wait.
TEST_F(IncomingShardDriverTest, ANewShardGetsATaskAndIsAnnouncedOnceTheTaskHasAWorker) {
  PutShard("db", "orders", syncapi::SyncStatusInitializing);
  auto pass = service_->incomingShardLoop("db:orders:0");

  // The 1 ms is registerTask's own delay: the next pass should come at once to see whether the
  // task has a worker.
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(1ms)));
  const auto tasks = shardTasks_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Task, (syncapi::TaskData{.Type = syncapi::TaskTypeReceiveShard,
                                              .Persistent = false,
                                              .Channels = {.Data = "d0", .Control = "c0"},
                                              .TargetID = "",
                                              .Database = "db",
                                              .Collection = "orders",
                                              .ShardIndex = 0}));
  // No worker yet: asked again every second, the source not yet told.
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(1s)));
  // The 1 s is asked for again and does not grow with the delay passed in, as long as the task is
  // unassigned.
  EXPECT_EQ(pass(ctx(), 1s), std::make_pair(true, Duration(1s)));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Logged("receive-shard task was not assigned yet").size(), 2u);

  // Takes effect on the task that is already registered. Other tests set it beforehand, so that
  // their second pass can announce the shard straight away.
  shardTasks_.SetAssigned(true);
  // The driver asks for no particular delay after the announcement (zero), and the loop then picks
  // its own: 60 s here and, given those 60 s, 90 s in the last pass below.
  EXPECT_EQ(pass(ctx(), 1s), std::make_pair(true, Duration(60s)));
  // After the path come the control channel and then the data channel, the reverse of their order
  // in the expected task above.
  EXPECT_EQ(Requests(), std::vector<std::string>{"POST c1/db/orders/0 c0 d0"});
  EXPECT_EQ(Shard("db:orders:0")->Status, syncapi::SyncStatusInitialSync);
  EXPECT_EQ(Shard("db:orders:0")->Volatile.StatusMessage, "task running");
  EXPECT_EQ(Stored("db:orders:0")["state"], "initial-sync");

  // Started: nothing more to do.
  EXPECT_EQ(pass(ctx(), 60s), std::make_pair(true, Duration(90s)));
  // With a task present and a status other than initializing, start() returns before it creates a
  // client, so the source is not asked a second time.
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(shardTasks_.Registered(), 1);
  // The collection has no other local name.
  for (const auto& line : lines_->Lines()) EXPECT_EQ(line.find("local-col"), std::string::npos) << line;
}

TEST_F(IncomingShardDriverTest, JobsAreReceivedIntoTheirBackupWhileTheSourceHearsTheirOwnName) {
  shardTasks_.SetAssigned(true);
  PutShard("_system", "_jobs", syncapi::SyncStatusInitializing);
  // The task is assigned from the start, so two passes are enough: this one registers it, the next
  // one announces the shard.
  EXPECT_EQ(Pass("_system:_jobs:0").first, 1ms);
  ASSERT_EQ(shardTasks_.Tasks().size(), 1u);
  EXPECT_EQ(shardTasks_.Tasks()[0].Task.Collection, "_jobsbackup");
  EXPECT_TRUE(Pass("_system:_jobs:0").second);
  EXPECT_EQ(Requests(), std::vector<std::string>{"POST c1/_system/_jobs/0 c0 d0"});
  EXPECT_EQ(Shard("_system:_jobs:0")->Status, syncapi::SyncStatusInitialSync);
  // Both passes logged this line; the first one is enough to check the two collection names.
  const auto started = Logged("updateIncomingSynchronizationShardTasks");
  ASSERT_FALSE(started.empty());
  EXPECT_NE(started[0].find(R"("col":"_jobs")"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find(R"("local-col":"_jobsbackup")"), std::string::npos) << started[0];

  // The cancellation finds the task under the local name as well.
  SetShardStatus("_system:_jobs:0", syncapi::SyncStatusCancelling);
  EXPECT_TRUE(Pass("_system:_jobs:0").second);
  EXPECT_EQ(Requests().back(), "DELETE c1/_system/_jobs/0");
  EXPECT_TRUE(shardTasks_.Tasks().empty());
  EXPECT_FALSE(Shard("_system:_jobs:0"));
}

// start() registers a task whenever its filter finds none, before it looks at the status. That is
// why a shard in initial sync or running gets one too, and not only an initializing one.
TEST_F(IncomingShardDriverTest, AnActiveShardWhoseTaskVanishedGetsANewOne) {
  shardTasks_.SetAssigned(true);
  for (const syncapi::SyncStatus& status :
       {syncapi::SyncStatusInitializing, syncapi::SyncStatusInitialSync, syncapi::SyncStatusRunning}) {
    SCOPED_TRACE(status.String());
    PutShard("db", "orders", status);
    // Registered() goes on counting over the three statuses, so each is measured against its own
    // start.
    const int registered = shardTasks_.Registered();
    EXPECT_EQ(Pass("db:orders:0").first, 1ms);
    ASSERT_EQ(shardTasks_.Tasks().size(), 1u);
    EXPECT_EQ(shardTasks_.Registered(), registered + 1);
    // Gone, as a failed non-persistent task is cleaned up.
    ASSERT_TRUE(shardTasks_.CancelTask(ctx(), shardTasks_.Tasks()[0].ID));
  }
}

TEST_F(IncomingShardDriverTest, ATaskForAShardThatLeftMeanwhileIsCancelledAgain) {
  PutShard("db", "orders", syncapi::SyncStatusRunning);
  // Stands for the shard as the loop read it. It still says running, so the pass goes on to
  // register a task.
  const ShardSynchronizationState copy = *Shard("db:orders:0");
  // The incoming synchronization is cancelled after the loop read the shard.
  ASSERT_TRUE(service_->updateStateIncoming(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = syncapi::SyncStatusCancelling;
    return ShardChanges{};
  }));
  // The shard's entry is still in the state, but with the incoming synchronization cancelling,
  // getIncomingShardState returns nothing. The task just registered is therefore cancelled in the
  // same pass, and the delay is zero instead of the 1 ms of a started task.
  auto [delay, st] = service_->updateIncomingSynchronizationShardTasks(ctx(), copy, 0);
  EXPECT_TRUE(st);
  EXPECT_EQ(delay, Duration::zero());
  EXPECT_EQ(shardTasks_.Registered(), 1);
  EXPECT_TRUE(shardTasks_.Tasks().empty());
}

TEST_F(IncomingShardDriverTest, AResetCancelsTheOldTaskThenStartsOnTheNewChannels) {
  shardTasks_.SetAssigned(true);
  PutShard("db", "orders", syncapi::SyncStatusInitializing);
  EXPECT_EQ(Pass("db:orders:0").first, 1ms);
  EXPECT_TRUE(Pass("db:orders:0").second);
  ASSERT_EQ(Shard("db:orders:0")->Status, syncapi::SyncStatusInitialSync);

  // The reset gives the shard new channels.
  PutShard("db", "orders", syncapi::SyncStatusInitializing, {.Control = "c-new", .Data = "d-new"}, true);
  // This pass only cancels the old task and returns before the flag is cleared. With the flag
  // still set, the next pass checks for leftover tasks again before it starts anything on the new
  // channels.
  EXPECT_EQ(Passed("db:orders:0"), std::make_pair(Duration(10s), true));
  EXPECT_TRUE(shardTasks_.Tasks().empty());
  EXPECT_TRUE(Shard("db:orders:0")->Reset);
  EXPECT_EQ(Stored("db:orders:0")["reset"], true);

  // No task is left now, so one pass does both: it clears the flag and goes on to register the new
  // task, hence 1 ms.
  EXPECT_EQ(Pass("db:orders:0").first, 1ms);
  EXPECT_FALSE(Shard("db:orders:0")->Reset);
  EXPECT_EQ(Stored("db:orders:0")["reset"], false);
  ASSERT_EQ(shardTasks_.Tasks().size(), 1u);
  EXPECT_EQ(shardTasks_.Tasks()[0].Task.Channels, (syncapi::TaskChannels{.Data = "d-new", .Control = "c-new"}));

  EXPECT_TRUE(Pass("db:orders:0").second);
  EXPECT_EQ(Requests().back(), "POST c1/db/orders/0 c-new d-new");
  EXPECT_EQ(Shard("db:orders:0")->Status, syncapi::SyncStatusInitialSync);
}

TEST_F(IncomingShardDriverTest, AStatusChangedByAnotherWriterMeanwhileIsLeftInPlace) {
  shardTasks_.SetAssigned(true);
  PutShard("db", "orders", syncapi::SyncStatusInitializing);
  EXPECT_EQ(Pass("db:orders:0").first, 1ms);
  // Taken while the shard is initializing, so the pass below expects that status when it writes.
  const ShardSynchronizationState copy = *Shard("db:orders:0");
  SetShardStatus("db:orders:0", syncapi::SyncStatusCancelling);

  // The task is assigned, so the pass gets as far as announcing the shard, and only its last
  // update finds cancelling instead of initializing and changes nothing. Such a skipped update
  // counts as success: the loop should not back off because another writer was first.
  auto [delay, st] = service_->updateIncomingSynchronizationShardTasks(ctx(), copy, 0);
  EXPECT_TRUE(st);
  EXPECT_EQ(Shard("db:orders:0")->Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(Stored("db:orders:0")["state"], "cancelling");
  const auto warned = Logged("Incoming shard state has wrong status. Not making any changes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("foundState":"cancelling")"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(R"("expectedState":"initializing")"), std::string::npos) << warned[0];
}

TEST_F(IncomingShardDriverTest, ACancelledShardIsRemovedWhetherOrNotTheSourceStillHadIt) {
  shardTasks_.SetAssigned(true);
  const struct {
    const char* name;
    bool announced;
  } cases[] = {{"source has the shard", true}, {"source answers 404", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutShard("db", "orders", syncapi::SyncStatusRunning);
    EXPECT_EQ(Pass("db:orders:0").first, 1ms);
    // Put there directly, since a running shard's pass starts a task but announces nothing.
    // Without it the source answers the cancellation with 404, which the driver takes as done.
    if (c.announced) source_.OutgoingShards().AddShard("c1/db/orders/0");
    SetShardStatus("db:orders:0", syncapi::SyncStatusCancelling);
    // Read before the removal, for the late pass at the end of the case.
    const ShardSynchronizationState copy = *Shard("db:orders:0");

    EXPECT_EQ(Passed("db:orders:0"), std::make_pair(Duration::zero(), true));
    EXPECT_EQ(Requests().back(), "DELETE c1/db/orders/0");
    EXPECT_TRUE(source_.OutgoingShards().Shards().empty());
    EXPECT_TRUE(shardTasks_.Tasks().empty());
    EXPECT_FALSE(Shard("db:orders:0"));
    EXPECT_TRUE(Stored("db:orders:0").is_null());

    // A pass that read the shard before it was removed writes nothing.
    const size_t writes = AgencyWrites();
    const size_t cleaned = Logged("Cleaned incoming synchronize shard state").size();
    auto [delay, st] = service_->updateIncomingSynchronizationShardTasks(ctx(), copy, 0);
    EXPECT_TRUE(st);
    EXPECT_EQ(delay, Duration::zero());
    EXPECT_EQ(AgencyWrites(), writes);
    // With no entry under the key, the late pass runs the whole cancel sequence. Its removal
    // changes nothing, which is no error, so the message is logged once more although the agency
    // saw no write.
    EXPECT_EQ(Logged("Cleaned incoming synchronize shard state").size(), cleaned + 1);
  }
}

// A cancelling pass whose shard was removed and added again under its key
// (on new channels) meanwhile leaves the new shard alone, and its task and
// the source too when the shard came back before the pass.
TEST_F(IncomingShardDriverTest, AStaleCancellingPassLeavesAShardAddedAgainUnderItsKey) {
  shardTasks_.SetAssigned(true);
  // Channels that differ from the defaults of PutShard, so that the new shard and its task can be
  // told from the old ones.
  const syncapi::Channels again{.Control = "c1", .Data = "d1"};
  const struct {
    const char* name;
    bool whileCancelling;
  } cases[] = {{"added again before the pass", false}, {"added again while the pass cancels its task", true}};
  for (int i = 0; i < 2; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A collection for each case, because the shard added again in the first one is still there
    // when the second begins.
    const std::string col = fmt::format("orders{}", i);
    const ShardKey key = NewShardKey("db", col, 0);
    PutShard("db", col, syncapi::SyncStatusRunning);
    EXPECT_EQ(Pass(key).first, 1ms);
    SetShardStatus(key, syncapi::SyncStatusCancelling);
    const ShardSynchronizationState stale = *Shard(key);
    if (c.whileCancelling) {
      // As the pass that removes the shard, and then its addition.
      shardTasks_.BeforeNextCancel([&] {
        ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
          s.Incoming.RemoveShardState(stale);
          return ShardChanges{{.Index = key}};
        }));
        PutShard("db", col, syncapi::SyncStatusInitializing, again);
      });
    } else {
      // The first pass removes the cancelled shard. The second one, after the shard is back, gives
      // it a task of its own, which the stale pass has to leave running.
      EXPECT_TRUE(Pass(key).second);
      PutShard("db", col, syncapi::SyncStatusInitializing, again);
      EXPECT_EQ(Pass(key).first, 1ms);
    }
    const size_t requests = Requests().size();

    EXPECT_TRUE(service_->updateIncomingSynchronizationShardTasks(ctx(), stale, 0).second);
    const auto now = Shard(key);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Status, syncapi::SyncStatusInitializing);
    EXPECT_EQ(now->Channels.Data, "d1");
    EXPECT_EQ(Stored(key)["channels"]["data"], "d1");
    // Only checked here because in the other case the pass had already called the source and begun
    // to cancel the task when the shard was replaced.
    if (!c.whileCancelling) {
      EXPECT_EQ(Requests().size(), requests);
      bool ownTask = false;
      for (const auto& task : shardTasks_.Tasks()) ownTask = ownTask || task.Task.Channels.Data == "d1";
      EXPECT_TRUE(ownTask);
    }
  }
}

TEST_F(IncomingShardDriverTest, ASourceThatNoLongerKnowsTheTargetHoldsTheShardForSixPasses) {
  PutShard("db", "orders", syncapi::SyncStatusRunning);
  auto pass = service_->incomingShardLoop("db:orders:0");
  EXPECT_EQ(pass(ctx(), 1ms).second, 1ms);
  SetShardStatus("db:orders:0", syncapi::SyncStatusCancelling);
  // Not a 404, so the driver does not take it for a shard that is already gone at the source.
  source_.OutgoingShards().Refuse(412);

  // One request a pass: a 412 answer is not retried. The count of failed
  // passes before each reaches the driver.
  Duration last = 1ms;
  // Pass n is told of n - 1 failures before it: the first gets 0 and the sixth gets 5, still below
  // the tolerance of 6.
  for (int failed = 1; failed <= 6; ++failed) {
    auto [more, delay] = pass(ctx(), last);
    EXPECT_TRUE(more);
    EXPECT_EQ(delay, synchronizationUpdateLoopErrorBackoff(failed));
    EXPECT_EQ(Requests().size(), static_cast<size_t>(failed));
    EXPECT_TRUE(Shard("db:orders:0"));
    // The source is asked first, and a failure there ends the pass before any task is cancelled.
    EXPECT_EQ(shardTasks_.Tasks().size(), 1u);
    last = delay;
  }
  EXPECT_EQ(Logged("Call to remote master to cancel outgoing synchronize shard failed").size(), 6u);
  const auto sixth = Logged("updateIncomingSynchronizationShardTasks").back();
  EXPECT_NE(sixth.find(R"("recent-errors":5)"), std::string::npos) << sixth;

  // The seventh pass is the first to be given 6 recent errors. It asks the source once more,
  // passes over the refusal, cancels the task and removes the shard. As it succeeds, the delay is
  // the usual 60 s and no backoff.
  EXPECT_EQ(pass(ctx(), last), std::make_pair(true, Duration(60s)));
  EXPECT_EQ(Requests().size(), 7u);
  EXPECT_FALSE(Shard("db:orders:0"));
  EXPECT_TRUE(shardTasks_.Tasks().empty());
  EXPECT_EQ(
      Logged("Failed to cancel this shard many times now. Proceeding to cancel despite remote master error.").size(),
      1u);
  // The loop ends with its shard.
  EXPECT_FALSE(pass(ctx(), 60s).first);
}

TEST_F(IncomingShardDriverTest, ASourceThatKeepsFailingIsAskedForTwoMinutesEachPass) {
  PutShard("db", "orders", syncapi::SyncStatusCancelling);
  source_.OutgoingShards().Refuse(503);
  // No failures, the last count that still holds the shard, and the first that lets it go. The
  // last one has to come at the end, since it removes the shard.
  for (int recentErrors : {0, 5, 6}) {
    SCOPED_TRACE(recentErrors);
    const size_t before = Requests().size();
    std::atomic<bool> ended = false;
    std::pair<Duration, Status> result{Duration::zero(), Ok()};
    // The pass blocks in its retry waits until the manual clock moves, so it needs a thread of its
    // own while this one advances the clock. The result is read only after the join.
    std::jthread pass([&] {
      result = Pass("db:orders:0", recentErrors);
      ended = true;
    });
    // The retries wait on the manual clock: the first attempt after two
    // minutes of it is the last, and the wait before it is at most 60 s.
    Duration waited{};
    ASSERT_TRUE(Eventually(
        [&] {
          // Time moves only while a wait is pending, not during a request, so the sum in waited is
          // close to what the retries themselves waited.
          if (!ended && clock_.PendingTimers() > 0) {
            clock_.Advance(1s);
            waited += 1s;
          }
          return ended.load();
        },
        kIncomingShardBound));
    pass.join();
    EXPECT_GT(Requests().size() - before, 2u);
    EXPECT_GT(waited, outgoingMasterTimeout);
    // With a timeout of two minutes this allows 182 s: 120 s, a last wait of up to 60 s, and 2 s
    // to spare for a clock moved in steps of 1 s.
    EXPECT_LE(waited, outgoingMasterTimeout + 62s);
    if (recentErrors < 6) {
      ASSERT_FALSE(result.second);
      EXPECT_TRUE(syncapi::IsStatusErrorWithCode(result.second.error(), 503)) << result.second.error().Message();
      EXPECT_TRUE(Shard("db:orders:0"));
    } else {
      EXPECT_TRUE(result.second);
    }
  }
  EXPECT_FALSE(Shard("db:orders:0"));
}

TEST_F(IncomingShardDriverTest, FailedTaskCancellationsArePassedOverOnlyFromTheSixthFailedPassOn) {
  shardTasks_.SetAssigned(true);
  PutShard("db", "orders", syncapi::SyncStatusRunning);
  EXPECT_EQ(Pass("db:orders:0").first, 1ms);
  SetShardStatus("db:orders:0", syncapi::SyncStatusCancelling);
  shardTasks_.refuse = true;

  // With 5 recent errors the refused cancellation ends the pass as failed, after the source was
  // asked and before the shard's entry is touched.
  auto [delay, st] = Pass("db:orders:0", 5);
  EXPECT_FALSE(st);
  EXPECT_EQ(Logged("Failed to cancel task").size(), 1u);
  // Passed over, but a task that is still there keeps the shard.
  EXPECT_EQ(Passed("db:orders:0", 6), std::make_pair(Duration::zero(), true));
  EXPECT_EQ(
      Logged("Failed to cancel this shard many times now. Proceeding to cancel despite task cancelation error.").size(),
      1u);
  EXPECT_EQ(Logged("Still tasks left for incoming shard synchronization").size(), 1u);
  EXPECT_TRUE(Shard("db:orders:0"));

  shardTasks_.refuse = false;
  // Once the cancellation works, no failures are needed: the default count of 0 removes the shard.
  EXPECT_TRUE(Pass("db:orders:0").second);
  EXPECT_FALSE(Shard("db:orders:0"));
}

TEST_F(IncomingShardDriverTest, TheRebuildLoopRunsAShardLoopWhileTheShardIsThere) {
  shardTasks_.SetAssigned(true);
  rebuild_ = std::jthread([this] { service_->RunSynchronizationLoop(loops_.ctx()); });
  PutShard("db", "orders", syncapi::SyncStatusInitializing);
  ASSERT_TRUE(WokenUntil([&] { return service_->LoopExists("incoming-db:orders:0"); }));
  ASSERT_TRUE(WokenUntil([&] { return Shard("db:orders:0")->Status == syncapi::SyncStatusInitialSync; }));
  EXPECT_EQ(shardTasks_.Tasks().size(), 1u);
  // One announcement, although WokenUntil may have triggered the loop many times.
  EXPECT_EQ(Requests(), std::vector<std::string>{"POST c1/db/orders/0 c0 d0"});

  SetShardStatus("db:orders:0", syncapi::SyncStatusCancelling);
  // Wait for the loop to go first: it ends once the shard is removed, so the state and the tasks
  // can then be checked without a wait.
  ASSERT_TRUE(WokenUntil([&] { return !service_->LoopExists("incoming-db:orders:0"); }));
  EXPECT_FALSE(Shard("db:orders:0"));
  EXPECT_TRUE(shardTasks_.Tasks().empty());

  // A shard of an incoming synchronization that is no longer active loses its loop,
  // and the loop leaves the shard alone. (Inactive, not cancelling: the
  // incoming loop's cancellation would tear the shards down itself.)
  PutShard("db", "orders", syncapi::SyncStatusRunning);
  // The same key gets a new loop under the same name after the first one has ended.
  ASSERT_TRUE(WokenUntil([&] { return service_->LoopExists("incoming-db:orders:0"); }));
  ASSERT_TRUE(service_->updateStateIncoming(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = syncapi::SyncStatusInactive;
    return ShardChanges{};
  }));
  ASSERT_TRUE(WokenUntil([&] { return !service_->LoopExists("incoming-db:orders:0"); }));
  EXPECT_TRUE(Shard("db:orders:0"));
}

}  // namespace
}  // namespace corvanesync::syncmaster
