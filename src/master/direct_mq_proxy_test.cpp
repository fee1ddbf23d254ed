// The direct-queue proxy served by a master over loopback, passing
// fetches and commits on to a real sync worker: what it asks the leader
// (here the same master, whose tasks and registrations the test sets),
// which answers of the worker drop its cache entry, the fetch limit on a
// manual clock, the loops' pauses, and a remote direct queue that reads a
// worker's topic through this master.
#include "master/direct_mq_proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime/eventually.h"
#include "fixtures/master_agency.h"
#include "fixtures/sync_worker.h"
#include "http/client/transport.h"
#include "master/direct_mq_service.h"
#include "master/master_api.h"
#include "queue/direct/remote.h"
#include "syncapi/client/counting_client_cache_testing.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kProxyMasterSecret = "proxy-master-secret";
constexpr std::string_view kProxyTopicToken = "topic-token-of-the-reader";
constexpr auto kProxyTokenTTL = 1h;

class DirectMQProxyTest : public testing::LeadingMasterAgencyTest,
                          public directMQProxyMasterAPI,
                          public workerTaskAPI,
                          public workerListenerAPI,
                          public directMQMasterAPI,
                          public directMQTaskAPI,
                          public directMQWorkerAPI {
 protected:
  // The master's API with the proxy wired in; as the leader it answers the
  // channel's task and its worker from what the test set, counting the
  // questions.
  class leaderMaster final : public masterAPI {
   public:
    leaderMaster(masterAPIDependencies deps, DirectMQProxyTest& t) : masterAPI(std::move(deps)), t_(t) {}
    Result<std::vector<syncapi::TaskInfo>> TasksByChannel(const Context&, const std::string& channel) override {
      ++t_.leaderAsked_;
      return t_.TasksByChannel(channel);
    }
    Result<syncapi::WorkerRegistration> RegisteredWorker(const Context&, const std::string& id) override {
      ++t_.leaderAsked_;
      for (const syncapi::WorkerRegistration& w : t_.Registered()) {
        if (w.ID == id) return w;
      }
      return Fail(errors::Wrapf(syncapi::NotFoundError(), "worker '{}' not found", id));
    }
    Result<std::vector<syncapi::WorkerRegistration>> RegisteredWorkers(const Context&) override {
      if (t_.leaderFails_) return Fail(syncapi::ServiceUnavailableError());
      return t_.Registered();
    }
    Result<syncapi::Endpoint> GetEndpoints(const Context&, bool) override {
      if (t_.leaderFails_) return Fail(syncapi::ServiceUnavailableError());
      std::lock_guard lock(t_.mu_);
      return t_.masters_;
    }
    Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channel,
                                                                    const std::string& db, const std::string& col,
                                                                    uint64_t shard) override {
      return t_.tokens_->GetDirectMQTopicEndpoint(ctx, channel, db, col, static_cast<int64_t>(shard));
    }
    Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override {
      return t_.tokens_->RenewDirectMQToken(ctx, token);
    }

   private:
    DirectMQProxyTest& t_;
  };

  void SetUp() override {
    LeadingMasterAgencyTest::SetUp();
    worker_ = std::make_unique<testing::RealSyncWorker>("worker-a");
    tokens_ = std::make_unique<directMQService>(
        directMQServiceDependencies{.agencyController = *this, .master = *this, .tasks = *this, .workers = *this},
        logs_->MustGetLogger("master.directmq"), kProxyTokenTTL, clock_);
    ASSERT_TRUE(tokens_->Initialize(Background()));
    leader_ = std::make_unique<leaderMaster>(
        masterAPIDependencies{.workers = workers_, .clusterConfig = clusterConfig_, .directMQProxy = proxy_}, *this);
    server_ = std::make_unique<server::testing::RunningServer>(
        server::ServerDependencies{.LogService = logs_, .Master = leader_.get()},
        server::ServerConfig{
            .DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = std::string(kProxyMasterSecret)});
    ASSERT_TRUE(server_->listening());
    {
      std::lock_guard lock(mu_);
      masters_ = syncapi::Endpoint{server_->Url("")};
    }
    ASSERT_TRUE(proxy_.Initialize(*logs_, clientCache_, *this));
    reader_ = syncapi::NewCorvaneSyncClient(LocalMasterEndpoints(false), true, false, nullptr, {}).value()->Master();
  }

  // directMQProxyMasterAPI: the masters are the one served here.
  Result<std::shared_ptr<syncapi::API>> CreateMasterClient() override {
    return syncapi::NewCorvaneSyncClient(LocalMasterEndpoints(true), false, true, nullptr,
                                         {.JWTSecret = std::string(kProxyMasterSecret)});
  }
  Result<std::string> WorkerCACertificate(const Context&) override { return std::string(); }
  // workerTaskAPI, workerListenerAPI: the worker service is never
  // initialised here.
  Duration MessageTimeout() const override { return 1h; }
  Status RemoveTaskAssignmentsTo(const Context&, const std::string&) override { return Ok(); }
  void WorkerRegisteredOrUnregistered() override {}
  // directMQMasterAPI, directMQTaskAPI, directMQWorkerAPI, for the token
  // service: every channel's one task runs on worker-a, until unassigned.
  Result<std::string> CACertificate() override { return std::string(); }
  std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string&, const std::string&,
                                                                  const std::string&, int64_t) override {
    return std::nullopt;
  }
  syncapi::Endpoint LocalMasterEndpoints(bool) override {
    std::lock_guard lock(mu_);
    return masters_;
  }
  std::vector<syncapi::TaskInfo> TasksByChannel(const std::string& channel) const override {
    std::lock_guard lock(mu_);
    syncapi::TaskInfo task;
    task.ID = "task-of-" + channel;
    task.Task.Channels.Data = channel;
    task.Assignment.WorkerID = assignedTo_;
    return {task};
  }
  std::string CACertificate() const override { return {}; }
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context&, const std::string&) override {
    return worker_->Registration("").CreateWorkerClient("");
  }

  std::vector<syncapi::WorkerRegistration> Registered() const {
    std::lock_guard lock(mu_);
    if (!registered_) return {};
    const WorkerRegistration worker = worker_->Registration("");
    syncapi::WorkerRegistration registered;
    registered.ID = worker.ID;
    registered.Endpoint = worker.Endpoint;
    registered.ExpiresAt = json::Time::FromWall(clock_.Now() + 1h);
    registered.ServerID = worker.GetServerID();
    return {registered};
  }
  // The worker accepts kProxyTopicToken for the channel.
  void AllowReader(const std::string& channel) {
    auto client = worker_->Registration("").CreateWorkerClient("").value();
    ASSERT_TRUE(
        client->Worker()->SetDirectMQTopicToken(Background(), channel, std::string(kProxyTopicToken), kProxyTokenTTL));
  }
  // Takes an answer that the proxy must not pass on.
  static corvanesync::Status NoAnswer(const syncapi::RawAnswer&, http::BodyReader&) {
    ADD_FAILURE() << "an answer was passed on";
    return Ok();
  }
  Context AsReader(const Context& ctx, std::string_view token = kProxyTopicToken) {
    return syncapi::WithBearerToken(ctx, std::string(token));
  }
  Result<std::vector<syncapi::DirectMQMessage>> Fetch(const std::string& channel) {
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    return reader_->GetDirectMQMessages(AsReader(ctx.ctx()), channel);
  }
  Status Commit(const std::string& channel, int64_t offset, std::string_view token = kProxyTopicToken) {
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    return reader_->CommitDirectMQMessage(AsReader(ctx.ctx(), token), channel, offset);
  }

  ManualClock clock_;
  std::shared_ptr<logging::Service> logs_ = logging::NewService("info", {}).value();
  cluster::MasterConfig clusterConfig_{{"http://127.0.0.1:1"}, "secret", "", "http://127.0.0.1:3", 65536};
  workerService workers_{{.logs = *logs_, .agencyController = *this, .tasks = *this, .listener = *this}};
  syncapi::testing::CountingClientCache clientCache_;
  directMQProxyService proxy_{clock_};
  std::unique_ptr<testing::RealSyncWorker> worker_;
  std::unique_ptr<directMQService> tokens_;
  std::unique_ptr<leaderMaster> leader_;
  std::unique_ptr<server::testing::RunningServer> server_;
  std::shared_ptr<syncapi::MasterAPI> reader_;
  std::atomic<int> leaderAsked_{0};
  std::atomic<bool> leaderFails_{false};
  mutable std::mutex mu_;
  syncapi::Endpoint masters_;    // guarded by mu_ once served
  std::string assignedTo_ = "";  // guarded by mu_
  bool registered_ = true;       // guarded by mu_
};

