// The worker service behind the master's API, served over loopback, with
// real sync workers that configure themselves, register and renew through
// it, and the simulated cluster's agency holding the registry. The
// master's time is a manual clock; each worker has a manual clock of its
// own, so that it renews only when a test says so.
#include "master/worker_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jwt/jwt.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "cluster/service/config.h"
#include "fixtures/master_agency.h"
#include "http/client/transport.h"
#include "master/direct_mq_proxy.h"
#include "master/master_api.h"
#include "master/metrics.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"
#include "syncapi/server/testing.h"
#include "worker/task_testing.h"
#include "worker/worker.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kWorkerRegistryPath = "/corvanedb/corvanesync/workerRegistry";
constexpr std::string_view kWorkerSvcTasksPath = "/corvanedb/corvanesync/taskRegistry/tasks";
constexpr std::string_view kWorkerSvcMasterSecret = "worker-service-master-secret";
constexpr auto kWorkerSvcBound = 30s;

// A failure with the 404 status error (and not a success).
template <class T>
bool IsWorkerNotFound(const Result<T>& result) {
  return !result && syncapi::IsNotFound(result.error());
}

double RegistrationCount(std::string_view op, std::string_view result) {
  return workerRegistrations->WithLabelValues(op, result).Value();
}

// The master's API as far as it is wired. A worker asks for the master's
// endpoint list before its configuration; until the master core answers
// it, this answers with the one URL the master is served at.
class servedMasterAPI final : public masterAPI {
 public:
  using masterAPI::masterAPI;
  Result<syncapi::Endpoint> GetEndpoints(const Context&, bool) override {
    std::lock_guard lock(mu_);
    return syncapi::Endpoint{url_};
  }
  void SetURL(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }

 private:
  std::mutex mu_;
  std::string url_;  // guarded by mu_
};

// A real sync worker in its running phase, configured by and registered
// with the master at `masterURL`, serving the worker API on `endpoint`
// (plain HTTP). Its loops run on a manual clock that only its end moves.
class LiveWorker {
 public:
  LiveWorker(const std::string& masterURL, const std::string& endpoint) : endpoint_(endpoint) {
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(uint64_t{1} << 30); })
                 .value();
    syncworker::SyncWorkerDependencies deps{
        .LogService = logs_,
        .PublisherLog = queue::NewNullPublisherLog(),
        .StartHTTPServer =
            [this](syncworker::SyncWorker& w, const syncapi::WorkerConfiguration& config, const std::string& token) {
              {
                std::lock_guard lock(mu_);
                configuration_ = config;
              }
              server_ = server::NewServer({.LogService = logs_, .Worker = &w},
                                          {.DisableTLS = true,
                                           .Address = endpoint_.substr(std::string_view("http://").size()),
                                           .Role = syncapi::RoleWorker,
                                           .BearerToken = token});
              serverThread_ = std::jthread([this] { (void)server_->Run(serverStop_.ctx()); });
              // Registration follows at once, and the master calls back.
              (void)Eventually([this] { return !server_->Address().empty(); }, kWorkerSvcBound);
            },
        .CreateLocalMessageQueue = [this]() -> Result<syncworker::MessageQueuePtr> { return queue_; },
        .CreateRemoteMessageQueue = [this](const Context&, const syncapi::WorkerConfiguration&,
                                           syncapi::Cacher&) -> Result<syncworker::MessageQueuePtr> { return queue_; },
        .CreateClusterService = [this](const syncapi::WorkerConfiguration&) -> Result<syncworker::ClusterPtr> {
          return syncworker::ClusterPtr(cluster_);
        },
    };
    worker_ = syncworker::NewSyncWorker(std::move(deps),
                                        {.MasterEndpoint = syncapi::Endpoint{masterURL},
                                         .MasterJWTSecret = std::string(kWorkerSvcMasterSecret),
                                         .MyEndpoint = endpoint_},
                                        clock_)
                  .value();
    runner_ = std::jthread([this] {
      (void)worker_->Run(run_.ctx());
      ended_.store(true);
    });
    // Registered, and in its running phase, which begins only after its
    // registration loop started: a master's call before that is refused
    // (503), and a retry of it would wait on the master's clock.
    if (!Eventually([&] { return !worker_->WorkerID().empty() && worker_->Health(Background()); }, kWorkerSvcBound)) {
      throw std::runtime_error("the worker did not register and begin to run");
    }
  }
  ~LiveWorker() {
    run_.cancel()();
    // Its withdrawal waits on its clock.
    (void)Eventually(
        [&] {
          if (ended_.load()) return true;
          clock_.Advance(1s);
          return false;
        },
        kWorkerSvcBound);
    runner_ = {};
    StopServing();
  }

  // The worker's process is gone: nothing answers at its endpoint.
  void StopServing() {
    serverStop_.cancel()();
    serverThread_ = {};
  }
  // One renewal, as its registration loop makes them.
  Result<Duration> Renew() { return worker_->registerWorker(run_.ctx()); }

  std::string ID() const { return worker_->WorkerID(); }
  const std::string& Endpoint() const { return endpoint_; }
  std::string Token() const { return worker_->MasterAuthToken(); }
  std::string ClusterSecret() const { return cluster_->GetJWTSecret(); }
  syncapi::WorkerConfiguration Configuration() const {
    std::lock_guard lock(mu_);
    return configuration_;
  }

 private:
  const std::string endpoint_;
  ManualClock clock_;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs_ = std::make_shared<syncworker::testing::MemoryLogs>();
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::shared_ptr<syncworker::testing::FakeCluster> cluster_ = std::make_shared<syncworker::testing::FakeCluster>();
  mutable std::mutex mu_;
  syncapi::WorkerConfiguration configuration_;  // guarded by mu_
  ScopedContext serverStop_{WithCancel(Background())};
  std::unique_ptr<server::Server> server_;
  std::jthread serverThread_;
  std::unique_ptr<syncworker::SyncWorker> worker_;
  ScopedContext run_{WithTimeoutOn(Background(), 1000h, clock_)};
  std::atomic<bool> ended_{false};
  std::jthread runner_;
};

