// The outgoing drivers end to end: a target asked for through the
// operations gets its inventory task started on a real sync worker by the
// real task service, and is torn down again; the queue token of a target
// is renewed at a stand-in remote master.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "fixtures/sync_service.h"
#include "fixtures/sync_worker.h"
#include "master/task_service.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::RealSyncWorker;
using testing::SyncServiceTest;
using testutil::Eventually;

// StoredState appends an ID and "/state" to this prefix, so for "t1" it reads the agency key
// ending in "outgoing/targets/t1/state". The slash at the end is therefore needed.
constexpr std::string_view kDriverTargetsPath = "/corvanedb/corvanesync/synchronizationState/outgoing/targets/";
constexpr auto kDriversBound = 30s;

// The fixture is itself the task service's worker, listener and DB server dependency, so each
// lookup of a worker ends at the one RealSyncWorker it owns.
class OutgoingDriversTest : public SyncServiceTest,
                            public taskWorkerAPI,
                            public taskListenerAPI,
                            public DBServerController {
 protected:
  void SetUp() override {
    // The task service is built, and taskAPI_ set, before the base SetUp runs. The lambda reads
    // service_ only when it is called, so it may be handed over this early.
    taskService_ = std::make_unique<taskService>(
        taskServiceDependencies{.DBServer = *this,
                                .agencyController = *this,
                                .workerAPI = *this,
                                .listenerAPI = *this,
                                .getRemoteMessageQueueConfig =
                                    [this](const Context& ctx, const std::string& target) {
                                      return service_->RemoteMessageQueueConfig(ctx, target);
                                    }},
        logging::NewLogger({{.writer = lines_}}), clock_);
    taskAPI_ = taskService_.get();
    SyncServiceTest::SetUp();
    ASSERT_TRUE(taskService_->Initialize(ctx_.ctx()));
  }
  void TearDown() override {
    // The order matters: the loops take no stop token, so cancelling their context is what ends
    // them. Assigning an empty jthread then joins the old one, and without the cancel that join
    // would wait for a loop still running.
    loops_.cancel()();
    assignment_ = {};
    rebuild_ = {};
    SyncServiceTest::TearDown();
    // Destroyed last, because taskAPI_ is a plain pointer to it and the assignment thread used it
    // until the join above.
    taskService_.reset();
  }

  // --- taskWorkerAPI: the one real worker ---
  std::vector<WorkerRegistration> GetWorkers() override { return {worker_.Registration("host-1")}; }
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context&, const std::string&) override {
    return worker_.Registration("host-1").CreateWorkerClient("");
  }
  int WorkerCount() override { return 1; }
  std::vector<std::string> WorkerIDs() override { return {worker_.ID()}; }
  void TasksCancelledOrStopped() override {}
  Result<ShardLeader> GetShardMaster(const Context&, const std::string&, const std::string&, int) override {
    return Fail(errors::New("no shards here"));
  }

  void StartLoops() {
    assignment_ = std::jthread([this] { taskService_->RunAssignmentLoop(loops_.ctx()); });
    rebuild_ = std::jthread([this] { service_->RunSynchronizationLoop(loops_.ctx()); });
  }
  // Wakes both loops before each look at the condition, so a test does not wait for their own
  // intervals. It gives up after kDriversBound, 30 s.
  bool WokenUntil(const std::function<bool()>& cond) {
    return Eventually(
        [&] {
          taskService_->TriggerUpdate();
          service_->TriggerUpdate();
          return cond();
        },
        kDriversBound);
  }
  nlohmann::json StoredState(const std::string& id) {
    const nlohmann::json state = cluster_->agency().Get(std::string(kDriverTargetsPath) + id + "/state");
    return state;
  }
  const Context& ctx() { return ctx_.ctx(); }

  RealSyncWorker worker_{"worker-1"};
  std::unique_ptr<taskService> taskService_;
  ScopedContext loops_{WithCancel(Background())};
  std::jthread assignment_;
  std::jthread rebuild_;
};