TEST_F(DirectMQProxyTest, AMissAsksTheLeaderAndAHitDoesNot) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  AllowReader("data-1");
  auto publisher = worker_->Queue().Connect();
  ASSERT_TRUE(publisher->Publish("data-1", json::RawMessage(R"({"n":1})")));
  ASSERT_TRUE(publisher->Publish("data-1", json::RawMessage(R"({"n":2})")));

  auto first = Fetch("data-1");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(1).Message.View(), R"({"n":2})");
  EXPECT_EQ(leaderAsked_.load(), 2) << "the channel's task, then its worker";

  auto again = Fetch("data-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  ASSERT_TRUE(Commit("data-1", first->at(1).Offset));
  EXPECT_TRUE(worker_->Queue().GetDirectMQMessages(Background(), "data-1", Duration::zero())->empty());
  EXPECT_EQ(leaderAsked_.load(), 2);
}

// Every reader brings its own topic token: they share the worker's one
// client, each call carrying its caller's token.
TEST_F(DirectMQProxyTest, ReadersWithTheirOwnTokensShareOneWorkerClient) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  auto worker = worker_->Registration("").CreateWorkerClient("").value();
  for (int i = 0; i < 3; ++i) {
    const std::string channel = fmt::format("data-{}", i);
    const std::string token = fmt::format("token-{}", i);
    ASSERT_TRUE(worker->Worker()->SetDirectMQTopicToken(Background(), channel, token, kProxyTokenTTL));
    ASSERT_TRUE(worker_->Queue().Connect()->Publish(channel, json::RawMessage("1")));
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    auto got = reader_->GetDirectMQMessages(AsReader(ctx.ctx(), token), channel);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 1u);
  }
  EXPECT_EQ(clientCache_.Clients(), 1u);
}