std::string LoopbackEndpoint() { return fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort()); }

// A leading master: its worker service and task service on the simulated
// agency, its API served over loopback. The fixture is the worker
// service's task API (passing every call on to the task service, and
// keeping the IDs it was asked to take assignments from) and listener.
class WorkerServiceTest : public testing::LeadingMasterAgencyTest,
                          public workerTaskAPI,
                          public workerListenerAPI,
                          public taskListenerAPI,
                          public DBServerController {
 protected:
  void SetUp() override {
    LeadingMasterAgencyTest::SetUp();
    workers_ = std::make_unique<workerService>(
        workerServiceDependencies{.logs = *logs_, .agencyController = *this, .tasks = *this, .listener = *this},
        clock_);
    tasks_ = std::make_unique<taskService>(taskServiceDependencies{.DBServer = *this,
                                                                   .agencyController = *this,
                                                                   .workerAPI = *workers_,
                                                                   .listenerAPI = *this,
                                                                   .getRemoteMessageQueueConfig = nullptr},
                                           logging::NewLogger({{.writer = logs_->lines}}), clock_);
    ASSERT_TRUE(tasks_->Initialize(Background()));
    ASSERT_TRUE(workers_->Initialize(Background(), 24h));
    api_ = std::make_unique<servedMasterAPI>(masterAPIDependencies{.workers = *workers_,
                                                                   .clusterConfig = *clusterConfig_,
                                                                   .directMQProxy = proxy_,
                                                                   .workerConfiguration = WorkerConfiguration()});
    server_ = std::make_unique<server::testing::RunningServer>(
        server::ServerDependencies{.LogService = logs_, .Master = api_.get()},
        server::ServerConfig{
            .DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = std::string(kWorkerSvcMasterSecret)});
    ASSERT_TRUE(server_->listening());
    api_->SetURL(server_->Url(""));
  }
  void TearDown() override {
    workersLive_.clear();  // they withdraw through the master
    server_.reset();
    api_.reset();
    workers_.reset();  // joins its calls of the listener
    tasks_.reset();
  }

  static syncapi::WorkerConfiguration WorkerConfiguration() {
    syncapi::WorkerConfiguration config;
    config.Cluster.Endpoints = std::vector<std::string>{"http://127.0.0.1:1"};
    config.MessageQueue.Endpoints = syncapi::Endpoint{"http://127.0.0.1:2"};
    return config;
  }

  // workerTaskAPI.
  Duration MessageTimeout() const override { return tasks_->MessageTimeout(); }
  Status RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) override {
    {
      std::lock_guard lock(mu_);
      assignmentsRemoved_.push_back(workerID);
    }
    return tasks_->RemoveTaskAssignmentsTo(ctx, workerID);
  }
  // workerListenerAPI.
  void WorkerRegisteredOrUnregistered() override { ++listenerCalls_; }
  // taskListenerAPI, DBServerController: nothing here runs tasks.
  void TasksCancelledOrStopped() override {}
  Result<ShardLeader> GetShardMaster(const Context&, const std::string&, const std::string&, int) override {
    return Fail(errors::New("no shard leaders in this test"));
  }

  LiveWorker& StartWorker(const std::string& endpoint = LoopbackEndpoint()) {
    workersLive_.push_back(std::make_unique<LiveWorker>(server_->Url(""), endpoint));
    return *workersLive_.back();
  }
  std::vector<std::string> AssignmentsRemoved() {
    std::lock_guard lock(mu_);
    return assignmentsRemoved_;
  }
  nlohmann::json StoredRegistry() { return cluster_->agency().Get(kWorkerRegistryPath); }
  // Sends a request to the master's API as a worker does.
  Result<http::Response> Call(const std::string& method, const std::string& route, const std::string& body = {}) {
    http::Header auth;
    auth.Set("Authorization",
             jwt::CreateCorvaneSyncJwtAuthorizationHeader(std::string(kWorkerSvcMasterSecret)).value());
    return server::testing::Send(*transport_, method, server_->Url(route), body, auth);
  }
  bool Logged(std::string_view text) const { return logs_->Has(text); }

  ManualClock clock_;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs_ = std::make_shared<syncworker::testing::MemoryLogs>();
  std::shared_ptr<cluster::MasterConfig> clusterConfig_ =
      std::make_shared<cluster::MasterConfig>(std::vector<std::string>{"http://127.0.0.1:1"}, "cluster-secret-1", "",
                                              "http://127.0.0.1:3", cluster::DefaultMaxDocumentSize);
  std::atomic<int> listenerCalls_{0};
  std::mutex mu_;
  std::vector<std::string> assignmentsRemoved_;  // guarded by mu_
  std::unique_ptr<workerService> workers_;
  std::unique_ptr<taskService> tasks_;
  directMQProxyService proxy_;  // never called here
  std::unique_ptr<servedMasterAPI> api_;
  std::unique_ptr<server::testing::RunningServer> server_;
  std::shared_ptr<http::Transport> transport_ = http::NewTransport({}).value();
  std::vector<std::unique_ptr<LiveWorker>> workersLive_;
};

