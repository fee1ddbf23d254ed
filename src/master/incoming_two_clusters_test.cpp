// Two real masters on two simulated clusters over loopback, each with its
// cluster service and local queue, served as the program serves one: A the
// source, with incoming synchronization disallowed as in the migration
// agent, and B the target, with a real sync worker (stand-in tasks)
// registered. Synchronize on B brings B to "initial-sync" with A holding
// B's cluster ID as its target; a forced cancellation while A is down
// tears B down alone. Both masters run on one manual clock that the test
// moves a second at a time, keeping both leadership cells renewed.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "base/logging/logger.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/sync_worker.h"
#include "http/server/testing.h"
#include "master/served_master.h"
#include "queue/direct/local.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/errors.h"
#include "worker/task_testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kTwoClustersSecret = "two-clusters-master-secret";
constexpr std::string_view kTwoClustersLeadership = "/corvanedb/corvanesync/leadership";
constexpr std::string_view kTwoClustersState = "/corvanedb/corvanesync/synchronizationState";
constexpr std::string_view kTwoClustersTasks = "/corvanedb/corvanesync/taskRegistry/tasks";
// Bounds every call, all steps of the clock included.
constexpr auto kTwoClustersBound = 180s;

// One side: its cluster, and its master as a master process assembles it.
struct syncSide {
  std::string name;
  std::unique_ptr<fakecluster::Cluster> cluster;
  std::string endpoint;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs = std::make_shared<syncworker::testing::MemoryLogs>();
  std::shared_ptr<cluster::MasterConfig> config;
  std::unique_ptr<cluster::Cluster> service;
  std::shared_ptr<direct::DirectLocalMQ> queue;
  std::unique_ptr<ServedMaster> served;
  SyncMaster* master = nullptr;
  std::optional<ScopedContext> running;
  std::jthread runner;
  std::jthread serviceRunner;

  void Start(Clock& clock, bool incomingSyncDisallowed) {
    cluster =
        fakecluster::Cluster::Start({.coordinators = 1, .agents = 1, .dbservers = 1, .jwt_secret = "s3cret"}).value();
    endpoint = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
    config = std::make_shared<cluster::MasterConfig>(cluster->endpoints(), "s3cret", "", endpoint,
                                                     cluster::DefaultMaxDocumentSize);
    const auto log = logs->GetRootLogger();
    service = cluster::Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}, clock).value();
    queue = direct::NewDirectMessageQueueLocal(
                {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs, clock,
                [] { return Result<uint64_t>(uint64_t{1} << 30); })
                .value();
    SyncMasterConfig masterConfig{.DisableTLS = true,
                                  .ProgramVersion = "1.2.3",
                                  .ServerEndpoint = endpoint,
                                  .MasterJWTSecret = std::string(kTwoClustersSecret),
                                  .ChannelPrefix = name + "-",
                                  .WorkerCertValidFor = 24h,
                                  .DirectMQTokenTTL = 1h,
                                  .IncomingSyncDisallowed = incomingSyncDisallowed};
    masterConfig.WorkerConfiguration.Cluster.MinReplicationFactor = 1;
    masterConfig.WorkerConfiguration.Cluster.MaxReplicationFactor = 10;
    served = NewServedMaster({.LogService = logs, .Cluster = service.get(), .LocalMQ = queue.get(), .clock = &clock},
                             masterConfig,
                             {.DisableTLS = true,
                              .Address = endpoint.substr(std::string_view("http://").size()),
                              .ProjectVersion = "1.2.3"})
                 .value();
    master = &served->Master();
    running.emplace(WithCancel(Background()));
    runner = std::jthread([this] { (void)served->Run(running->ctx()); });
    serviceRunner = std::jthread([this] { (void)service->Run(running->ctx(), false); });
  }
  // The master, its server and its cluster service go away; the cluster stays.
  void Stop() {
    if (running) running->cancel()();
    runner = {};
    serviceRunner = {};
    master = nullptr;
    served.reset();
  }
  nlohmann::json Agency(std::string_view path) const { return cluster->agency().Get(path); }
  // A client of the master as an operator's tool holds it.
  std::shared_ptr<syncapi::MasterAPI> Client() const {
    return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{endpoint}, true, false, nullptr,
                                         {.JWTSecret = std::string(kTwoClustersSecret)})
        .value()
        ->Master();
  }
};

class IncomingTwoClustersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.name = "a";
    b_.name = "b";
    a_.Start(clock_, true);
    b_.Start(clock_, false);
    ASSERT_TRUE(Eventually([&] { return a_.served->Listening() && b_.served->Listening(); }));
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    if (HasFailure()) {
      for (const syncSide* side : {&a_, &b_}) {
        for (const auto& l : side->logs->lines->Lines()) std::cerr << side->name << ": " << l << "\n";
      }
    }
  }

  int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }
  // Steps the clock a second at a time until `cond` holds, each step only
  // once every running leader renewed its cell when due.
  bool AdvanceUntil(const std::function<bool()>& cond, int maxSeconds = 150) {
    for (int i = 0; i < maxSeconds; ++i) {
      if (Eventually(cond, 300ms)) return true;
      clock_.Advance(1s);
      if (onStep_) onStep_();
      for (const syncSide* side : {&a_, &b_}) {
        if (!side->served) continue;
        const bool fresh = Eventually([&] {
          const auto cell = side->Agency(kTwoClustersLeadership);
          return !cell.is_object() || !cell.contains("ttl") || cell["ttl"].get<int64_t>() - UnixNow() >= 15;
        });
        if (!fresh) return false;
      }
    }
    return cond();
  }
  std::string IncomingState() {
    const auto state = b_.Agency(std::string(kTwoClustersState) + "/incoming/state");
    return state.is_string() ? state.get<std::string>() : state.dump();
  }
  std::vector<nlohmann::json> StoredTasks(const syncSide& side) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : side.Agency(kTwoClustersTasks)) {
      if (entry.is_object()) out.push_back(entry);
    }
    return out;
  }

  ManualClock clock_;
  syncSide a_;
  syncSide b_;
  // Called after each step of the clock.
  std::function<void()> onStep_;
};