TEST_F(DirectMQProxyTest, TheLeadersRefusalsReachTheCallerAndNothingIsCached) {
  AllowReader("data-1");
  auto unassigned = Commit("data-1", 0);
  ASSERT_FALSE(unassigned);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(unassigned.error())) << unassigned.error().Message();
  EXPECT_NE(unassigned.error().Message().find("Task for channel data-1 is not assigned"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    assignedTo_ = "gone";
  }
  auto unknownWorker = Commit("data-1", 0);
  ASSERT_FALSE(unknownWorker);
  EXPECT_TRUE(syncapi::IsNotFound(unknownWorker.error())) << unknownWorker.error().Message();
  const int asked = leaderAsked_.load();
  ASSERT_FALSE(Commit("data-1", 0));
  EXPECT_EQ(leaderAsked_.load(), asked + 2);
}

TEST_F(DirectMQProxyTest, ARequestWithoutABearerTokenIsRefusedUnforwarded) {
  const Context plain = Background();
  auto got =
      proxy_.GetDirectMQMessagesRaw(WithValue(plain, server::AuthTokenBearer, std::string()), "data-1", NoAnswer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(syncapi::IsUnauthorized(got.error()));
  EXPECT_FALSE(proxy_.CommitDirectMQMessage(plain, "data-1", 0));
  EXPECT_EQ(leaderAsked_.load(), 0);
}

// Whether the worker's answer drops the channel's entry: the next call for
// the channel asks the leader again, or not.
TEST_F(DirectMQProxyTest, TheWorkersAnswerDecidesWhetherTheEntryStays) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  ASSERT_TRUE(worker_->Queue().Connect()->Publish("kept-1", json::RawMessage("1")));
  struct Case {
    std::string name;
    std::string channel;
    // Fails at the worker with `code`.
    std::function<Status()> call;
    int code;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"a topic gone from the worker: 404", "gone-1",
       [&]() -> Status {
         // The worker waits its fetch time-out for the topic to appear.
         auto fetch = std::async(std::launch::async, [&] { return Fetch("gone-1"); });
         EXPECT_TRUE(Eventually(
             [&] {
               if (fetch.wait_for(0s) == std::future_status::ready) return true;
               worker_->AdvanceClock(1s);
               return false;
             },
             testing::kRealSyncWorkerBound));
         auto got = fetch.get();
         if (!got) return Fail(got.error());
         return Ok();
       },
       404, true},
      {"a token the worker refuses: 401", "kept-1", [&] { return Commit("kept-1", 0, "not-the-topic-token"); }, 401,
       true},
      // One endpoint that answers 500 is a temporary failure of all of them.
      {"an offset the worker does not hold: 500", "kept-1", [&] { return Commit("kept-1", 99); }, 503, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllowReader(c.channel);
    // Cached by a first call.
    ASSERT_FALSE(Commit(c.channel, 99));
    const int asked = leaderAsked_.load();
    Status st = c.call();
    ASSERT_FALSE(st);
    int code = 0;
    EXPECT_TRUE(syncapi::IsStatusError(st.error(), &code)) << st.error().Message();
    EXPECT_EQ(code, c.code) << st.error().Message();
    EXPECT_EQ(leaderAsked_.load(), asked);
    ASSERT_FALSE(Commit(c.channel, 99));
    EXPECT_EQ(leaderAsked_.load(), c.dropped ? asked + 2 : asked);
  }
}