TEST_F(WorkerServiceTest, ARealWorkerIsConfiguredRegisteredAndStored) {
  const double registered = registerCounter->Value();
  LiveWorker& w = StartWorker();

  // The configuration it fetched: the cluster's current secret and a
  // server certificate for its host, signed by the worker CA.
  const syncapi::WorkerConfiguration config = w.Configuration();
  EXPECT_EQ(config.Cluster.JWTSecret, "cluster-secret-1");
  EXPECT_EQ(config.MessageQueue.Endpoints.Entries(), std::vector<std::string>{"http://127.0.0.1:2"});
  auto pair = certificates::LoadFromPEM(config.HTTPServer.Certificate, config.HTTPServer.Key);
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_EQ(pair->Certificates.size(), 2u);
  EXPECT_EQ(pair->Certificates[1].Pem(), workers_->CACertificate());

  const nlohmann::json stored = StoredRegistry();
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["structureVersion"], "0.2");
  ASSERT_EQ(stored["workers"].size(), 1u) << stored.dump();
  const nlohmann::json& entry = stored["workers"][w.ID()];
  EXPECT_EQ(entry["id"], w.ID());
  EXPECT_EQ(entry["endpoint"], w.Endpoint());
  EXPECT_EQ(entry["token"], w.Token());
  EXPECT_EQ(entry["serverNewID"], std::to_string(entry["serverID"].get<int64_t>()));
  EXPECT_GT(entry["serverID"].get<int64_t>(), 0);
  EXPECT_EQ(registerCounter->Value(), registered + 1);
  EXPECT_EQ(workersGauge->Value(), 1);
  EXPECT_TRUE(Eventually([&] { return listenerCalls_.load() == 1; }));

  // Lookups through the API: the client form carries no token.
  auto listed = Call("GET", "/_api/worker");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find(w.ID()), std::string::npos) << listed->body;
  EXPECT_EQ(listed->body.find(w.Token()), std::string::npos) << listed->body;
  auto one = Call("GET", "/_api/worker/" + w.ID());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  auto client = workers_->WorkerClient(Background(), w.ID());
  ASSERT_TRUE(client) << client.error().Message();
  auto role = (*client)->Role(Background());
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(*role, syncapi::RoleWorker);
}