TEST_F(IncomingTwoClustersTest, TheTargetReachesInitialSyncAndAForcedCancellationCleansItUpWithoutTheSource) {
  ASSERT_TRUE(AdvanceUntil([&] { return a_.master->IsLeaderRunning() && b_.master->IsLeaderRunning(); }));
  ScopedContext ctx(WithTimeout(Background(), kTwoClustersBound));
  // A system collection of B's, received under its backup name while the
  // synchronization runs.
  ASSERT_TRUE(b_.cluster->documents().CreateCollection("_system", {{"name", "_jobs"}, {"isSystem", true}}));
  ASSERT_TRUE(b_.cluster->documents().CreateCollection("_system", {{"name", "_jobsbackup"}, {"isSystem", true}}));
  const auto put = [&](const char* collection, const char* key) {
    const std::string body = nlohmann::json{{"_key", key}}.dump();
    auto docs = fakecluster::ParseDocuments(body, true);
    ASSERT_TRUE(docs);
    ASSERT_TRUE(b_.cluster->documents().Write("_system", collection, fakecluster::WriteOp::kInsert, *docs, {}));
  };
  const auto keys = [&](const char* collection) {
    std::vector<std::string> out;
    const auto docs = b_.cluster->documents().Documents("_system", collection);
    for (const auto& d : docs.value()) out.push_back(d.key);
    return out;
  };
  put("_jobs", "local-job");

  // B's worker, renewed as its own loop would with the master's time.
  testing::RealSyncWorker worker("worker-b");
  const WorkerRegistration reg = worker.Registration("host-b");
  const auto registered = b_.master->workers().RegisterWorker(ctx.ctx(), reg.Endpoint, reg.Token, reg.HostID, "");
  ASSERT_TRUE(registered) << registered.error().Message();
  onStep_ = [&] { (void)b_.master->workers().RegisterWorker(ctx.ctx(), reg.Endpoint, reg.Token, reg.HostID, ""); };

  syncapi::SynchronizationRequest request;
  request.Source = syncapi::Endpoint{a_.endpoint};
  const auto& pki = httpserver::testing::Pki();
  request.Authentication.CACertificate = pki.ca_cert;
  request.Authentication.ClientCertificate = pki.client_cert;
  request.Authentication.ClientKey = pki.client_key;
  // A, as the agent's master, is never a target.
  auto refused = a_.Client()->Synchronize(ctx.ctx(), request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(refused.error())) << refused.error().Message();
  auto configured = b_.Client()->Synchronize(ctx.ctx(), request);
  ASSERT_TRUE(configured) << configured.error().Message();

  ASSERT_TRUE(AdvanceUntil([&] { return IncomingState() == "initial-sync"; })) << IncomingState();
  const std::string clusterID = b_.Agency(std::string(kTwoClustersState) + "/cluster-id").get<std::string>();
  ASSERT_EQ(clusterID.size(), 20u);
  // B is read-only, its system collections were emptied for what comes.
  EXPECT_EQ(b_.cluster->admin().Mode(), "readonly");
  EXPECT_TRUE(keys("_jobs").empty());
  // The receive-inventory task of the incoming side, on B's worker.
  const auto tasks = StoredTasks(b_);
  ASSERT_EQ(tasks.size(), 1u) << b_.Agency(kTwoClustersTasks);
  EXPECT_EQ(tasks[0]["task"]["type"], "receive-inventory");
  EXPECT_EQ(tasks[0]["task"].value("target_id", ""), "");
  EXPECT_EQ(tasks[0]["assignment"]["worker_id"], registered->ID);
  const std::string inventory = tasks[0]["task"]["channels"]["data"].get<std::string>();
  EXPECT_TRUE(inventory.starts_with("b-")) << inventory;
  EXPECT_TRUE(AdvanceUntil([&] { return worker.Running().size() == 1; }));
  // A holds B as its target, by B's cluster ID, with B's inventory channel.
  const auto target = a_.Agency(std::string(kTwoClustersState) + "/outgoing/targets/" + clusterID);
  ASSERT_TRUE(target.is_object()) << a_.Agency(kTwoClustersState);
  EXPECT_EQ(target["target"], nlohmann::json::array({b_.endpoint}));
  EXPECT_EQ(target["channels"]["inventory"], inventory);
  const auto incoming = b_.Agency(std::string(kTwoClustersState) + "/incoming");
  EXPECT_EQ(incoming["source"], nlohmann::json::array({a_.endpoint}));
  EXPECT_EQ(incoming["source-channel-prefix"], "a-");
  EXPECT_EQ(incoming["target-channel-prefix"], "b-");

  // A goes down; the operator forces the cancellation.
  put("_jobsbackup", "received-job");
  a_.Stop();
  auto cancelled = b_.Client()->CancelSynchronization(
      ctx.ctx(), {.Force = true, .ForceTimeout = 15s, .TargetServerMode = "", .SourceServerMode = "readonly"});
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->ClusterID, clusterID);
  // As the operator sees it: the status route answers from the master's
  // memory, which takes the record only after the agency did.
  std::optional<syncapi::SyncInfo> status;
  ASSERT_TRUE(AdvanceUntil([&] {
    auto got = b_.Client()->Status(ctx.ctx(), syncapi::GetSyncStatusDetails("short"));
    if (got) status = *got;
    return got && got->Status == syncapi::SyncStatusInactive;
  })) << IncomingState();
  // It tells that the source was not brought along.
  EXPECT_TRUE(status->CancellationAborted);

  const auto cleaned = b_.Agency(std::string(kTwoClustersState) + "/incoming");
  EXPECT_EQ(cleaned["cancellation"]["aborted"], true) << cleaned.dump();
  EXPECT_TRUE(cleaned["source"].empty()) << cleaned.dump();
  EXPECT_EQ(b_.cluster->admin().Mode(), "default");
  EXPECT_TRUE(StoredTasks(b_).empty()) << b_.Agency(kTwoClustersTasks);
  EXPECT_TRUE(AdvanceUntil([&] { return worker.Running().empty(); }));
  // What was received under the backup name is the collection's again.
  EXPECT_EQ(keys("_jobs"), std::vector<std::string>{"received-job"});
  EXPECT_TRUE(keys("_jobsbackup").empty());
  // A's own record still names B: nobody told it.
  EXPECT_TRUE(a_.Agency(std::string(kTwoClustersState) + "/outgoing/targets/" + clusterID).is_object());
}

}  // namespace
}  // namespace corvanesync::syncmaster