TEST_F(DirectMQProxyTest, AFetchWithoutADeadlineIsCutOffAfter120s) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  AllowReader("idle-1");
  ASSERT_TRUE(worker_->Queue().Connect()->CreateTopic(Background(), "idle-1"));
  // Known from an earlier call: the time runs out at the worker.
  ASSERT_FALSE(Commit("idle-1", 99));
  const int asked = leaderAsked_.load();
  // The worker waits for a message on a clock that stands still.
  auto fetch = std::async(std::launch::async, [&] {
    return proxy_.GetDirectMQMessagesRaw(
        WithValue(Background(), server::AuthTokenBearer, std::string(kProxyTopicToken)), "idle-1", NoAnswer);
  });
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers(directMQProxyFetchTimeout) == 1; }));
  clock_.Advance(directMQProxyFetchTimeout - 1s);
  EXPECT_EQ(clock_.PendingTimers(directMQProxyFetchTimeout), 1u);
  EXPECT_EQ(fetch.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(fetch.wait_for(testing::kRealSyncWorkerBound), std::future_status::ready);
  auto got = fetch.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(got.error())) << got.error().Message();
  // The entry stays.
  ASSERT_FALSE(Commit("idle-1", 99));
  EXPECT_EQ(leaderAsked_.load(), asked);
}

TEST_F(DirectMQProxyTest, AWorkerNoLongerRegisteredLeavesTheCache) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  AllowReader("data-1");
  ASSERT_FALSE(Commit("data-1", 99));
  EXPECT_EQ(proxy_.MaintainWorkerCache(Background(), directMQProxyInitialDelay), directMQProxyRetryDelay);
  ASSERT_FALSE(Commit("data-1", 99));
  EXPECT_EQ(leaderAsked_.load(), 2) << "still registered";

  {
    std::lock_guard lock(mu_);
    registered_ = false;
  }
  leaderFails_ = true;
  EXPECT_EQ(proxy_.MaintainWorkerCache(Background(), directMQProxyInitialDelay), 135s);
  ASSERT_FALSE(Commit("data-1", 99));
  EXPECT_EQ(leaderAsked_.load(), 2) << "nothing is dropped while the leader does not answer";
  leaderFails_ = false;
  EXPECT_EQ(proxy_.MaintainWorkerCache(Background(), 135s), directMQProxyRetryDelay);
  ASSERT_FALSE(Commit("data-1", 99));
  EXPECT_EQ(leaderAsked_.load(), 4);
}

// A master that has just started is not yet leader: its first cache pass
// fails. The next follows soon, so that an entry of a worker that has gone
// (an agent killed and restored) is dropped once the leader answers,
// instead of minutes later.
TEST_F(DirectMQProxyTest, TheCacheLoopRetriesAFailedFirstPassSoon) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  AllowReader("data-1");
  ASSERT_FALSE(Commit("data-1", 99));
  ASSERT_EQ(leaderAsked_.load(), 2);
  {
    std::lock_guard lock(mu_);
    registered_ = false;
  }
  leaderFails_ = true;
  ScopedContext loop(WithCancel(Background()));
  std::jthread maintaining([&] { proxy_.RunMaintainWorkerCache(loop.ctx()); });
  const Duration retry = std::chrono::duration_cast<Duration>(directMQProxyRetryDelay * 1.5);
  EXPECT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers(retry) == 1; }))
      << "the pause after the first pass is not " << retry.count() << " ns";
  leaderFails_ = false;
  clock_.Advance(retry);
  // The second pass was answered: the loop waits the shortest pause.
  EXPECT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers(directMQProxyRetryDelay) == 1; }));
  ASSERT_FALSE(Commit("data-1", 99));
  EXPECT_EQ(leaderAsked_.load(), 4) << "the entry of the worker that went is dropped";
  loop.cancel()();
}

TEST_F(DirectMQProxyTest, TheEndpointLoopsPauses) {
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), directMQProxyInitialDelay), 135s);
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), 250s), directMQProxyMaxDelay);
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), 1s), directMQProxyRetryDelay);
  leaderFails_ = true;
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), directMQProxyInitialDelay), directMQProxyRetryDelay);
  leaderFails_ = false;
  {
    std::lock_guard lock(mu_);
    masters_ = syncapi::Endpoint{server_->Url(""), "http://127.0.0.1:1"};
  }
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), 200s), directMQProxyChangedDelay);
  EXPECT_EQ(proxy_.SynchronizeMasterEndpoints(Background(), directMQProxyChangedDelay), 11250ms);
}