TEST_F(WorkerServiceTest, ARenewalExtendsTheRegistrationWithoutAnAgencyWrite) {
  LiveWorker& w = StartWorker();
  const size_t writes = AgencyWrites();
  const double updates = RegistrationCount("update", "success");
  EXPECT_TRUE(Eventually([&] { return listenerCalls_.load() == 1; }));

  clock_.Advance(45s);
  auto period = w.Renew();
  ASSERT_TRUE(period) << period.error().Message();
  EXPECT_EQ(*period, 20s);  // a third of a full 60 s lifetime
  EXPECT_EQ(AgencyWrites(), writes);
  EXPECT_EQ(RegistrationCount("update", "success"), updates + 1);
  // Would have lapsed 60 s after the registration; the renewal holds it.
  clock_.Advance(59s);
  EXPECT_EQ(workers_->WorkerIDs(), std::vector<std::string>{w.ID()});
  clock_.Advance(2s);
  EXPECT_TRUE(workers_->WorkerIDs().empty());
  EXPECT_EQ(workers_->WorkerCount(), 1);  // lapsed, not yet removed
  EXPECT_EQ(listenerCalls_.load(), 1);
}

TEST_F(WorkerServiceTest, ARestartedWorkerGetsANewIDAndItsOldRegistrationGoesWithItsTasks) {
  const std::string endpoint = LoopbackEndpoint();
  LiveWorker& old = StartWorker(endpoint);
  const std::string oldID = old.ID();
  // A task an earlier pass gave to it.
  const syncapi::TaskData task{.Type = syncapi::TaskTypeSendInventory,
                               .Persistent = true,
                               .Channels = {.Data = "inventory", .Control = {}},
                               .TargetID = "target-1",
                               .Database = {},
                               .Collection = {},
                               .ShardIndex = 0};
  cluster_->agency().Set(std::string(kWorkerSvcTasksPath) + "/T1",
                         {{"id", "T1"},
                          {"task", nlohmann::json::parse(::corvanesync::json::Marshal(task).value())},
                          {"assignment", {{"worker_id", oldID}, {"created_at", "2024-05-06T07:08:09Z"}}},
                          {"cancelled", false}});
  ASSERT_TRUE(tasks_->Initialize(Background()));
  ASSERT_TRUE(tasks_->TasksByID("T1").first.IsAssigned());

  old.StopServing();
  LiveWorker& restarted = StartWorker(endpoint);
  EXPECT_NE(restarted.ID(), oldID);
  EXPECT_TRUE(Logged("found expired workers"));
  EXPECT_TRUE(Logged(oldID));
  // Lapsed at once, still held until the expiration loop removes it.
  EXPECT_EQ(workers_->WorkerIDs(), std::vector<std::string>{restarted.ID()});
  ASSERT_TRUE(workers_->RegisteredWorker(oldID));
  EXPECT_TRUE(IsWorkerNotFound(workers_->WorkerClient(Background(), oldID)));

  ScopedContext loop{WithCancel(Background())};
  std::jthread expiration([&] { workers_->RunWorkerExpirationLoop(loop.ctx()); });
  ASSERT_TRUE(Eventually([&] { return !workers_->RegisteredWorker(oldID); }, kWorkerSvcBound));
  loop.cancel()();
  expiration = {};

  EXPECT_EQ(AssignmentsRemoved(), std::vector<std::string>{oldID});
  EXPECT_FALSE(tasks_->TasksByID("T1").first.IsAssigned());
  const nlohmann::json stored = cluster_->agency().Get(std::string(kWorkerSvcTasksPath) + "/T1");
  EXPECT_EQ(stored["assignment"]["worker_id"], "") << stored.dump();
  EXPECT_FALSE(StoredRegistry()["workers"].contains(oldID));
  EXPECT_TRUE(StoredRegistry()["workers"].contains(restarted.ID()));
  EXPECT_TRUE(IsWorkerNotFound(workers_->RegisteredWorker(oldID)));
}

