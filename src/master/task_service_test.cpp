// The task service and its scheduler against the simulated cluster's
// agency over loopback, starting and stopping tasks on real sync workers.
// The cluster listens on ::1 and the workers on 127.0.0.1, so that only
// host IDs can tie a worker to a shard leader's host.
#include "master/task_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "driver/v1/agency/connection.h"
#include "driver/v1/errors.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/sync_worker.h"
#include "master/metrics.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::RealSyncWorker;
using testutil::Eventually;

constexpr std::string_view kTaskRegistryPath = "/corvanedb/corvanesync/taskRegistry";
constexpr std::string_view kTaskLeaderPath = "/corvanedb/corvanesync/leadership/data";
constexpr auto kTaskBound = 30s;

syncapi::TaskData ShardTask(int shardIndex, bool persistent = false) {
  return {.Type = syncapi::TaskTypeSendShard,
          .Persistent = persistent,
          .Channels = {.Data = fmt::format("data-{}", shardIndex), .Control = fmt::format("ctl-{}", shardIndex)},
          .TargetID = "target-1",
          .Database = "shop",
          .Collection = "orders",
          .ShardIndex = shardIndex};
}

syncapi::TaskData InventoryTask() {
  return {.Type = syncapi::TaskTypeSendInventory,
          .Persistent = true,
          .Channels = {.Data = "inventory", .Control = {}},
          .TargetID = "target-1",
          .Database = {},
          .Collection = {},
          .ShardIndex = 0};
}

// A registry entry as an earlier leader stored it.
nlohmann::json StoredTaskEntry(const std::string& id, const syncapi::TaskData& task, const std::string& worker,
                               int counter, bool cancelled) {
  nlohmann::json assignment = {{"worker_id", worker},
                               {"created_at", worker.empty() ? "0001-01-01T00:00:00Z" : "2024-05-06T07:08:09Z"}};
  if (counter > 0) assignment["counter"] = counter;
  return {{"id", id},
          {"task", nlohmann::json::parse(::corvanesync::json::Marshal(task).value())},
          {"assignment", assignment},
          {"cancelled", cancelled}};
}

