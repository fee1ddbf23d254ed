// The source side end to end over loopback: a real master (its cluster
// service and local queue, served as the program serves it) leading on
// simulated cluster A, a real sync worker registered with it, and a target
// scripted by the test, which calls the outgoing routes over HTTP while a
// stand-in master serves what the source calls back on the target (token
// copies, endpoints, renewals). The master's loops run on one manual clock
// that the test moves; the worker's tasks are stand-ins, so the test puts
// the shard's documents on the send task's topic itself and reads them
// back through the master's direct-queue proxy.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "base/logging/logger.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "fakecluster/fakecluster.h"
#include "fakemaster/fakemaster.h"
#include "fixtures/sync_worker.h"
#include "master/served_master.h"
#include "queue/direct/local.h"
#include "syncapi/client/rest_client.h"
#include "worker/task_testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kE2ESecret = "source-master-secret";
constexpr std::string_view kE2ELeadershipPath = "/corvanedb/corvanesync/leadership";
constexpr std::string_view kE2ETargetPath = "/corvanedb/corvanesync/synchronizationState/outgoing/targets/t1";
constexpr std::string_view kE2ETasksPath = "/corvanedb/corvanesync/taskRegistry/tasks";
// Bounds every call, all steps of the clock included.
constexpr auto kE2EBound = 120s;

class SourceSideE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ =
        fakecluster::Cluster::Start({.coordinators = 1, .agents = 1, .dbservers = 1, .jwt_secret = "s3cret"}).value();
    ASSERT_TRUE(cluster_->databases().Create("shop"));
    ASSERT_TRUE(cluster_->documents().CreateCollection(
        "shop", {{"name", "orders"}, {"numberOfShards", 1}, {"replicationFactor", 1}}));
    for (const char* doc : {R"({"_key":"a","n":1})", R"({"_key":"b","n":2})", R"({"_key":"c","n":3})"}) {
      documents_.push_back(nlohmann::json::parse(doc));
    }
    // The parsed documents are views into the body.
    const std::string body = nlohmann::json(documents_).dump();
    auto input = fakecluster::ParseDocuments(body, false);
    ASSERT_TRUE(input);
    ASSERT_TRUE(cluster_->documents().Write("shop", "orders", fakecluster::WriteOp::kInsert, *input, {}));
    StartMaster();
  }
  void TearDown() override {
    if (running_) running_->cancel()();
    runner_ = {};
    clusterRunner_ = {};
    if (HasFailure()) {
      for (const auto& l : logs_->lines->Lines()) std::cerr << "master: " << l << "\n";
    }
  }

  // Assembled as a master process does, without TLS.
  void StartMaster() {
    endpoint_ = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
    config_ = std::make_shared<cluster::MasterConfig>(cluster_->endpoints(), "s3cret", "", endpoint_,
                                                      cluster::DefaultMaxDocumentSize);
    const auto log = logs_->GetRootLogger();
    cluster_service_ =
        cluster::Cluster::NewCluster(config_, {.auth = log, .update = log, .loggerEvents = log}, clock_).value();
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(uint64_t{1} << 30); })
                 .value();
    SyncMasterConfig masterConfig{.DisableTLS = true,
                                  .ProgramVersion = "1.2.3",
                                  .ServerEndpoint = endpoint_,
                                  .MasterJWTSecret = std::string(kE2ESecret),
                                  .ChannelPrefix = "a-",
                                  .WorkerCertValidFor = 24h,
                                  .DirectMQTokenTTL = 1h};
    masterConfig.WorkerConfiguration.Cluster.MinReplicationFactor = 1;
    masterConfig.WorkerConfiguration.Cluster.MaxReplicationFactor = 10;
    served_ = NewServedMaster(
                  {.LogService = logs_, .Cluster = cluster_service_.get(), .LocalMQ = queue_.get(), .clock = &clock_},
                  masterConfig, {.DisableTLS = true, .Address = endpoint_.substr(std::string_view("http://").size())})
                  .value();
    master_ = &served_->Master();
    running_.emplace(WithCancel(Background()));
    runner_ = std::jthread([this] { (void)served_->Run(running_->ctx()); });
    clusterRunner_ = std::jthread([this] { (void)cluster_service_->Run(running_->ctx(), false); });
    ASSERT_TRUE(Eventually([&] { return served_->Listening(); }));
  }

  int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }
  // Steps the clock a second at a time until `cond` holds, each step only
  // once the leader renewed its cell when due.
  bool AdvanceUntil(const std::function<bool()>& cond, int maxSeconds = 120) {
    for (int i = 0; i < maxSeconds; ++i) {
      if (Eventually(cond, 300ms)) return true;
      clock_.Advance(1s);
      if (onStep_) onStep_();
      const bool fresh = Eventually([&] {
        const auto cell = cluster_->agency().Get(kE2ELeadershipPath);
        return !cell.is_object() || !cell.contains("ttl") || cell["ttl"].get<int64_t>() - UnixNow() >= 15;
      });
      if (!fresh) return false;
    }
    return cond();
  }
  nlohmann::json Agency(std::string_view path) { return cluster_->agency().Get(path); }
  std::string TargetState() {
    const auto state = Agency(std::string(kE2ETargetPath) + "/state");
    return state.is_string() ? state.get<std::string>() : state.dump();
  }
  // The stored registry's tasks of `type`, of any form the registry takes.
  std::vector<nlohmann::json> StoredTasks(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : Agency(kE2ETasksPath)) {
      if (entry.is_object() && entry.value("task", nlohmann::json::object()).value("type", "") == type) {
        out.push_back(entry);
      }
    }
    return out;
  }
  // A client of the master as the target holds it.
  std::shared_ptr<syncapi::MasterAPI> TargetClient(syncapi::AuthenticationConfig auth) {
    return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{endpoint_}, true, false, nullptr, std::move(auth))
        .value()
        ->Master();
  }

  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::vector<nlohmann::json> documents_;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs_ = std::make_shared<syncworker::testing::MemoryLogs>();
  std::string endpoint_;
  std::shared_ptr<cluster::MasterConfig> config_;
  std::unique_ptr<cluster::Cluster> cluster_service_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::unique_ptr<ServedMaster> served_;
  SyncMaster* master_ = nullptr;
  std::optional<ScopedContext> running_;
  std::jthread runner_;
  std::jthread clusterRunner_;
  // Called after each step of the clock.
  std::function<void()> onStep_;
  ManualClock remoteClock_;
  fakemaster::FakeMaster remote_{remoteClock_};
};