TEST_F(WorkerServiceTest, AServerOfAnotherRoleIsRefusedAtItsFirstAnswer) {
  const size_t writes = AgencyWrites();
  // The master itself answers the role callback with "master".
  const std::string body = R"({"endpoint":")" + server_->Url("") + R"(","token":"t"})";
  auto resp = Call("PUT", "/_api/worker", body);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 400);
  EXPECT_NE(resp->body.find("retry failed: permanent error: unexpected role: bad request"), std::string::npos)
      << resp->body;
  EXPECT_EQ(AgencyWrites(), writes);
  EXPECT_EQ(workers_->WorkerCount(), 0);
  EXPECT_TRUE(Logged("Role callback to worker failed. Check network"));
}

TEST_F(WorkerServiceTest, RefusalsAnswerTheirStatusAndChangeNothing) {
  LiveWorker& w = StartWorker();
  const double failed = RegistrationCount("unregister", "failed");
  const size_t writes = AgencyWrites();
  const struct {
    const char* method;
    std::string route;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"DELETE", "/_api/worker/nosuchworker", "", 404, "unknown worker id: not found"},
      {"GET", "/_api/worker/nosuchworker", "", 404, "worker 'nosuchworker' not found: not found"},
      {"PUT", "/_api/worker", R"({"endpoint":"","token":"t"})", 400, "missing endpoint: bad request"},
      {"POST", "/_api/worker/configure", R"({"endpoint":"http://127.0.0.1"})", 400,
       "Invalid endpoint: http://127.0.0.1"},
      {"POST", "/_api/worker/configure", R"({"endpoint":"not a url"})", 400, "Invalid endpoint: not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto resp = Call(c.method, c.route, c.body);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_NE(resp->body.find(c.message), std::string::npos) << resp->body;
  }
  // Unregistering an unknown worker still took its assignments back.
  EXPECT_EQ(AssignmentsRemoved(), std::vector<std::string>{"nosuchworker"});
  EXPECT_EQ(RegistrationCount("unregister", "failed"), failed + 1);
  auto missing = workers_->UnregisterWorker(Background(), "", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing id: bad request");
  EXPECT_EQ(AgencyWrites(), writes);
  EXPECT_EQ(workers_->WorkerIDs(), std::vector<std::string>{w.ID()});
}

TEST_F(WorkerServiceTest, AfterALeaderChangeRegistrationsLapse70sAfterTheLoadUnlessRenewed) {
  LiveWorker& renewing = StartWorker();
  LiveWorker& silent = StartWorker();
  clock_.Advance(50s);
  // The master leads again (or another one begins to): it loads what the
  // previous leadership stored, lapsing in 70 s instead of the 10 s left.
  ASSERT_TRUE(workers_->Initialize(Background(), 24h));
  EXPECT_EQ(workersGauge->Value(), 2);
  clock_.Advance(65s);
  EXPECT_EQ(workers_->WorkerCount(), 2);
  EXPECT_EQ(workers_->GetWorkers().size(), 2u);
  auto period = renewing.Renew();
  ASSERT_TRUE(period) << period.error().Message();
  EXPECT_EQ(*period, 20s);
  EXPECT_EQ(renewing.ID(), workers_->RegisteredWorker(renewing.ID())->ID);

  clock_.Advance(5s);  // exactly 70 s after the load
  EXPECT_EQ(workers_->GetWorkers().size(), 2u);
  clock_.Advance(1ms);
  EXPECT_EQ(workers_->WorkerIDs(), std::vector<std::string>{renewing.ID()});
  EXPECT_TRUE(IsWorkerNotFound(workers_->WorkerClient(Background(), silent.ID())));
  EXPECT_EQ(workers_->RegisteredWorkers(/*includeExpired=*/true).size(), 2u);
  EXPECT_EQ(workers_->RegisteredWorkers(/*includeExpired=*/false).size(), 1u);
}

// A leadership that ends while the agency cannot be read ends the load of
// the registry too: its retries wait on the master's clock, which nobody
// moves here. (The worker CA, read first, is read once and well.)
TEST_F(WorkerServiceTest, ALoadAtTheStartOfATermEndsWithItsContext) {
  cluster_->agent(0).InjectFault(fakecluster::Fault::Delay(0ms).OnPath("/_api/agency/read").Times(1));
  cluster_->agent(0).InjectFault(
      fakecluster::Fault::Respond(503, R"({"error":true,"code":503})").OnPath("/_api/agency/read"));
  ScopedContext term{WithCancel(Background())};
  std::atomic<bool> ended = false;
  Status loaded = Ok();
  std::jthread initializing([&] {
    loaded = workers_->Initialize(term.ctx(), 24h);
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 1; }, kWorkerSvcBound)) << "no retry waits";
  term.cancel()();
  const bool endedInTime = Eventually([&] { return ended.load(); }, 5s);
  if (!endedInTime) clock_.Advance(1h);  // ends a retry that ignored its context
  initializing = {};
  ASSERT_TRUE(endedInTime) << "the load outlived its context";
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(errors::IsContextCanceled(loaded.error())) << loaded.error().Message();
  EXPECT_TRUE(loaded.error().Message().starts_with("Retry failed: "))
      << "not the registry's load: " << loaded.error().Message();
  EXPECT_TRUE(cluster_->agent(0).ClearFaults());
}