// What a reader gets through the proxy is what it gets from the worker
// itself: the status, the content type and every byte of the body. The
// proxy does not read a fetch's answer: a message that is no JSON (the
// queue holds whatever its publishers made) passes as it stands.
TEST_F(DirectMQProxyTest, AReaderGetsTheWorkersBytes) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  std::string large(size_t{1} << 20, 'x');
  large.front() = large.back() = '"';
  auto publisher = worker_->Queue().Connect();
  ASSERT_TRUE(publisher->Publish("data-1", json::RawMessage(R"({"n": 1, "s": "<&>\u00e9"})")));
  ASSERT_TRUE(publisher->Publish("data-1", json::RawMessage(large)));
  ASSERT_TRUE(publisher->Publish("odd-1", json::RawMessage("{no json")));
  AllowReader("data-1");
  AllowReader("odd-1");
  auto transport = http::NewTransport({}).value();
  const auto fetch = [&](const std::string& base, const std::string& channel, std::string_view token) {
    http::Request request{.url = base + "/_api/mq/direct/channel/" + channel + "/messages"};
    request.header.Set("Authorization", fmt::format("Bearer {}", token));
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    return transport->Do(ctx.ctx(), request);
  };
  struct Case {
    std::string name;
    std::string channel;
    std::string_view token;
    int status;
  };
  // The refusal last: it drops the channel's entry.
  const std::vector<Case> cases = {
      {"messages, one of them large", "data-1", kProxyTopicToken, 200},
      {"a message that is no JSON", "odd-1", kProxyTopicToken, 200},
      {"a token the worker refuses", "data-1", "not-the-topic-token", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = fetch(worker_->Registration("").Endpoint, c.channel, c.token);
    auto proxied = fetch(server_->Url(""), c.channel, c.token);
    ASSERT_TRUE(direct) << direct.error().Message();
    ASSERT_TRUE(proxied) << proxied.error().Message();
    EXPECT_EQ(direct->status, c.status) << direct->body;
    EXPECT_EQ(proxied->status, direct->status);
    EXPECT_EQ(proxied->header.Get("Content-Type"), direct->header.Get("Content-Type"));
    EXPECT_EQ(proxied->body, direct->body);
  }
  EXPECT_EQ(leaderAsked_.load(), 4) << "once per channel";

  // The master's API read in the process gives the same messages.
  auto read = leader_->GetDirectMQMessages(
      WithValue(Background(), server::AuthTokenBearer, std::string(kProxyTopicToken)), "data-1");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(1).Message.View(), large);
}

// A task elsewhere reads the worker's topic with its remote direct queue,
// as it would through any master: the topic's endpoint is this master, and
// its fetches and commits pass through the proxy.
TEST_F(DirectMQProxyTest, ARemoteQueueReadsAWorkersTopicThroughTheProxy) {
  {
    std::lock_guard lock(mu_);
    assignedTo_ = worker_->ID();
  }
  auto publisher = worker_->Queue().Connect();
  for (const char* m : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    ASSERT_TRUE(publisher->Publish("data-1", json::RawMessage(m)));
  }
  direct::Config config{
      .MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(LocalMasterEndpoints(false), false),
      .Authentication = {}};
  config.Authentication.ClientToken = tokens_->CreateDirectMQToken(Background()).value().Token;
  auto remote = direct::NewDirectMessageQueueRemote(Background(), *logs_, clientCache_, std::move(config), clock_);
  ASSERT_TRUE(remote) << remote.error().Message();
  auto sub = (*remote)->Connect()->Subscribe(Background(), "data-1", "shop", "orders", 1);
  ASSERT_TRUE(sub) << sub.error().Message();

  std::vector<std::string> got;
  queue::MessageQueueSubscription::CommitFunc last;
  for (int i = 0; i < 3; ++i) {
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    auto m = (*sub)->Next(ctx.ctx());
    ASSERT_TRUE(m) << m.error().Message();
    got.emplace_back(m->bytes.View());
    last = m->commit;
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(worker_->Queue().GetDirectMQMessages(Background(), "data-1", Duration::zero())->size(), 3u);
  ASSERT_TRUE(last(Background()));
  EXPECT_TRUE(worker_->Queue().GetDirectMQMessages(Background(), "data-1", Duration::zero())->empty());
  EXPECT_EQ(leaderAsked_.load(), 2);
  EXPECT_TRUE((*sub)->Close());
}

}  // namespace
}  // namespace corvanesync::syncmaster