TEST_F(SourceSideE2ETest, ATargetSetsUpReadsAShardThroughTheMasterAndCancelsLeavingTheSourceReadOnly) {
  ASSERT_TRUE(AdvanceUntil([&] { return master_->IsLeaderRunning(); }));
  ScopedContext ctx(WithTimeout(Background(), kE2EBound));

  // The worker runs on the shard leader's host.
  const auto leader = cluster_service_->GetShardMaster(ctx.ctx(), "shop", "orders", 0);
  ASSERT_TRUE(leader.master) << leader.master.error().Message();
  testing::RealSyncWorker worker("worker-1");
  const WorkerRegistration reg = worker.Registration(leader.master->HostID);

  // The target asks for its synchronization; its queue lives at its own master.
  remote_.AddClientToken("target-token", 6h);
  syncapi::OutgoingSynchronizationRequest request;
  request.ID = "t1";
  request.Target = syncapi::Endpoint{remote_.Endpoint()};
  request.Channels.Inventory = "inventory-t1";
  request.MessageQueueConfig.Endpoints = syncapi::Endpoint{remote_.Endpoint()};
  request.MessageQueueConfig.Authentication.ClientToken = "target-token";
  const auto target = TargetClient({.JWTSecret = std::string(kE2ESecret)});
  const auto answer = target->OutgoingSynchronization(ctx.ctx(), request);
  ASSERT_TRUE(answer) << answer.error().Message();
  const std::string sourceToken = answer->MessageQueueConfig.Authentication.ClientToken;
  EXPECT_FALSE(sourceToken.empty());
  // No worker yet: the inventory task waits, and so does the target.
  ASSERT_TRUE(AdvanceUntil([&] { return StoredTasks(syncapi::TaskTypeSendInventory).size() == 1; }))
      << Agency(kE2ETasksPath);
  EXPECT_EQ(StoredTasks(syncapi::TaskTypeSendInventory)[0]["assignment"]["worker_id"], "");
  EXPECT_EQ(TargetState(), "initializing");

  // The worker registers, renewing as its own loop would with the
  // master's time; the inventory task goes to it, with a copy of the
  // target's token.
  auto registered = master_->workers().RegisterWorker(ctx.ctx(), reg.Endpoint, reg.Token, reg.HostID, "");
  ASSERT_TRUE(registered) << registered.error().Message();
  const std::string workerID = registered->ID;
  onStep_ = [&] {
    const auto renewed = master_->workers().RegisterWorker(ctx.ctx(), reg.Endpoint, reg.Token, reg.HostID, "");
    ASSERT_TRUE(renewed && renewed->ID == workerID);
  };
  ASSERT_TRUE(AdvanceUntil([&] { return TargetState() == "initial-sync"; })) << TargetState();
  ASSERT_TRUE(AdvanceUntil([&] { return worker.Running().size() == 1; }));
  auto inventory = StoredTasks(syncapi::TaskTypeSendInventory);
  ASSERT_EQ(inventory.size(), 1u) << Agency(kE2ETasksPath);
  EXPECT_EQ(inventory[0]["task"]["target_id"], "t1");
  EXPECT_EQ(inventory[0]["assignment"]["worker_id"], workerID);
  EXPECT_GE(remote_.CloneCalls(), 1);

  // Then the shard: its send task goes to the same worker.
  ASSERT_TRUE(target->OutgoingSynchronizeShard(ctx.ctx(), "t1", "shop", "orders", 0,
                                               {.Channels = {.Control = "t1-control-0", .Data = "a-data-0"}}));
  ASSERT_TRUE(AdvanceUntil([&] {
    const auto shard = StoredTasks(syncapi::TaskTypeSendShard);
    return shard.size() == 1 && shard[0]["assignment"]["worker_id"] == workerID && worker.Running().size() == 2;
  })) << Agency(kE2ETasksPath);
  const auto shard = StoredTasks(syncapi::TaskTypeSendShard)[0];
  EXPECT_EQ(shard["task"]["database"], "shop");
  EXPECT_EQ(shard["task"]["collection"], "orders");
  EXPECT_EQ(shard["task"]["channels"]["data"], "a-data-0");

  // The shard's documents on the task's topic reach the target through the
  // master, with the topic token the master hands out for that channel.
  auto publisher = worker.Queue().Connect();
  for (const auto& d : documents_) ASSERT_TRUE(publisher->Publish("a-data-0", json::RawMessage(d.dump())));
  const auto reader = TargetClient({.BearerToken = sourceToken});
  const auto topic = reader->GetDirectMQTopicEndpoint(ctx.ctx(), "a-data-0", "shop", "orders", 0);
  ASSERT_TRUE(topic) << topic.error().Message();
  EXPECT_EQ(topic->Endpoint, syncapi::Endpoint{endpoint_});
  const auto messages = reader->GetDirectMQMessages(syncapi::WithBearerToken(ctx.ctx(), topic->Token), "a-data-0");
  ASSERT_TRUE(messages) << messages.error().Message();
  ASSERT_EQ(messages->size(), documents_.size());
  for (size_t i = 0; i < documents_.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(messages->at(i).Message.View()), documents_[i]);
  }

  // Cancelled with the source left read-only: target, tasks and the
  // worker's tasks are gone.
  ASSERT_TRUE(target->CancelOutgoingSynchronization(ctx.ctx(), "t1", "readonly"));
  EXPECT_TRUE(AdvanceUntil([&] {
    return Agency(kE2ETargetPath).is_null() && StoredTasks(syncapi::TaskTypeSendShard).empty() &&
           StoredTasks(syncapi::TaskTypeSendInventory).empty() && worker.Running().empty();
  })) << Agency(kE2ETargetPath)
      << Agency(kE2ETasksPath);
  EXPECT_EQ(cluster_->admin().Mode(), "readonly");
}

}  // namespace
}  // namespace corvanesync::syncmaster