// What an earlier leader stored is read as it is: a registration without
// an endpoint is shown but never used, and only its removal by a valid
// registry would drop it.
TEST_F(WorkerServiceTest, AStoredInvalidRegistrationIsFoundButNeverHandedOut) {
  LiveWorker& w = StartWorker();
  nlohmann::json stored = StoredRegistry();
  stored["workers"]["Broken"] = {{"id", "Broken"}, {"endpoint", ""}, {"serverID", 5}};
  cluster_->agency().Set(kWorkerRegistryPath, stored);
  ASSERT_TRUE(workers_->Initialize(Background(), 24h));

  auto shown = workers_->RegisteredWorker("Broken");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->ServerID, 5);  // "serverNewID" taken from "serverID"
  EXPECT_EQ(workers_->WorkerCount(), 2);
  EXPECT_EQ(workers_->WorkerIDs(), std::vector<std::string>{w.ID()});
  EXPECT_EQ(workers_->RegisteredWorkers(/*includeExpired=*/true).size(), 1u);
  EXPECT_TRUE(IsWorkerNotFound(workers_->WorkerClient(Background(), "Broken")));
  auto removed = workers_->UnregisterWorker(Background(), "Broken", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "unknown worker id: not found");
  EXPECT_EQ(workers_->WorkerCount(), 2);
}