// The master's side around one task service: a master that believes it
// leads as "me" (the agency controller), a registry of real workers (the
// worker service's stand-in), the cluster service of the simulated cluster
// (the shard leaders) and a listener that counts.
class TaskServiceTest : public ::testing::Test,
                        public access::AgencyController,
                        public taskWorkerAPI,
                        public taskListenerAPI,
                        public DBServerController {
 protected:
  void SetUp() override {
    cluster_ = fakecluster::Cluster::Start({.coordinators = 1,
                                            .agents = 1,
                                            .dbservers = 2,
                                            .host = "::1",
                                            .jwt_secret = "s3cret",
                                            .agency_poll_wait = 200ms})
                   .value();
    auto conn = driver::agency::NewAgencyConnection({.Endpoints = cluster_->agents()}).value();
    agency_ = driver::agency::NewAgency(
        conn->SetAuthentication(driver::RawAuthentication(cluster_->AuthorizationHeader())).value());
    cluster_->agency().Set(kTaskLeaderPath, "me");
    service_ = NewService();
  }
  void TearDown() override {
    loops_.cancel()();
    assignmentLoop_ = {};
    cleanupLoop_ = {};
    clusterRun_.cancel()();
    clusterRunner_ = {};
    // Joins its calls of the listener, which is this fixture.
    service_.reset();
  }

  std::unique_ptr<taskService> NewService() {
    return std::make_unique<taskService>(
        taskServiceDependencies{.DBServer = *this,
                                .agencyController = *this,
                                .workerAPI = *this,
                                .listenerAPI = *this,
                                .getRemoteMessageQueueConfig = [this](const Context&, const std::string& target)
                                    -> Result<syncapi::MessageQueueConfig> {
                                  ++mqConfigFetches_;
                                  syncapi::MessageQueueConfig config;
                                  config.Endpoints = syncapi::Endpoint{"http://remote-master-of-" + target};
                                  return config;
                                }},
        logging::NewLogger({{.writer = lines_}}), clock_);
  }

  // --- access::AgencyController ---
  Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context&) override { return agency_; }
  std::string GetAgencyClientID() override { return "master-me"; }
  driver::agency::ConditionsMap GetConditions() override {
    return {{std::string(kTaskLeaderPath), driver::agency::NewConditionIfEqual("me")}};
  }
  void PreconditionFailed() override { ++preconditionsFailed_; }

  // --- taskWorkerAPI ---
  std::vector<WorkerRegistration> GetWorkers() override {
    std::lock_guard lock(workersMu_);
    return workers_;
  }
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context&, const std::string& workerID) override {
    std::function<Status()> before;
    {
      std::lock_guard lock(workersMu_);
      before = std::exchange(beforeNextWorkerClient_, nullptr);
    }
    if (before) CS_CHECK(before());
    for (const auto& w : GetWorkers()) {
      if (w.ID == workerID) return w.CreateWorkerClient("");
    }
    return Fail(errors::WithMessage(syncapi::NotFoundError(), fmt::format("worker '{}' not found", workerID)));
  }
  int WorkerCount() override { return static_cast<int>(GetWorkers().size()); }
  std::vector<std::string> WorkerIDs() override {
    std::vector<std::string> out;
    for (const auto& w : GetWorkers()) out.push_back(w.ID);
    return out;
  }
  void SetWorkers(std::vector<WorkerRegistration> workers) {
    std::lock_guard lock(workersMu_);
    workers_ = std::move(workers);
  }
  // Runs at the next lookup of a worker's client; its error is the lookup's.
  void BeforeNextWorkerClient(std::function<Status()> before) {
    std::lock_guard lock(workersMu_);
    beforeNextWorkerClient_ = std::move(before);
  }

  // --- taskListenerAPI ---
  void TasksCancelledOrStopped() override { ++listenerCalls_; }

  // --- DBServerController: the real cluster service ---
  Result<ShardLeader> GetShardMaster(const Context& ctx, const std::string& database, const std::string& collection,
                                     int shardIndex) override {
    ++shardLeaderLookups_[shardIndex == 0 ? 0 : 1];
    auto found = clusterService_->GetShardMaster(ctx, database, collection, shardIndex);
    const cluster::ServerInfo server = CS_TRY(std::move(found.master));
    return ShardLeader{.ID = server.ID, .Endpoint = server.Endpoint, .HostID = server.HostID};
  }
  // A collection "shop/orders" of two shards, and the cluster service
  // that finds their leaders.
  void StartClusterService() {
    ASSERT_TRUE(cluster_->databases().Create("shop"));
    ASSERT_TRUE(cluster_->documents().CreateCollection(
        "shop", {{"name", "orders"}, {"numberOfShards", 2}, {"replicationFactor", 1}}));
    auto config = std::make_shared<cluster::WorkerConfig>(cluster_->endpoints(), "s3cret", "http://me",
                                                          cluster::DefaultMaxDocumentSize);
    const auto log = logging::NewLogger({{.writer = lines_}});
    clusterService_ =
        cluster::Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}, RealClock()).value();
    clusterRunner_ = std::jthread([this] { (void)clusterService_->Run(clusterRun_.ctx(), true); });
    ASSERT_TRUE(Eventually([&] { return clusterService_->Mode() == "full"; }, kTaskBound));
  }

  void StartLoops() {
    assignmentLoop_ = std::jthread([this] { service_->RunAssignmentLoop(loops_.ctx()); });
    cleanupLoop_ = std::jthread([this] { service_->RunCleanupLoop(loops_.ctx()); });
  }
  // Wakes the scheduler until `cond` holds (its loops sleep on the manual
  // clock between wake-ups).
  bool ScheduledUntil(const std::function<bool()>& cond) {
    return Eventually(
        [&] {
          service_->TriggerUpdate();
          return cond();
        },
        kTaskBound);
  }

  // The write transactions the agency received.
  std::vector<nlohmann::json> TaskWrites() {
    std::vector<nlohmann::json> out;
    for (const auto& e : cluster_->journal().EntriesFor("agent-0", "/_api/agency/write")) {
      out.push_back(nlohmann::json::parse(e.body));
    }
    return out;
  }
  // The keys one write sets or deletes below the registry, in path order,
  // with "=" and the value or " deleted".
  static std::vector<std::string> TaskOperations(const nlohmann::json& write) {
    std::vector<std::string> out;
    for (const auto& [path, op] : write[0][0].items()) {
      std::string key = path.substr(kTaskRegistryPath.size() + 1);
      out.push_back(op["op"] == "delete" ? key + " deleted" : key + "=" + op["new"].dump());
    }
    return out;
  }
  // The operations on one task's key, in the order written.
  std::vector<nlohmann::json> WritesOfTask(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& w : TaskWrites()) {
      for (const auto& [path, op] : w[0][0].items()) {
        if (path == std::string(kTaskRegistryPath) + "/tasks/" + id) out.push_back(op);
      }
    }
    return out;
  }
  nlohmann::json StoredTaskRegistry() { return cluster_->agency().Get(kTaskRegistryPath); }
  // Writes a registry as an earlier leader left it.
  void StoreTaskRegistry(const nlohmann::json& registry) { cluster_->agency().Set(kTaskRegistryPath, registry); }
  bool LogHas(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<driver::agency::Agency> agency_;
  std::atomic<int> preconditionsFailed_ = 0;
  std::atomic<int> listenerCalls_ = 0;
  std::atomic<int> mqConfigFetches_ = 0;
  std::atomic<int> shardLeaderLookups_[2] = {0, 0};
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  std::mutex workersMu_;
  std::vector<WorkerRegistration> workers_;         // guarded by workersMu_
  std::function<Status()> beforeNextWorkerClient_;  // guarded by workersMu_
  std::unique_ptr<cluster::Cluster> clusterService_;
  ScopedContext clusterRun_{WithCancel(Background())};
  std::jthread clusterRunner_;
  std::unique_ptr<taskService> service_;
  ScopedContext loops_{WithCancel(Background())};
  std::jthread assignmentLoop_;
  std::jthread cleanupLoop_;
};