TEST_F(OutgoingDriversTest, ATargetReachesInitialSyncOnARealWorkerAndCancellingLeavesTheClusterReadOnly) {
  StartLoops();
  auto request = TargetRequest("t1");
  // A task of the target is started with the target's queue as it is:
  // without a client token no remote master is asked for a copy.
  request.MessageQueueConfig.Authentication.ClientToken.clear();
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), request));
  // The loops are already running, so the target may have moved on from "initializing" before this
  // read.
  EXPECT_TRUE(StoredState("t1") == "initializing" || StoredState("t1") == "initial-sync");

  ASSERT_TRUE(WokenUntil([&] { return StoredState("t1") == "initial-sync"; })) << StoredState("t1");
  const auto tasks = taskService_->Tasks({TaskPredicates::ByTarget("t1")});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Task.Type, syncapi::TaskTypeSendInventory);
  EXPECT_EQ(tasks[0].Task.Channels.Data, "inventory-t1");
  EXPECT_EQ(tasks[0].Assignment.WorkerID, worker_.ID());
  // The assignment is recorded before the worker is asked to start it.
  EXPECT_TRUE(Eventually([&] { return worker_.Running() == std::vector<std::string>{tasks[0].ID}; }, kDriversBound));

  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", "readonly"));
  // The cancel call only marks the target as cancelling. Its removal is the work of the running
  // loops, so it has to be waited for.
  ASSERT_TRUE(WokenUntil([&] { return !Target("t1"); }));
  EXPECT_TRUE(StoredState("t1").is_null());
  EXPECT_TRUE(taskService_->Tasks().empty());
  // The worker ends its task on its own thread of events, possibly after the task service has
  // dropped it, hence another wait.
  EXPECT_TRUE(Eventually([&] { return worker_.Running().empty(); }, kDriversBound));
  // This is the mode given to CancelOutgoingSynchronization, which kept it in the target as
  // SourceServerMode.
  EXPECT_EQ(ServerMode(), "readonly");
}

// No loops are started here: the test calls the token pass by hand and moves clock_ itself.
// remoteClock_ is declared before remote_, which is constructed from it.
class OutgoingTokenTest : public SyncServiceTest {
 protected:
  const Context& ctx() { return ctx_.ctx(); }
  ManualClock remoteClock_;
  fakemaster::FakeMaster remote_{remoteClock_};
};

TEST_F(OutgoingTokenTest, ANewTargetsTokenIsRenewedAtTheFirstPassAndReplacedByUpdateMessageQueue) {
  remote_.AddClientToken("tok", 6h);
  auto request = TargetRequest("t1", remote_.Endpoint());
  request.MessageQueueConfig.Authentication.ClientToken = "tok";
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), request));
  // A zero expiry means that the token's lifetime is unknown, which is what makes the first pass
  // renew it.
  ASSERT_TRUE(Target("t1")->ClientTokenExpiresAt.IsZero());

  // Each call is one pass. The second part of its result is the wait until the next one: 300 s
  // after a pass that went well, 60 s after a failed one.
  auto pass = service_->outgoingTokenLoop("t1");
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(300s)));
  EXPECT_EQ(remote_.RenewCalls(), 1);
  // clock_ has not moved since the pass, so the expiry computed here matches the stored one
  // exactly.
  const json::Time renewedUntil = NewClientTokenExpiration(6h, clock_).ClientTokenExpiresAt;
  EXPECT_EQ(Target("t1")->ClientTokenExpiresAt, renewedUntil);
  EXPECT_EQ(cluster_->agency().Get(std::string(kDriverTargetsPath) + "t1/client-token-expires-at"),
            renewedUntil.Format().value());

  // Four hours on, two are left: not yet. Then less than two: renewed.
  clock_.Advance(4h);
  EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(300s)));
  EXPECT_EQ(remote_.RenewCalls(), 1);
  // Of the 6 h, 4 h 2 min are now gone. The 1 h 58 min left are under the two-hour limit.
  clock_.Advance(2min);
  EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(300s)));
  EXPECT_EQ(remote_.RenewCalls(), 2);

  // The new token's 3 h count from the current clock_. The remote master is never told of "tok2",
  // which the last step below relies on.
  ASSERT_TRUE(service_->UpdateMessageQueue(ctx(), {.ID = "t1", .Token = "tok2", .TokenTTL = 3h}));
  EXPECT_EQ(Target("t1")->MessageQueueConfig.Authentication.ClientToken, "tok2");
  EXPECT_EQ(Target("t1")->ClientTokenExpiresAt, NewClientTokenExpiration(3h, clock_).ClientTokenExpiresAt);
  // Loads the state again, to show that the new token was stored and not just changed in memory.
  EXPECT_EQ(Reload(kStateSecret).second->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken,
            "tok2");

  // A token the remote master no longer knows is kept, and the pass fails.
  clock_.Advance(2h);
  EXPECT_EQ(pass(ctx(), 300s), std::make_pair(true, Duration(60s)));
  EXPECT_EQ(Target("t1")->MessageQueueConfig.Authentication.ClientToken, "tok2");
}

}  // namespace
}  // namespace corvanesync::syncmaster