TEST_F(WorkerServiceTest, AChangedClusterSecretReachesEveryWorker) {
  LiveWorker& a = StartWorker();
  LiveWorker& b = StartWorker();
  ScopedContext loop{WithCancel(Background())};
  std::jthread pushing([&] { workers_->RunConfigurationLoop(loop.ctx(), *clusterConfig_); });

  clusterConfig_->SetJWTSecret("cluster-secret-2");
  EXPECT_TRUE(
      Eventually([&] { return a.ClusterSecret() == "cluster-secret-2" && b.ClusterSecret() == "cluster-secret-2"; },
                 kWorkerSvcBound));
  // The master logs each worker's answer once it has it.
  EXPECT_TRUE(Eventually([&] { return Logged(fmt::format("worker {} has changed configuration", a.ID())); }));
  EXPECT_TRUE(Eventually([&] { return Logged(fmt::format("worker {} has changed configuration", b.ID())); }));
  // A worker configured from now on gets the new secret too.
  EXPECT_EQ(StartWorker().Configuration().Cluster.JWTSecret, "cluster-secret-2");
  loop.cancel()();
}

// Many registrations, unregistrations and lookups at once, with the
// expiration loop running: every registration that was not withdrawn is
// held and stored. Run under ThreadSanitizer by `make tsan`.
TEST_F(WorkerServiceTest, ConcurrentRegistrationsUnregistrationsAndLookupsKeepTheRegistryWhole) {
  constexpr int kWorkerSvcServers = 6;
  std::vector<std::unique_ptr<server::testing::RecordingWorker>> apis;
  std::vector<std::unique_ptr<server::testing::RunningServer>> servers;
  for (int i = 0; i < kWorkerSvcServers; ++i) {
    apis.push_back(std::make_unique<server::testing::RecordingWorker>());
    servers.push_back(std::make_unique<server::testing::RunningServer>(
        server::ServerDependencies{.LogService = logs_, .Worker = apis.back().get()},
        server::ServerConfig{.DisableTLS = true, .Role = syncapi::RoleWorker, .BearerToken = "token"}));
    ASSERT_TRUE(servers.back()->listening());
  }
  ScopedContext loop{WithCancel(Background())};
  std::jthread expiration([&] { workers_->RunWorkerExpirationLoop(loop.ctx()); });
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      for (const auto& w : workers_->GetWorkers()) (void)workers_->WorkerClient(Background(), w.ID);
      (void)workers_->RegisteredWorkers(true);
      (void)workers_->WorkerCount();
      (void)workers_->CACertificate();
    }
  });

  // Each thread registers its server, renews it, and withdraws every
  // second one.
  std::vector<std::string> kept(kWorkerSvcServers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWorkerSvcServers; ++i) {
      threads.emplace_back([&, i] {
        const std::string endpoint = servers[i]->Url("");
        auto first = workers_->RegisterWorker(Background(), endpoint, "token", "host", "");
        ASSERT_TRUE(first) << first.error().Message();
        auto again = workers_->RegisterWorker(Background(), endpoint, "token", "host", "");
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(again->ID, first->ID);
        if (i % 2 == 0) {
          ASSERT_TRUE(workers_->UnregisterWorker(Background(), first->ID, false));
        } else {
          kept[i] = first->ID;
        }
      });
    }
  }
  done.store(true);
  reader = {};
  loop.cancel()();
  expiration = {};

  std::erase(kept, "");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(workers_->WorkerIDs(), kept);
  const nlohmann::json registry = StoredRegistry();
  std::vector<std::string> stored;
  for (const auto& [id, entry] : registry["workers"].items()) stored.push_back(id);
  EXPECT_EQ(stored, kept);
}

}  // namespace
}  // namespace corvanesync::syncmaster