TEST_F(TaskServiceTest, ChangesAreSingleSubKeysUnderTheLeadershipAndAreReadBackWholeAtTheStartOfATerm) {
  ASSERT_TRUE(service_->Initialize(Background()));
  const std::string inventory = service_->RegisterTask(Background(), InventoryTask()).value();
  const std::string shard = service_->RegisterTask(Background(), ShardTask(0)).value();
  ASSERT_TRUE(service_->SetMessageTimeout(Background(), 10min));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  auto [info, found] = service_->TasksByID(shard);
  ASSERT_TRUE(found);
  ASSERT_TRUE(service_->assignTask(Background(), *a.Registration("").CreateWorkerClient("").value()->Worker(), a.ID(),
                                   info, {}));
  ASSERT_TRUE(service_->CancelTask(Background(), inventory));

  const auto writes = TaskWrites();
  std::vector<std::string> keys;
  for (const auto& w : writes) {
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0][1], nlohmann::json::parse(R"({"/corvanedb/corvanesync/leadership/data":{"old":"me"}})")) << w.dump();
    EXPECT_EQ(w[0][2], "master-me");
    const auto ops = TaskOperations(w);
    ASSERT_EQ(ops.size(), 1u) << w.dump();
    keys.push_back(ops[0].substr(0, ops[0].find_first_of("= ")));
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"structureVersion", "tasks/" + inventory, "tasks/" + shard, "messageTimeout",
                                      "tasks/" + shard, "tasks/" + inventory, "tasks/" + inventory}));
  EXPECT_EQ(TaskOperations(writes.back()).back(), "tasks/" + inventory + " deleted");
  nlohmann::json stored = StoredTaskRegistry();
  EXPECT_EQ(stored["structureVersion"], "0.1");
  EXPECT_EQ(stored["messageTimeout"], std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(stored["tasks"][shard]["assignment"]["worker_id"], a.ID());
  EXPECT_EQ(stored["tasks"][shard]["cancelled"], false);

  // The next term reads it whole, writes nothing, and knows the channels.
  const double loaded = taskStorageCounters->WithLabelValues("load", "success", "non-empty").Value();
  auto next = NewService();
  ASSERT_TRUE(next->Initialize(Background()));
  EXPECT_EQ(TaskWrites().size(), writes.size());
  EXPECT_EQ(taskStorageCounters->WithLabelValues("load", "success", "non-empty").Value(), loaded + 1);
  EXPECT_EQ(next->MessageTimeout(), 10min);
  const auto tasks = next->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].ID, shard);
  EXPECT_EQ(tasks[0].Task, ShardTask(0));
  EXPECT_EQ(tasks[0].Assignment.WorkerID, a.ID());
  EXPECT_EQ(tasks[0].Assignment.Counter, 1);
  EXPECT_EQ(tasks[0].Assignment.CreatedAt, ::corvanesync::json::Time::FromWall(clock_.Now()));
  EXPECT_EQ(next->TasksByChannel("ctl-0").size(), 1u);
  EXPECT_FALSE(next->IsTopicInUse("inventory"));

  // A master that lost the leadership writes nothing, at once, and its
  // memory stays as it was.
  cluster_->agency().Set(kTaskLeaderPath, "other");
  auto refused = next->RegisterTask(Background(), ShardTask(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(driver::IsPreconditionFailed(refused.error())) << refused.error().Message();
  EXPECT_EQ(preconditionsFailed_.load(), 1);
  EXPECT_EQ(next->Tasks().size(), 1u);
}

TEST_F(TaskServiceTest, AnAbsentRegistryIsEmptyAndGetsItsVersionStamped) {
  ASSERT_TRUE(service_->Initialize(Background()));
  EXPECT_TRUE(service_->Tasks().empty());
  EXPECT_EQ(service_->MessageTimeout(), 1h);
  ASSERT_EQ(TaskWrites().size(), 1u);
  EXPECT_EQ(TaskOperations(TaskWrites()[0]), std::vector<std::string>{"structureVersion=\"0.1\""});

  // Only an unchanged normalised timeout writes nothing.
  const struct {
    Duration given, stored;
    size_t writes;
  } cases[] = {{0ns, 1h, 1}, {10s, 5min, 2}, {5min, 5min, 2}, {2h, 2h, 3}};
  for (const auto& c : cases) {
    ASSERT_TRUE(service_->SetMessageTimeout(Background(), c.given));
    EXPECT_EQ(service_->MessageTimeout(), c.stored);
    EXPECT_EQ(TaskWrites().size(), c.writes);
  }
}

TEST_F(TaskServiceTest, RegisteringEqualTaskDataReusesTheEntryAndWithdrawsItsCancellation) {
  StoreTaskRegistry(
      {{"structureVersion", "0.1"}, {"tasks", {{"old1", StoredTaskEntry("old1", ShardTask(3), "w9", 2, true)}}}});
  ASSERT_TRUE(service_->Initialize(Background()));
  ASSERT_EQ(TaskWrites().size(), 0u);

  EXPECT_EQ(service_->RegisterTask(Background(), ShardTask(3)).value(), "old1");
  nlohmann::json entry = StoredTaskRegistry()["tasks"]["old1"];
  EXPECT_EQ(entry["cancelled"], false);
  EXPECT_EQ(entry["assignment"]["worker_id"], "w9");
  EXPECT_EQ(entry["assignment"]["counter"], 2);
  EXPECT_EQ(service_->RegisterTask(Background(), ShardTask(3)).value(), "old1");
  EXPECT_EQ(TaskWrites().size(), 2u);  // written again

  const std::string persistent = service_->RegisterTask(Background(), ShardTask(3, true)).value();
  EXPECT_NE(persistent, "old1");
  EXPECT_EQ(persistent.size(), 16u);
  EXPECT_EQ(persistent.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(service_->TasksByChannel("data-3").size(), 2u);
}

// A cancellation that reached the registry before the scheduler's
// assignment: the task must not start, or it would run on with no entry.
TEST_F(TaskServiceTest, ACancelledTaskIsNeverStartedOnAWorker) {
  StoreTaskRegistry(
      {{"structureVersion", "0.1"}, {"tasks", {{"c1", StoredTaskEntry("c1", InventoryTask(), "", 0, true)}}}});
  ASSERT_TRUE(service_->Initialize(Background()));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  const auto [info, found] = service_->TasksByID("c1");
  ASSERT_TRUE(found);
  Status st = service_->assignTask(Background(), *a.Registration("").CreateWorkerClient("").value()->Worker(), a.ID(),
                                   info, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "updateRegistry failed: AssignTask failed: task 'c1' is cancelled: precondition failed");
  EXPECT_TRUE(a.Running().empty());
  EXPECT_EQ(TaskWrites().size(), 0u);
  EXPECT_EQ(service_->Tasks({TaskPredicates::NeedsAssignment}).size(), 0u);
}

TEST_F(TaskServiceTest, CancelTaskStopsTheTaskOnItsWorkerAndRemovesTheEntry) {
  ASSERT_TRUE(service_->Initialize(Background()));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  auto client = a.Registration("").CreateWorkerClient("").value();

  const std::string running = service_->RegisterTask(Background(), ShardTask(0)).value();
  ASSERT_TRUE(service_->assignTask(Background(), *client->Worker(), a.ID(), service_->TasksByID(running).first, {}));
  ASSERT_EQ(a.Running(), std::vector<std::string>{running});
  const size_t before = TaskWrites().size();
  ASSERT_TRUE(service_->CancelTask(Background(), running));
  EXPECT_TRUE(a.Running().empty());
  EXPECT_FALSE(service_->TasksByID(running).second);
  EXPECT_FALSE(service_->IsTopicInUse("data-0"));
  const auto writes = TaskWrites();
  ASSERT_EQ(writes.size(), before + 2);
  EXPECT_NE(TaskOperations(writes[before])[0].find("\"cancelled\":true"), std::string::npos);
  EXPECT_EQ(TaskOperations(writes[before + 1]), std::vector<std::string>{"tasks/" + running + " deleted"});
  EXPECT_TRUE(Eventually([&] { return listenerCalls_.load() == 1; }));

  // A worker that does not know the task, a worker that is gone and a task
  // without worker: each counts as stopped.
  StoreTaskRegistry({{"structureVersion", "0.1"},
                     {"tasks",
                      {{"unknown-on-worker", StoredTaskEntry("unknown-on-worker", ShardTask(1), a.ID(), 1, false)},
                       {"worker-gone", StoredTaskEntry("worker-gone", ShardTask(2), "gone", 1, false)},
                       {"unassigned", StoredTaskEntry("unassigned", ShardTask(3), "", 0, false)}}}});
  ASSERT_TRUE(service_->Initialize(Background()));
  for (const char* id : {"unknown-on-worker", "worker-gone", "unassigned"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(service_->CancelTask(Background(), id));
    EXPECT_FALSE(service_->TasksByID(id).second);
    EXPECT_FALSE(StoredTaskRegistry()["tasks"].contains(id));
  }
  EXPECT_TRUE(LogHas("Task not found on worker"));

  Status missing = service_->CancelTask(Background(), "");
  EXPECT_TRUE(syncapi::IsBadRequest(missing.error()));
  EXPECT_EQ(missing.error().Message(), "missing id: bad request");
  Status unknown = service_->CancelTask(Background(), "nope");
  EXPECT_TRUE(syncapi::IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().Message(), "unknown task with id 'nope': not found");
}

// The cancellation reached the registry under the leadership; the stop of
// the task on its worker is not tied to it, so each attempt first checks
// the leadership: a master deposed while the worker was out of reach
// leaves the stop to its successor, which finds the task cancelled.
TEST_F(TaskServiceTest, ADeposedLeaderSendsNoStopToAWorker) {
  ASSERT_TRUE(service_->Initialize(Background()));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  auto client = a.Registration("").CreateWorkerClient("").value();
  const std::string running = service_->RegisterTask(Background(), ShardTask(0)).value();
  ASSERT_TRUE(service_->assignTask(Background(), *client->Worker(), a.ID(), service_->TasksByID(running).first, {}));
  ASSERT_EQ(a.Running(), std::vector<std::string>{running});

  BeforeNextWorkerClient([&]() -> Status {
    cluster_->agency().Set(kTaskLeaderPath, "other");
    return Fail(syncapi::NewStatusError(503, "worker out of reach"));
  });
  Status st = service_->CancelTask(Background(), running);
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsPreconditionFailed(st.error())) << st.error().Message();
  EXPECT_EQ(a.Running(), std::vector<std::string>{running});
  EXPECT_EQ(StoredTaskRegistry()["tasks"][running]["cancelled"], true);
}

TEST_F(TaskServiceTest, CompletionsAndLostWorkersFollowTheRegistryRules) {
  ASSERT_TRUE(service_->Initialize(Background()));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  auto worker = a.Registration("").CreateWorkerClient("").value()->Worker();
  const std::string persistent = service_->RegisterTask(Background(), InventoryTask()).value();
  const std::string plain = service_->RegisterTask(Background(), ShardTask(0)).value();
  const std::string other = service_->RegisterTask(Background(), ShardTask(1)).value();
  for (const auto& id : {persistent, plain, other}) {
    ASSERT_TRUE(service_->assignTask(Background(), *worker, a.ID(), service_->TasksByID(id).first, {}));
  }

  // A failed persistent task goes back to the scheduler with its counter.
  ASSERT_TRUE(service_->TaskCompleted(Background(), persistent, {.Error = true}));
  EXPECT_EQ(service_->Tasks({TaskPredicates::NeedsAssignment}).size(), 1u);
  EXPECT_EQ(StoredTaskRegistry()["tasks"][persistent]["assignment"]["counter"], 1);
  EXPECT_EQ(StoredTaskRegistry()["tasks"][persistent]["assignment"]["worker_id"], "");
  // A failed or finished non-persistent one goes.
  ASSERT_TRUE(service_->TaskCompleted(Background(), plain, {.Error = true}));
  EXPECT_FALSE(StoredTaskRegistry()["tasks"].contains(plain));
  ASSERT_TRUE(service_->TaskCompleted(Background(), "never-there", {}));

  // The worker leaves: its last task loses it and then needs cleanup.
  const size_t before = TaskWrites().size();
  ASSERT_TRUE(service_->RemoveTaskAssignmentsTo(Background(), "nobody"));
  EXPECT_EQ(TaskWrites().size(), before);
  ASSERT_TRUE(service_->RemoveTaskAssignmentsTo(Background(), a.ID()));
  EXPECT_EQ(service_->Tasks({TaskPredicates::ByWorker(a.ID())}).size(), 0u);
  EXPECT_EQ(service_->Tasks({TaskPredicates::NeedsCleanup(clock_)}).size(), 1u);
  EXPECT_TRUE(syncapi::IsBadRequest(service_->RemoveTaskAssignmentsTo(Background(), "").error()));
}

TEST_F(TaskServiceTest, WaitUntilTaskAssignedEndsOnAssignmentRemovalOrAfterAMinute) {
  ASSERT_TRUE(service_->Initialize(Background()));
  EXPECT_TRUE(syncapi::IsNotFound(service_->WaitUntilTaskAssigned(Background(), "nope").error()));
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  const std::string id = service_->RegisterTask(Background(), ShardTask(0)).value();

  // Unassigned for a minute: a timeout, which callers read as "not yet".
  std::future<Status> waited;
  ScopedContext waiting(WithCancel(Background()));  // ends a wait the test gives up on
  const auto wait = [&](const std::string& task) {
    return std::async(std::launch::async,
                      [&, task, ctx = waiting.ctx()] { return service_->WaitUntilTaskAssigned(ctx, task); });
  };
  waited = wait(id);
  ASSERT_TRUE(Eventually([&] {
    if (waited.wait_for(0s) == std::future_status::ready) return true;
    if (clock_.PendingTimers() > 0) clock_.Advance(10s);
    return false;
  }));
  Status timedOut = waited.get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(errors::IsTimeout(timedOut.error())) << timedOut.error().Message();
  EXPECT_FALSE(errors::IsContextCanceled(timedOut.error()));

  // A start on a worker wakes the wait at once.
  waited = wait(id);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  ASSERT_TRUE(service_->assignTask(Background(), *a.Registration("").CreateWorkerClient("").value()->Worker(), a.ID(),
                                   service_->TasksByID(id).first, {}));
  ASSERT_EQ(waited.wait_for(kTaskBound), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(service_->WaitUntilTaskAssigned(Background(), id));

  // A task that goes while it is waited for.
  const std::string gone = service_->RegisterTask(Background(), ShardTask(1)).value();
  waited = wait(gone);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  ASSERT_TRUE(service_->CancelTask(Background(), gone));
  clock_.Advance(10s);
  ASSERT_EQ(waited.wait_for(kTaskBound), std::future_status::ready);
  Status missing = waited.get();
  EXPECT_TRUE(syncapi::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "task '" + gone + "' not found: not found");
}

TEST_F(TaskServiceTest, SchedulerPrefersTheLeadersHostThenAfterAMinuteTheLeastOccupiedWorker) {
  StartClusterService();
  ScopedContext ctx(WithTimeout(Background(), kTaskBound));
  const ShardLeader leader0 = GetShardMaster(ctx.ctx(), "shop", "orders", 0).value();
  const ShardLeader leader1 = GetShardMaster(ctx.ctx(), "shop", "orders", 1).value();
  ASSERT_NE(leader0.HostID, leader1.HostID);
  ASSERT_TRUE(leader0.Endpoint.find("[::1]") != std::string::npos) << leader0.Endpoint;

  RealSyncWorker a("worker-a"), b("worker-b");
  SetWorkers({a.Registration(leader0.HostID), b.Registration("host-elsewhere")});
  ASSERT_TRUE(service_->Initialize(Background()));
  StartLoops();

  // Shard 0: to the worker on its leader's host, by host ID alone.
  const std::string first = service_->RegisterTask(Background(), ShardTask(0)).value();
  ASSERT_TRUE(ScheduledUntil([&] { return a.Running() == std::vector<std::string>{first}; }));
  EXPECT_EQ(service_->TasksByID(first).first.Assignment.WorkerID, a.ID());
  EXPECT_TRUE(b.Running().empty());
  EXPECT_TRUE(Eventually([&] { return LogHas("the task is assigned to the only one suitable worker"); }));

  // Shard 1: no worker on its leader's host; for a minute it waits, and
  // fetches no queue configuration meanwhile.
  const int fetches = mqConfigFetches_.load();
  const double unpreferred = tasksAssignedToUnpreferredWorkerCounter->Value();
  const int lookups = shardLeaderLookups_[1].load();
  const std::string second = service_->RegisterTask(Background(), ShardTask(1)).value();
  ASSERT_TRUE(ScheduledUntil([&] { return shardLeaderLookups_[1].load() >= lookups + 3; }));
  EXPECT_EQ(service_->TasksByID(second).first.Assignment.WorkerID, "");
  EXPECT_EQ(mqConfigFetches_.load(), fetches);
  EXPECT_EQ(tasksAssignedToUnpreferredWorkerCounter->Value(), unpreferred);

  // Then any worker without affinity, the least occupied first.
  clock_.Advance(61s);
  ASSERT_TRUE(ScheduledUntil([&] { return b.Running() == std::vector<std::string>{second}; }));
  EXPECT_EQ(service_->TasksByID(second).first.Assignment.WorkerID, b.ID());
  EXPECT_EQ(a.Running(), std::vector<std::string>{first});
  EXPECT_GE(tasksAssignedToUnpreferredWorkerCounter->Value(), unpreferred + 1);
  EXPECT_TRUE(Eventually([&] { return LogHas("the task is assigned to the least occupied suitable worker"); }));
  EXPECT_EQ(StoredTaskRegistry()["tasks"][second]["assignment"]["worker_id"], b.ID());
}

TEST_F(TaskServiceTest, SchedulerTakesARefusedStartBackAndCleansTheTaskUp) {
  RealSyncWorker a("worker-a");
  SetWorkers({a.Registration("host-a")});
  ASSERT_TRUE(service_->Initialize(Background()));
  StartLoops();

  // The worker refuses a task type it has no task worker for (400).
  syncapi::TaskData unknownType = InventoryTask();
  unknownType.Type = "no-such-type";
  unknownType.Persistent = false;
  unknownType.Channels.Data = "refused";
  const std::string refused = service_->RegisterTask(Background(), unknownType).value();
  ASSERT_TRUE(ScheduledUntil([&] { return !service_->TasksByID(refused).second; }));
  EXPECT_TRUE(a.Running().empty());
  EXPECT_FALSE(service_->IsTopicInUse("refused"));
  EXPECT_TRUE(LogHas("unknown task type 'no-such-type'"));

  // Registered, assigned, taken back (the counter kept), then removed:
  // a non-persistent task is assigned at most once.
  const auto ops = WritesOfTask(refused);
  ASSERT_EQ(ops.size(), 4u) << nlohmann::json(ops).dump();
  EXPECT_EQ(ops[0]["new"]["assignment"]["worker_id"], "");
  EXPECT_EQ(ops[1]["new"]["assignment"]["worker_id"], a.ID());
  EXPECT_EQ(ops[1]["new"]["assignment"]["counter"], 1);
  EXPECT_EQ(ops[2]["new"]["assignment"]["worker_id"], "");
  EXPECT_EQ(ops[2]["new"]["assignment"]["counter"], 1);
  EXPECT_EQ(ops[3]["op"], "delete");
  EXPECT_TRUE(Eventually([&] { return listenerCalls_.load() >= 1; }));
}

// The end of a leadership ends the cleanup loop at once, also while a
// removal waits on an agency that does not answer: the removal is a write
// that a master which no longer leads could not make anyway.
TEST_F(TaskServiceTest, TheCleanupLoopEndsWithItsContextWhileARemovalWaitsOnTheAgency) {
  // Assigned once, its worker gone, not persistent: a stale task.
  StoreTaskRegistry(
      {{"structureVersion", "0.1"}, {"tasks", {{"stale", StoredTaskEntry("stale", ShardTask(1), "", 1, false)}}}});
  ASSERT_TRUE(service_->Initialize(Background()));
  cluster_->agent(0).InjectFault(fakecluster::Fault::Hang().OnPath("/_api/agency/write"));
  const auto removing = [&] {
    for (const auto& e : cluster_->journal().EntriesFor("agent-0", "/_api/agency/write")) {
      if (e.body.find("tasks/stale") != std::string::npos) return true;
    }
    return false;
  };
  std::atomic<bool> ended = false;
  ScopedContext loop{WithCancel(Background())};
  std::jthread cleanup([&] {
    service_->RunCleanupLoop(loop.ctx());
    ended = true;
  });
  ASSERT_TRUE(Eventually(removing, kTaskBound));

  loop.cancel()();
  const bool endedInTime = Eventually([&] { return ended.load(); }, 5s);
  EXPECT_TRUE(cluster_->agent(0).ClearFaults());  // lets a removal that still waits go
  EXPECT_TRUE(endedInTime) << "the cleanup outlived its context";
  cleanup = {};
  EXPECT_TRUE(service_->TasksByID("stale").second) << "nothing was removed";
}

}  // namespace
}  // namespace corvanesync::syncmaster
