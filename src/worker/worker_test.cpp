/*
 * Runs real workers against fake masters and checks their life from configuration to withdrawal.
 * Each run goes on its own thread, and its configuration starts a real HTTP server through the
 * fixture's StartHTTPServer callback, which publishes the server in an atomic pointer. The test
 * thread moves a shared manual clock until a condition holds, then reads the fake master's
 * records, the logs and the fake cluster. A run must be cancelled or have failed, and be joined,
 * before its server is stopped, and the server must stop before its worker is destroyed.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"
#include "worker/task_testing.h"

namespace corvanesync::syncworker {
namespace {

using namespace std::chrono_literals;
using fakemaster::FakeMaster;
using testing::FakeTaskWorker;
using testing::MemoryLogs;

// Secrets of the configuration; none may ever be logged.
const std::vector<std::string> kSecrets = {"cluster-jwt-secret-1", "CERT-PEM-2", "KEY-PEM-3", "mq-client-token-4",
                                           "new-cluster-jwt-secret-5"};

// Leaves the replication factors unset so that the worker's defaults apply, and carries the first
// four secrets. The fifth is kept back for a later change of the cluster secret.
syncapi::WorkerConfiguration Configuration() {
  syncapi::WorkerConfiguration c;
  c.Cluster.Endpoints = std::vector<std::string>{"http://127.0.0.1:1"};
  c.Cluster.JWTSecret = kSecrets[0];
  c.HTTPServer = {.Certificate = kSecrets[1], .Key = kSecrets[2]};
  c.MessageQueue.Endpoints = syncapi::Endpoint{"http://127.0.0.1:2"};
  c.MessageQueue.Authentication.ClientToken = kSecrets[3];
  return c;
}

// Workers that a test builds itself from Deps() share this fixture's queue, cluster, logs and
// server slot with the fixture's own worker. The slot holds one server, so such a test calls
// StopServer before its worker goes out of scope.
class WorkerTest : public ::testing::Test {
 public:
  WorkerTest() {
    // The queue gets the real clock, so advancing the manual one does not move the queue's time.
    queue = direct::NewDirectMessageQueueLocal(
                {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs, RealClock(),
                [] { return Result<uint64_t>(uint64_t{1} << 30); })
                .value();
    worker = NewSyncWorker(Deps(),
                           {.MasterEndpoint = syncapi::Endpoint{master.Endpoint()},
                            .MasterJWTSecret = FakeMaster::kJWTSecret,
                            .MyEndpoint = "http://127.0.0.1:9",
                            .DBServerAffinity = "PRMR-1"},
                           clock)
                 .value();
  }
  ~WorkerTest() override {
    // Cancelling comes first, as the run would otherwise go on until its 1000 hours are over on
    // the manual clock. A test that did not call StartRun has no joinable runner and skips the
    // wait.
    run.cancel()();
    // The withdrawal and the tasks' ends may wait on the manual clock.
    if (runner.joinable()) {
      EXPECT_TRUE(AdvanceUntil([&] { return runEnded.load(); }));
    }
    // Assigning an empty jthread joins the old one. The server goes after that, since a run still
    // going could start one.
    runner = {};
    StopServer();
  }

  // Stops the server the worker started (before that worker goes).
  void StopServer() {
    // The pointer is cleared first so that nobody picks up a server about to be destroyed. Then
    // the server is cancelled, its thread joined by the assignment, and only then is the object
    // freed, because the thread is still inside srv->Run until it is joined.
    served.store(nullptr);
    serverStop->cancel()();
    serverThread = {};
    srv.reset();
    // A cancelled context stays cancelled, so the next worker's server needs a new one.
    serverStop.emplace(WithCancel(Background()));
  }

  // Local and remote queue are the same object, so both ends of a task would meet in one queue.
  // The callbacks capture the fixture and must not outlive it.
  SyncWorkerDependencies Deps() {
    return {
        .LogService = logs,
        .PublisherLog = queue::NewNullPublisherLog(),
        .StartHTTPServer =
            [this](SyncWorker& w, const syncapi::WorkerConfiguration&, const std::string& token) {
              // Port 0 lets the system choose a free port. Tests therefore wait until Address() is
              // no longer empty and read the port from there.
              srv = server::NewServer(
                  {.LogService = logs, .Worker = &w},
                  {.DisableTLS = true, .Address = "127.0.0.1:0", .Role = syncapi::RoleWorker, .BearerToken = token});
              serverThread = std::jthread([this] { (void)srv->Run(serverStop->ctx()); });
              // Stored last: srv is a plain pointer written on the worker's thread, and this
              // atomic store is what lets the test thread read the finished object.
              served.store(srv.get());
            },
        .CreateLocalMessageQueue = [this]() -> Result<MessageQueuePtr> { return MessageQueuePtr(queue); },
        .CreateRemoteMessageQueue = [this](const Context&, const syncapi::WorkerConfiguration&, syncapi::Cacher&)
            -> Result<MessageQueuePtr> { return MessageQueuePtr(queue); },
        .CreateClusterService = [this](const syncapi::WorkerConfiguration& c) -> Result<ClusterPtr> {
          // Tests read the secret back from the fake to see that a configuration, or a later
          // Configure call, reached the cluster.
          cluster->SetJWTSecret(c.Cluster.JWTSecret);
          return ClusterPtr(cluster);
        },
        .TaskWorkers = {.NewSendShardWorker =
                            [this](syncapi::CommonConfig c, ClusterPtr, MessageQueuePtr, server::StatusAPI&,
                                   PublisherPtr) {
                              auto w = std::make_shared<FakeTaskWorker>(std::move(c));
                              // Tasks may be created on a server thread while the test thread
                              // reads the list.
                              std::lock_guard lock(mu);
                              tasks.push_back(w);
                              return TaskWorkerPtr(w);
                            }},
    };
  }

  void StartRun() {
    runner = std::jthread([this] {
      // The result is written before runEnded is set, so a test that has seen the flag may read
      // runResult without joining the thread.
      runResult = worker->Run(run.ctx());
      runEnded.store(true);
    });
  }
  // Moves the manual clock on in steps of `step` until `cond` holds, but
  // not while a configuration call is open: its deadline runs on this clock,
  // and a loaded machine takes more than a few polls to answer it. A call
  // that opens just before a step still has its deadline minus that step.
  // (The running phase has pauses of that length too; configuring, only the
  // calls have them.)
  bool AdvanceUntil(const std::function<bool()>& cond, Duration step = 1s) {
    EXPECT_LT(step, configureAttemptTimeout);
    return testutil::Eventually([&] {
      // Checked before the step, so the clock stops moving as soon as the condition holds.
      if (cond()) return true;
      // StartHTTPServer is the last step of configuring, so an empty pointer means that it is
      // still going on. StopServer restores that state for the next worker.
      const bool configuring = served.load() == nullptr;
      if (!configuring || clock.PendingTimers(configureAttemptTimeout) == 0) clock.Advance(step);
      return false;
    });
  }
  // The worker's API over HTTP, as its master calls it.
  std::shared_ptr<syncapi::API> AsMaster() {
    // Uses the token of the fixture's own worker, so it does not fit a worker that a test built
    // itself. It needs a published server, since served is dereferenced unchecked.
    return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{"http://" + served.load()->Address()}, true, true, nullptr,
                                         {.BearerToken = worker->MasterAuthToken()})
        .value();
  }
  // Runs the worker until it serves its API and has registered.
  void StartRunning() {
    // Set before the run starts, so that the first configuration attempt can succeed and the clock
    // need not be moved.
    master.Workers().SetConfiguration(Configuration());
    StartRun();
    ASSERT_TRUE(testutil::Eventually([&] { return served.load() && !served.load()->Address().empty(); }));
    // Both are awaited because they come from different threads: the running phase begins on Run's
    // thread, while the worker ID comes from the registration loop.
    ASSERT_TRUE(testutil::Eventually([&] { return AsMaster()->Health(Background()) && !worker->WorkerID().empty(); }));
  }
  void ExpectNoSecretLogged() {
    for (const std::string& line : logs->lines->Lines()) {
      for (const std::string& secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Every operation of the worker API answers 503 "worker not in running
  // phase" and no token is valid.
  void ExpectNotServing() {
    // Calls the worker directly and not over HTTP, so it works before a server exists and after
    // Run has returned.
    const Context ctx = Background();
    syncapi::StartTaskRequest start;
    start.ID = "t1";
    start.Type = syncapi::TaskTypeSendShard;
    const std::vector<std::pair<std::string, Status>> answers = {
        {"Health", worker->Health(ctx)},
        {"StartTask", worker->StartTask(ctx, start)},
        {"StopTask", worker->StopTask(ctx, "t1")},
        {"Configure", worker->Configure(ctx, "s")},
        {"SetDirectMQTopicToken", worker->SetDirectMQTopicToken(ctx, "t", "tok", 1h)},
        {"GetDirectMQMessages",
         [&]() -> Status {
           // Drops the messages and keeps only the error, so that this call fits the table of
           // statuses.
           CS_TRY(worker->GetDirectMQMessages(ctx, "t"));
           return Ok();
         }()},
        {"CommitDirectMQMessage", worker->CommitDirectMQMessage(ctx, "t", 0)},
    };
    for (const auto& [name, st] : answers) {
      ASSERT_FALSE(st) << name;
      EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 503)) << name << ": " << st.error().Message();
      EXPECT_NE(st.error().Message().find("worker not in running phase"), std::string::npos) << name;
    }
    EXPECT_FALSE(worker->IsDirectMQTokenValid("t", "tok"));
    std::lock_guard lock(mu);
    // The refused StartTask must not have created a task. After a run that had tasks, the caller
    // has to clear the list first.
    EXPECT_TRUE(tasks.empty());
  }

  // Declared ahead of master and run, which are built from it; members are initialized in the
  // order of their declaration.
  ManualClock clock;
  FakeMaster master{clock};
  std::shared_ptr<MemoryLogs> logs = std::make_shared<MemoryLogs>();
  std::shared_ptr<direct::DirectLocalMQ> queue;
  std::shared_ptr<testing::FakeCluster> cluster = std::make_shared<testing::FakeCluster>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTaskWorker>> tasks;  // guarded by mu

  std::optional<ScopedContext> serverStop{std::in_place, WithCancel(Background())};
  std::unique_ptr<server::Server> srv;           // set on the worker's thread
  std::atomic<server::Server*> served{nullptr};  // srv, once it serves
  std::jthread serverThread;

  std::unique_ptr<SyncWorker> worker;
  // The deadline puts the run on the manual clock, which fetchConfiguration then takes from its
  // context. At 1000 hours it lies far beyond what the tests advance, so runs end by cancellation
  // or by an error.
  ScopedContext run{WithTimeoutOn(Background(), 1000h, clock)};
  Status runResult = Ok();
  std::atomic<bool> runEnded{false};
  std::jthread runner;
};

// The first case leaves both endpoints empty and expects the master's message, which fixes the
// order of the checks. Construction itself needs none of the dependencies.
TEST(NewSyncWorker, ChecksBothEndpoints) {
  struct Case {
    syncapi::Endpoint master;
    std::string own;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "", "Master endpoint not set"},
      {{"http://[::1"}, "http://127.0.0.1:9", "Invalid master endpoint: Endpoint 'http://[::1' is invalid"},
      {{"http://127.0.0.1:8"}, "", "Own endpoint not set"},
      {{"http://127.0.0.1:8"}, "http:///path", "Invalid server endpoint: Endpoint 'http:///path' is missing a host"},
  };
  for (const Case& c : cases) {
    auto made = NewSyncWorker({}, {.MasterEndpoint = c.master, .MyEndpoint = c.own});
    ASSERT_FALSE(made) << c.want;
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is free.
    EXPECT_EQ(made.error().Message().rfind(c.want, 0), 0u) << made.error().Message();
  }
  auto a = NewSyncWorker({}, {.MasterEndpoint = {"http://127.0.0.1:8"}, .MyEndpoint = "http://127.0.0.1:9"}).value();
  auto b = NewSyncWorker({}, {.MasterEndpoint = {"http://127.0.0.1:8"}, .MyEndpoint = "http://127.0.0.1:9"}).value();
  // Two workers with equal configuration must still get different tokens.
  EXPECT_NE(a->MasterAuthToken(), b->MasterAuthToken());
  for (const auto& w : {a.get(), b.get()}) {
    EXPECT_EQ(w->MasterAuthToken().size(), 20u);
    // The parameter is unsigned because isalnum is undefined for negative char values other than
    // EOF.
    EXPECT_TRUE(std::all_of(w->MasterAuthToken().begin(), w->MasterAuthToken().end(),
                            [](unsigned char ch) { return std::isalnum(ch); }));
  }
}

TEST_F(WorkerTest, ConfigurationIsRetriedUntilTheMasterAnswersAndLoggedMasked) {
  // The master has no configuration yet, so its calls fail and are repeated; three of them prove
  // the retry before the configuration is set.
  StartRun();
  // Small steps, so that the master answers long before the 120 s are over.
  ASSERT_TRUE(AdvanceUntil([&] { return master.Workers().ConfigureCalls() >= 3; }, 100ms));
  EXPECT_EQ(served.load(), nullptr);
  master.Workers().SetConfiguration(Configuration());
  ASSERT_TRUE(AdvanceUntil([&] { return served.load() && !served.load()->Address().empty(); }));
  ASSERT_TRUE(testutil::Eventually([&] { return static_cast<bool>(AsMaster()->Health(Background())); }));
  EXPECT_EQ(cluster->GetJWTSecret(), kSecrets[0]);
  EXPECT_TRUE(logs->Has("Worker configured: "));
  // The configuration's JSON escapes "<" and ">", the log line its quotes.
  EXPECT_TRUE(logs->Has(R"(jwtSecret\":\"\\u003cmasked\\u003e)"));
  // Unset replication-factor bounds became 1 and the largest 32-bit value.
  EXPECT_TRUE(logs->Has(R"(min-replication-factor\":1,\"max-replication-factor\":2147483647)"));
  ExpectNoSecretLogged();
}

TEST_F(WorkerTest, RunEndsWithTheLastErrorWhenNoConfigurationComesWithinTwoMinutes) {
  const MonoTime start = clock.Monotonic();
  StartRun();
  // Only the manual clock counts here: reaching 120 s in steps of 100 ms takes at least 1200
  // advances, however little real time passes.
  ASSERT_TRUE(AdvanceUntil([&] { return runEnded.load(); }, 100ms));
  EXPECT_GE(clock.Monotonic() - start, 120s);
  ASSERT_FALSE(runResult);
  // The last attempt's error: the master's 503 (the clock stands still while
  // an attempt is open, so none runs out).
  const std::string last = runResult.error().Message();
  EXPECT_NE(last.find("responded with temporary failure with http status code: 503"), std::string::npos) << last;
  EXPECT_EQ(served.load(), nullptr);
  // Run returned before its loops were started, so the master must not have seen a registration.
  EXPECT_TRUE(master.Workers().Registrations().empty());
  ExpectNotServing();
}

TEST_F(WorkerTest, RegistrationIsRenewedEveryThirdOfItsLifetime) {
  StartRunning();
  const auto first = master.Workers().Registrations().front();
  EXPECT_EQ(first.request.Token, worker->MasterAuthToken());
  EXPECT_EQ(first.request.Endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(first.request.DBServerAffinity, "PRMR-1");
  EXPECT_EQ(worker->WorkerID(), "worker-1");
  EXPECT_EQ(worker->ServerID(), 7);

  // Renewed after its period; the loop then waits a period again.
  ASSERT_TRUE(AdvanceUntil([&] { return master.Workers().Registrations().size() == 2; }));
  EXPECT_GE(master.Workers().Registrations()[1].at - first.at, 20s);

  // The wait is a third of the lifetime: 60 s gives 20 s and 90 s gives 30 s. registerWorker is
  // called directly so that the period can be read without waiting for it.
  for (const auto& [lifetime, period] : std::vector<std::pair<Duration, Duration>>{{60s, 20s}, {90s, 30s}}) {
    master.Workers().SetRegistrationTimes(lifetime, 10min);
    EXPECT_EQ(worker->registerWorker(run.ctx()).value(), period);
  }
  // The master's second value replaces the default message timeout that Run gave to the tasks.
  EXPECT_EQ(worker->Tasks().GetMessageTimeout(), 10min);
}

TEST_F(WorkerTest, AChangedIdentityEndsRun) {
  // Starting from worker-1 and 7, one case changes only the worker ID and the other only the
  // server ID; either must be enough.
  for (const auto& [id, serverID] : std::vector<std::pair<std::string, int64_t>>{{"worker-2", 7}, {"worker-1", 8}}) {
    SCOPED_TRACE(id + "/" + std::to_string(serverID));
    FakeMaster m(clock);
    SyncWorker w(Deps(),
                 {.MasterEndpoint = syncapi::Endpoint{m.Endpoint()},
                  .MasterJWTSecret = FakeMaster::kJWTSecret,
                  .MyEndpoint = "http://127.0.0.1:9"},
                 clock);
    m.Workers().SetConfiguration(Configuration());
    std::atomic<bool> ended{false};
    Status result = Ok();
    std::jthread t([&] {
      // The fixture's context is not cancelled during this test, so the end can come only from the
      // run itself.
      result = w.Run(run.ctx());
      ended = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return !w.WorkerID().empty(); }));
    m.Workers().SetIdentity(id, serverID);
    // Moves the clock to the next renewal, which is when the worker first sees the new identity.
    ASSERT_TRUE(AdvanceUntil([&] { return ended.load(); }));
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "Registration returned by master has changed");
    EXPECT_TRUE(logs->Has("RegisterWorker returned changed registration data"));
    // The worker withdraws the ID it registered with and not the one the master returned later,
    // and it goes on reporting the old one.
    EXPECT_EQ(m.Workers().Unregistered(), std::vector<std::string>{"worker-1"});
    EXPECT_EQ(w.WorkerID(), "worker-1");
    // The server holds a pointer to w, which is destroyed at the end of this iteration.
    StopServer();
  }
}

TEST_F(WorkerTest, TheWorkerAPIIsServedOnlyInTheRunningPhase) {
  ExpectNotServing();
  StartRunning();
  syncapi::StartTaskRequest start;
  start.ID = "t1";
  start.Type = syncapi::TaskTypeSendShard;
  start.Channels = {.Data = "d1", .Control = "c1"};
  ASSERT_TRUE(AsMaster()->Worker()->StartTask(Background(), start));
  EXPECT_EQ(worker->Tasks().TaskIDs(), std::vector<std::string>{"t1"});
  // The secret is sent with a newline at its end, and the cluster must receive it without one.
  ASSERT_TRUE(AsMaster()->Worker()->Configure(Background(), kSecrets[4] + "\n"));
  EXPECT_EQ(cluster->GetJWTSecret(), kSecrets[4]);
  EXPECT_TRUE(logs->Has("JWT cluster secret has been changed"));

  run.cancel()();
  ASSERT_TRUE(AdvanceUntil([&] { return runEnded.load(); }));
  // A cancelled run is a normal end and returns Ok.
  EXPECT_TRUE(runResult);
  {
    // The task was stopped and had ended before Run returned.
    std::lock_guard lock(mu);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks[0]->returned.load());
    // ExpectNotServing below demands an empty list.
    tasks.clear();
  }
  // A task that was stopped because the worker ended is not reported to the master as completed.
  EXPECT_TRUE(master.Workers().Completed().empty());
  // The server runs on its own context and outlives the run, so the master gets an answer that the
  // service is unavailable and not a refused connection.
  Status health = AsMaster()->Health(Background());
  ASSERT_FALSE(health);
  EXPECT_TRUE(syncapi::IsServiceUnavailable(health.error())) << health.error().Message();
  ExpectNotServing();
  ExpectNoSecretLogged();
}

TEST_F(WorkerTest, CancellingRunWithdrawsTheRegistrationAndNotFoundCountsAsDone) {
  // The order matters: both rounds write to the same logs, so the line left by the 404 round would
  // break the check if 200 came second.
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    FakeMaster m(clock);
    m.Workers().SetUnregisterStatus(status);
    SyncWorker w(Deps(),
                 {.MasterEndpoint = syncapi::Endpoint{m.Endpoint()},
                  .MasterJWTSecret = FakeMaster::kJWTSecret,
                  .MyEndpoint = "http://127.0.0.1:9"},
                 clock);
    m.Workers().SetConfiguration(Configuration());
    // Each round needs its own context, because it ends by cancelling it.
    ScopedContext ctx(WithTimeoutOn(Background(), 1000h, clock));
    std::atomic<bool> ended{false};
    Status result = Ok();
    std::jthread t([&] {
      result = w.Run(ctx.ctx());
      ended = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return !w.WorkerID().empty(); }));
    ctx.cancel()();
    ASSERT_TRUE(AdvanceUntil([&] { return ended.load(); }));
    t.join();
    EXPECT_TRUE(result) << result.error().Message();
    EXPECT_EQ(m.Workers().Unregistered(), std::vector<std::string>{"worker-1"});
    EXPECT_EQ(logs->Has("UnregisterWorker failed because of NotFound"), status == 404);
    StopServer();
  }
}

TEST_F(WorkerTest, AWorkerWhoseMastersEndedFindsTheOneThatTookOverAmongThoseItKnew) {
  // Two masters; each reports itself alone, as a master does before the
  // other has announced itself.
  auto first = std::make_unique<FakeMaster>(clock);
  auto second = std::make_unique<FakeMaster>(clock);
  for (FakeMaster* m : {first.get(), second.get()}) m->Workers().SetConfiguration(Configuration());
  const std::string firstURL = first->Endpoint(), secondURL = second->Endpoint();
  SyncWorker w(Deps(),
               {.MasterEndpoint = syncapi::Endpoint{firstURL, secondURL},
                .SynchronizeMasterEndpoints = true,
                .MasterJWTSecret = FakeMaster::kJWTSecret,
                .MyEndpoint = "http://127.0.0.1:9"},
               clock);
  ScopedContext ctx(WithTimeoutOn(Background(), 1000h, clock));
  std::atomic<bool> ended{false};
  std::jthread t([&] {
    (void)w.Run(ctx.ctx());
    ended = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return !w.WorkerID().empty(); }));
  // The worker was given two endpoints, but the master it reached named only itself, and that list
  // replaced the configured one.
  ASSERT_EQ(w.MasterEndpointsForTest().size(), 1u) << ::testing::PrintToString(w.MasterEndpointsForTest().Entries());

  // The one it follows ends; the worker moves to the other and registers
  // there.
  const bool firstListed = w.MasterEndpointsForTest()[0] == firstURL;
  std::unique_ptr<FakeMaster>& ending = firstListed ? first : second;
  FakeMaster& remaining = firstListed ? *second : *first;
  // Counted before the other master ends, so that an earlier registration here could not pass for
  // the move.
  const size_t before = remaining.Workers().Registrations().size();
  ending.reset();
  EXPECT_TRUE(AdvanceUntil([&] { return remaining.Workers().Registrations().size() > before; }));
  // The list held just the ended master, so the worker must have remembered the other one from its
  // configuration.
  EXPECT_EQ(w.MasterEndpointsForTest(), syncapi::Endpoint{firstListed ? secondURL : firstURL});

  ctx.cancel()();
  ASSERT_TRUE(AdvanceUntil([&] { return ended.load(); }));
  t.join();
  StopServer();
}

}  // namespace
}  // namespace corvanesync::syncworker
