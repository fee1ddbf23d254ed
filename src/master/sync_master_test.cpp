// Real masters against one simulated cluster over loopback, each with its
// cluster service, its local queue and its HTTP server behind the gate, on
// one manual clock: the election, the run phase, the gate and forwarding.
#include "master/sync_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "base/certificates/certificates.h"
#include "base/jwt/jwt.h"
#include "base/logging/logger.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "cluster/access/errors.h"
#include "fakecluster/document_store.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"
#include "http/client/transport.h"
#include "master/served_master.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "syncapi/server/server_impl.h"
#include "syncapi/server/testing.h"
#include "worker/task_testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr std::string_view kLeadershipPath = "/corvanedb/corvanesync/leadership";
constexpr std::string_view kSyncMasterTestSecret = "master-secret";

// Passes every line on; once armed with a text, the first line that holds
// it also stops the thread logging it until Release: a loop of the run
// phase is then caught mid-pass, as one still waiting on a slow call is.
class lineHold final : public logging::Writer {
 public:
  explicit lineHold(std::shared_ptr<logging::Writer> next) : next_(std::move(next)) {}
  void Write(std::string_view line) override {
    next_->Write(line);
    {
      std::lock_guard lock(mu_);
      if (text_.empty() || line.find(text_) == std::string_view::npos) return;
      text_.clear();
    }
    held_ = true;
    WaitAny({released_});
  }
  void Arm(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  bool Held() const { return held_.load(); }
  void Release() { released_.Signal(); }

 private:
  const std::shared_ptr<logging::Writer> next_;
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  std::atomic<bool> held_ = false;
  Event released_;
};

struct masterSide {
  std::string name;
  std::string endpoint;
  std::shared_ptr<syncworker::testing::MemoryLogs> logs = std::make_shared<syncworker::testing::MemoryLogs>();
  std::shared_ptr<lineHold> hold = std::make_shared<lineHold>(logs->lines);
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<direct::DirectLocalMQ> queue;
  std::unique_ptr<ServedMaster> served;
  SyncMaster* master = nullptr;
  apiGate* gate = nullptr;
  std::optional<ScopedContext> running;
  std::jthread runner;
  std::jthread clusterRunner;
  std::atomic<int> resigned = 0;
  std::atomic<int> resignedWhileRunning = 0;

  void Stop() {
    hold->Release();
    if (running) running->cancel()();
    runner = {};
    clusterRunner = {};
  }
  int LinesWith(std::string_view text) const {
    int n = 0;
    for (const auto& l : logs->lines->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

class SyncMasterTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster_ = StartCluster(); }
  // Collections need DB servers.
  std::unique_ptr<fakecluster::Cluster> StartCluster(int dbservers = 0) {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 1;
    opts.dbservers = dbservers;
    opts.jwt_secret = "s3cret";
    opts.users = {{.name = "admin", .password = "pw", .grants = {{"*", "rw"}}},
                  {.name = "reader", .password = "pw", .grants = {{"*", "ro"}}}};
    return fakecluster::Cluster::Start(opts).value();
  }
  void TearDown() override {
    for (auto& m : masters_) m->Stop();
    if (HasFailure()) {
      for (auto& m : masters_) {
        for (const auto& l : m->logs->lines->Lines()) std::cerr << m->name << ": " << l << "\n";
      }
      std::cerr << "cell: " << Cell().dump() << " now " << UnixNow() << "\n";
    }
  }

  // A master of `on`, the test's cluster by default, its HTTP server with
  // `http` on its own endpoint.
  masterSide& StartMaster(const std::string& name, fakecluster::Cluster* on = nullptr,
                          server::ServerConfig http = {.DisableTLS = true}) {
    auto& m = *masters_.emplace_back(std::make_unique<masterSide>());
    m.name = name;
    m.logs->writer = m.hold;
    m.hold->Arm(std::exchange(holdLine_, {}));
    m.endpoint = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
    http.Address = m.endpoint.substr(std::string_view("http://").size());
    auto config = std::make_shared<cluster::MasterConfig>((on ? on : cluster_.get())->endpoints(), "s3cret", "",
                                                          m.endpoint, cluster::DefaultMaxDocumentSize);
    const auto log = m.logs->GetRootLogger();
    m.cluster = cluster::Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}, clock_).value();
    m.queue = direct::NewDirectMessageQueueLocal(
                  {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *m.logs, clock_,
                  [] { return Result<uint64_t>(uint64_t{1} << 30); })
                  .value();
    SyncMasterConfig masterConfig{.DisableTLS = true,
                                  .ProgramVersion = "1.2.3",
                                  .ServerEndpoint = m.endpoint,
                                  .MasterJWTSecret = std::string(kSyncMasterTestSecret),
                                  .ChannelPrefix = name + "-",
                                  .WorkerCertValidFor = 24h,
                                  .DirectMQTokenTTL = 1h};
    masterConfig.WorkerConfiguration.Cluster.MinReplicationFactor = 1;
    masterConfig.WorkerConfiguration.Cluster.MaxReplicationFactor = 10;
    m.served =
        NewServedMaster({.LogService = m.logs, .Cluster = m.cluster.get(), .LocalMQ = m.queue.get(), .clock = &clock_},
                        masterConfig, http)
            .value();
    m.master = &m.served->Master();
    m.gate = &m.served->Gate();
    m.master->SetOnResignForTest([&m](bool leaderRunning) {
      m.resignedWhileRunning += leaderRunning ? 1 : 0;
      ++m.resigned;
    });
    m.running.emplace(WithCancel(Background()));
    m.runner = std::jthread([&m] { (void)m.served->Run(m.running->ctx()); });
    EXPECT_TRUE(Eventually([&m] { return m.served->Listening(); }));
    return m;
  }

  // Runs the master's cluster service, as the program does, until its mode
  // is known: the routes that read inventories need it.
  bool RunClusterService(masterSide& m) {
    m.clusterRunner = std::jthread([&m] { (void)m.cluster->Run(m.running->ctx(), false); });
    return Eventually([&] { return m.cluster->Mode() == access::ClusterModeFull; });
  }

  nlohmann::json Cell() { return cluster_->agency().Get(kLeadershipPath); }
  // The expiries that writes of the cell carried to the agency, those still
  // hanging included, in order.
  std::vector<int64_t> CellWrites() {
    std::vector<int64_t> expiries;
    for (const auto& e : cluster_->journal().EntriesFor("agent-0", "/_api/agency/write")) {
      const auto body = nlohmann::json::parse(e.body, nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& tx : body) {
        const auto set = tx.is_array() && !tx.empty() ? tx[0].value(kLeadershipPath, nlohmann::json()) : nullptr;
        if (set.is_object() && set.value("new", nlohmann::json()).contains("ttl")) {
          expiries.push_back(set["new"]["ttl"].get<int64_t>());
        }
      }
    }
    return expiries;
  }
  int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  // Moves the clock on one second at a time; whenever the cell would be
  // due for renewal, waits until its holder renewed it, so that a leader
  // never misses a renewal because the test outran it.
  bool AdvanceKeepingCell(Duration total) {
    for (Duration done{}; done < total; done += 1s) {
      clock_.Advance(1s);
      const bool fresh = Eventually([&] {
        const auto cell = Cell();
        return !cell.is_object() || !cell.contains("ttl") || cell["ttl"].get<int64_t>() - UnixNow() >= 15;
      });
      if (!fresh) return false;
    }
    return true;
  }
  // Steps the clock until `cond` holds, keeping the cell renewed.
  bool AdvanceUntil(const std::function<bool()>& cond, int maxSeconds = 60) {
    for (int i = 0; i < maxSeconds; ++i) {
      // The masters work in real time between the clock's steps.
      if (Eventually(cond, 300ms)) return true;
      if (!AdvanceKeepingCell(1s)) return false;
    }
    return cond();
  }
  // The one running leader of the masters, once there is exactly one.
  masterSide* AwaitOneLeader() {
    masterSide* leader = nullptr;
    const bool one = AdvanceUntil([&] {
      int n = 0;
      for (auto& m : masters_) {
        if (m->master->IsLeaderRunning()) {
          ++n;
          leader = m.get();
        }
      }
      return n == 1;
    });
    return one ? leader : nullptr;
  }

  struct answer {
    int status = 0;
    std::string body;
  };
  answer Call(masterSide& m, const std::string& method, const std::string& path, bool forward,
              const std::string& authorization = "", const std::string& body = "") {
    http::Header header;
    header.Set("Authorization", authorization.empty()
                                    ? jwt::CreateCorvaneSyncJwtAuthorizationHeader(kSyncMasterTestSecret).value()
                                    : authorization);
    if (forward) header.Set("X-Allow-Forward-To-Leader", "true");
    auto resp = server::testing::Send(*transport_, method, "http://" + m.endpoint.substr(7) + path, body, header);
    if (!resp) return {0, resp.error().Message()};
    return {resp->status, resp->body};
  }

  ManualClock clock_;
  // The line that the next master started holds (none when empty).
  std::string holdLine_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  // Further clusters of a test; they outlive the masters.
  std::vector<std::unique_ptr<fakecluster::Cluster>> otherClusters_;
  std::vector<std::unique_ptr<masterSide>> masters_;
  std::shared_ptr<http::Transport> transport_ = http::NewTransport({}).value();
};

TEST(SyncMasterServerID, ThirtyTwoHexDigitsOfEndpointAndHost) {
  const std::string id = createServerID("https://m1:8629", "host-a");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(createServerID("https://m1:8629", "host-a"), id);
  EXPECT_NE(createServerID("https://m1:8629", "host-b"), id);
}

TEST_F(SyncMasterTest, ConfigurationIsCheckedBeforeAnythingElse) {
  auto config =
      std::make_shared<cluster::MasterConfig>(cluster_->endpoints(), "s3cret", "", "", cluster::DefaultMaxDocumentSize);
  auto c = cluster::Cluster::NewCluster(config, {}).value();
  auto logs = logging::NewService("info", {}).value();
  auto noEndpoint = NewSyncMaster({.LogService = logs, .Cluster = c.get()}, {});
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().Message(), "Server endpoints not set");
  auto badFixed = NewSyncMaster({.LogService = logs, .Cluster = c.get()},
                                {.ServerEndpoint = "http://m:1", .MasterEndpoint = {"http://ok:1", "/no-host"}});
  ASSERT_FALSE(badFixed);
  EXPECT_NE(badFixed.error().Message().find("/no-host"), std::string::npos) << badFixed.error().Message();
  SyncMasterConfig keyless{.ServerEndpoint = "http://m:1"};
  keyless.WorkerConfiguration.Cluster.MinReplicationFactor = 1;
  keyless.WorkerConfiguration.Cluster.MaxReplicationFactor = 10;
  auto noSecret = NewSyncMaster({.LogService = logs, .Cluster = c.get()}, keyless);
  ASSERT_FALSE(noSecret);
  EXPECT_EQ(noSecret.error().Message(),
            "Neither a cluster nor a master JWT secret is set to seal the stored secrets with");
}

TEST_F(SyncMasterTest, OneOfTwoLeadsTheOtherRefusesOrForwardsAndTakesOverOnceTheCellExpires) {
  StartMaster("a");
  StartMaster("b");
  masterSide* leader = AwaitOneLeader();
  ASSERT_NE(leader, nullptr);
  masterSide& follower = masters_[0].get() == leader ? *masters_[1] : *masters_[0];
  EXPECT_EQ(Cell()["data"], leader->master->ServerID());
  ASSERT_TRUE(AdvanceUntil([&] { return follower.master->getLeaderEndpoint() == leader->endpoint; }));
  EXPECT_FALSE(follower.master->IsLeaderRunning());

  // The leader answers itself; the follower only when it may forward.
  EXPECT_EQ(Call(*leader, "GET", "/_api/channels/prefix", false).body, fmt::format(R"({{"prefix":"{}-"}})"
                                                                                   "\n",
                                                                                   leader->name));
  const answer refused = Call(follower, "GET", "/_api/channels/prefix", false);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("request forwarding to leader is not allowed: service unavailable"), std::string::npos)
      << refused.body;
  const answer forwarded = Call(follower, "GET", "/_api/channels/prefix", true);
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, fmt::format(R"({{"prefix":"{}-"}})"
                                        "\n",
                                        leader->name));
  // Every master answers the endpoints itself; the list holds both.
  ASSERT_TRUE(AdvanceUntil([&] { return follower.master->LocalMasterEndpoints(true).size() == 2; }));
  EXPECT_EQ(Call(follower, "GET", "/_api/endpoints", false).status, 200);

  // Stopped without resigning: the cell stays until it expires.
  const int64_t expiry = Cell()["ttl"].get<int64_t>();
  leader->Stop();
  while (UnixNow() < expiry - 1) {
    clock_.Advance(1s);
    EXPECT_FALSE(follower.master->IsLeaderRunning());
  }
  EXPECT_NE(follower.master->getCurrLeaderServerID(), follower.master->ServerID());
  clock_.Advance(2s);
  EXPECT_TRUE(AdvanceUntil([&] { return follower.master->IsLeaderRunning(); }));
  EXPECT_EQ(Cell()["data"], follower.master->ServerID());
}

// The leader stamps its program version; every master lists the others
// from the agency, itself always included, skipping what is no endpoint.
TEST_F(SyncMasterTest, TheLeaderStampsItsVersionAndEveryMasterListsTheMasters) {
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  EXPECT_TRUE(Eventually([&] { return cluster_->agency().Get("/corvanedb/corvanesync/programVersion") == "1.2.3"; }));

  cluster_->agency().Set("/corvanedb/corvanesync/masters",
                         {{"x", "http://h2:8629"}, {"y", "http://h1:8629"}, {"z", 17}, {"w", "http://h1:8629"}});
  const syncapi::Endpoint expected =
      syncapi::Endpoint{m.endpoint}.Merge(std::vector<std::string>{"http://h1:8629", "http://h2:8629"});
  ASSERT_TRUE(AdvanceUntil([&] { return m.master->LocalMasterEndpoints(true) == expected; }));

  const answer masters = Call(m, "GET", "/_api/masters", false);
  ASSERT_EQ(masters.status, 200) << masters.body;
  const auto list = nlohmann::json::parse(masters.body)["masters"];
  ASSERT_EQ(list.size(), 3u);
  for (const auto& entry : list) {
    EXPECT_EQ(entry["leader"], entry["endpoint"] == m.endpoint) << entry;
    EXPECT_EQ(entry["version"], "1.2.3");
    EXPECT_EQ(entry["id"].get<std::string>().size(), 8u);
  }
}

TEST_F(SyncMasterTest, AFencedLeaderEndsItsPhaseBeforeItResignsAndCompetesAgainFifteenSecondsLater) {
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);

  // Another holder takes the cell: the next write fails on the condition.
  cluster_->agency().Set(kLeadershipPath, {{"data", "intruder"}, {"ttl", UnixNow() + 1000}});
  const Status write = m.master->tasks().SetMessageTimeout(Background(), 7min);
  ASSERT_FALSE(write);
  EXPECT_TRUE(access::IsPreconditionFailed(write.error())) << write.error().Message();
  ASSERT_TRUE(Eventually([&] { return m.resigned.load() >= 1; }));
  EXPECT_FALSE(m.master->IsLeaderRunning());
  EXPECT_EQ(m.resignedWhileRunning.load(), 0);

  // The intruder goes; the master does not compete before 15 s.
  cluster_->agency().Set(kLeadershipPath, {{"data", "intruder"}, {"ttl", UnixNow() - 1}});
  clock_.Advance(14s);
  EXPECT_FALSE(Eventually([&] { return Cell()["data"] != "intruder"; }, 1s));
  EXPECT_FALSE(m.master->IsLeaderRunning());
  // One phase, one resignation: a second would start the 15 s again.
  EXPECT_EQ(m.resigned.load(), 1);
  clock_.Advance(1s);
  EXPECT_TRUE(AdvanceUntil([&] { return m.master->IsLeaderRunning(); }, 10));
  EXPECT_EQ(Cell()["data"], m.master->ServerID());
}

// The cell may be another master's the moment the watcher sees the
// leadership gone: the master stops serving then, not only once every
// loop of its phase has wound down.
TEST_F(SyncMasterTest, ADeposedLeaderStopsServingWhileALoopOfItsPhaseIsStillBusy) {
  // The first pass of the phase's topic cleanup stops at its line.
  holdLine_ = "no topics to delete";
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  ASSERT_TRUE(Eventually([&] { return m.hold->Held(); }));

  cluster_->agency().Set(kLeadershipPath, {{"data", "intruder"}, {"ttl", UnixNow() + 1000}});
  ASSERT_FALSE(m.master->tasks().SetMessageTimeout(Background(), 7min));
  EXPECT_TRUE(Eventually([&] { return !m.master->IsLeaderRunning(); }));
  // The phase waits for its loop: it has neither ended nor resigned.
  EXPECT_EQ(m.resigned.load(), 0);

  m.hold->Release();
  EXPECT_TRUE(Eventually([&] { return m.resigned.load() == 1; }));
  EXPECT_EQ(m.resignedWhileRunning.load(), 0);
}

TEST_F(SyncMasterTest, ALeaderCutOffFromTheAgencyEndsItsPhaseWhenItsCellLapses) {
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  const int64_t expiry = Cell()["ttl"].get<int64_t>();
  cluster_->agent(0).InjectFault(fakecluster::Fault::Respond(503, R"({"error":true,"code":503})"));

  // Renewals fail from the 15th second on; the phase lasts until the cell
  // may have passed to another master, not a second longer.
  while (UnixNow() < expiry - 1) {
    clock_.Advance(1s);
    ASSERT_TRUE(m.master->IsLeaderRunning());
  }
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !m.master->IsLeaderRunning(); }));
  EXPECT_EQ(m.LinesWith("Leadership lapsed without renewal"), 1);
}

// The next renewal is timed from when the call that wrote the cell began,
// as the lapse of the leadership is: a call that was slow to come back
// (here it lost races for the cell for a while) must not put the next
// renewal off by its own length.
TEST_F(SyncMasterTest, TheNextRenewalIsTimedFromWhenTheLastCallBegan) {
  // Each lost race costs the call half a second on the clock.
  cluster_->agent(0).InjectFault(
      fakecluster::Fault::Respond(412, R"({"results":[0]})").OnPath("/_api/agency/write").Times(6));
  masterSide& m = StartMaster("a");
  ASSERT_TRUE(Eventually([&] { return !CellWrites().empty(); }));
  const int64_t began = UnixNow();
  for (int i = 0; i < 20 && Cell().is_null(); ++i) {
    const size_t tried = CellWrites().size();
    clock_.Advance(500ms);
    // Early, before the call paused, the step only lengthens the call.
    (void)Eventually([&] { return CellWrites().size() > tried || !Cell().is_null(); }, 1s);
  }
  ASSERT_FALSE(Cell().is_null());
  const int64_t expiry = Cell()["ttl"].get<int64_t>();
  ASSERT_GT(expiry, began + 30) << "the call took no time";

  clock_.Advance(WallTime(std::chrono::seconds(began + 15)) - clock_.Now());
  EXPECT_TRUE(Eventually([&] { return Cell()["ttl"].get<int64_t>() > expiry; }))
      << "no renewal 15 s after the last call began";
  EXPECT_EQ(Cell()["data"], m.master->ServerID());
}

// The direct-queue operations' credentials: where certificates count, a
// certificate, or on a master without TLS a request its server admitted
// without one; else a token checked by the leader, left to the leader by a
// follower.
TEST_F(SyncMasterTest, DirectQueueCredentialsMatrix) {
  StartMaster("a");
  StartMaster("b");
  masterSide* leader = AwaitOneLeader();
  ASSERT_NE(leader, nullptr);
  masterSide& follower = masters_[0].get() == leader ? *masters_[1] : *masters_[0];
  const std::string valid = leader->master->directMQ().CreateDirectMQToken(Background()).value().Token;

  const struct {
    const char* name;
    bool onLeader;
    bool allowCert;
    const char* authType;  // "" for none
    std::optional<std::string> token;
    bool withoutTLS;  // admitted by the server's clientCertAuth without a certificate
    bool passes;
  } cases[] = {
      {"cert", true, true, "client-cert", std::nullopt, false, true},
      {"cert on a follower", false, true, "client-cert", std::nullopt, false, true},
      {"admitted without TLS where certificates count", true, true, "", std::nullopt, true, true},
      {"admitted without TLS on a follower", false, true, "", std::nullopt, true, true},
      // A caller that the server without TLS did not admit as certified
      // (one on the agent's listener) needs a token the leader knows.
      {"unknown token without TLS where certificates count", true, true, "token", "0badc0de", false, false},
      {"valid token without TLS where certificates count", true, true, "token", valid, false, true},
      {"admitted without TLS where certificates do not count", true, false, "", std::nullopt, true, false},
      {"nothing on the leader", true, false, "", std::nullopt, false, false},
      {"valid token on the leader", true, false, "token", valid, false, true},
      {"unknown token on the leader", true, false, "token", "0badc0de", false, false},
      {"empty token on the leader", true, false, "jwt", "", false, false},
      {"any token on a follower", false, false, "token", "0badc0de", false, true},
      {"empty token on a follower", false, false, "jwt", "", false, false},
      {"nothing on a follower", false, false, "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Background();
    if (*c.authType != '\0') ctx = WithValue(ctx, server::ctxAuthTypeKey, std::string(c.authType));
    if (c.token) ctx = WithValue(ctx, server::ctxAuthTokenKey, *c.token);
    if (c.withoutTLS) ctx = WithValue(ctx, server::ctxAdmittedWithoutTLSKey, true);
    masterSide& m = c.onLeader ? *leader : follower;
    const Status st = m.gate->checkAuthentication(ctx, c.onLeader, c.allowCert);
    EXPECT_EQ(bool(st), c.passes);
    if (!st) {
      EXPECT_TRUE(syncapi::IsUnauthorized(st.error()));
    }
  }

  // Over HTTP: a follower hands the caller's token on with the request.
  ASSERT_TRUE(AdvanceUntil([&] { return follower.master->getLeaderEndpoint() == leader->endpoint; }));
  // One forwarding client for the leader, whatever token each caller has.
  auto forwarding = [&](const std::string& token) {
    const Context ctx = WithValue(WithValue(Background(), server::ctxAllowForwardRequestKey, std::string("true")),
                                  server::ctxAuthTokenKey, token);
    return follower.gate->assertRunning(ctx, true).value();
  };
  const auto first = forwarding("token-1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(forwarding("token-2"), first);
  const answer renewed = Call(follower, "POST", "/_api/mq/direct/token/renew", true, "bearer " + valid,
                              fmt::format(R"({{"token":"{}"}})", valid));
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  const answer refused =
      Call(follower, "POST", "/_api/mq/direct/token/renew", true, "bearer unknown", R"({"token":"unknown"})");
  EXPECT_EQ(refused.status, 401) << refused.body;
}

// Basic logins are checked by the cluster service and cached there, once
// this master runs as leader or knows the leader.
TEST_F(SyncMasterTest, BasicLoginsGoThroughTheClusterServicesCache) {
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  EXPECT_TRUE(m.gate->VerifyBasicAuth("admin", "pw"));
  EXPECT_EQ(m.cluster->cachedAdminLoginsForTest(), 1u);
  EXPECT_FALSE(m.gate->VerifyBasicAuth("reader", "pw"));
  EXPECT_EQ(m.cluster->cachedAdminLoginsForTest(), 1u);

  // Fenced and not knowing another leader: no check at all.
  cluster_->agency().Set(kLeadershipPath, {{"data", "intruder"}, {"ttl", UnixNow() + 1000}});
  ASSERT_FALSE(m.master->tasks().SetMessageTimeout(Background(), 7min));
  ASSERT_TRUE(Eventually([&] { return !m.master->IsLeaderRunning() && m.master->getLeaderEndpoint().empty(); }));
  const Status refused = m.gate->VerifyBasicAuth("admin", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "leader is not initialized: master not in running phase yet: service unavailable");
}

// On the running leader every route reaches its service, which answers
// for itself; health answers.
TEST_F(SyncMasterTest, OperationsAnswerThroughTheirServices) {
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  EXPECT_EQ(Call(m, "GET", "/_api/health", false).status, 200);
  // The incoming shard routes, with no incoming synchronization here.
  const struct {
    const char* method;
    const char* route;
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      // Nothing to reset: the shard is unknown.
      {"PUT", "/_api/sync/database/db/collection/col/shard/0/reset", "", 200, ""},
      {"POST", "/_api/sync/database/db/collection/col/shard/0", "{}", 412,
       "incoming synchronization is in invalid state"},
      {"DELETE", "/_api/sync/database/db/collection/_jobsbackup/shard/0", "", 404,
       "no synchronization is configured for db 'db', col '_jobs', shard 0"},
      {"PUT", "/_api/sync/status", R"({"totalNumberOfShards":3})", 200, ""},
      {"PUT", "/_api/sync/multiple/status", R"({"entries":[{"database":"db","collection":""}]})", 400,
       "collection name missing at entry 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const answer a = Call(m, c.method, c.route, false, "", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  const answer task = Call(m, "GET", "/_api/task/nope", false);
  EXPECT_EQ(task.status, 404);
  // The outgoing side answers for itself: no such target here.
  const answer barrier = Call(m, "DELETE", "/_api/sync/outgoing/t1/barrier", false);
  EXPECT_EQ(barrier.status, 412) << barrier.body;
  // So does the incoming side: no source, so no barrier to lift, and the
  // barrier status is this cluster's own.
  const answer incomingBarrier = Call(m, "DELETE", "/_api/sync/barrier", false);
  EXPECT_EQ(incomingBarrier.status, 412) << incomingBarrier.body;
  EXPECT_NE(incomingBarrier.body.find("incoming synchronization is in invalid state"), std::string::npos);
  EXPECT_EQ(Call(m, "GET", "/_api/sync/barrier", false).status, 200);
  EXPECT_EQ(Call(m, "GET", "/_api/sync", false).status, 200);
}

// The member of `j` down the object keys of `path`, or null.
nlohmann::json syncMasterTestMember(const nlohmann::json& j, const std::vector<std::string>& path) {
  const nlohmann::json* at = &j;
  for (const auto& key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

// Writes the documents as they are ("_rev" included) into "_users" of
// "_system" on `on`, replacing those of the same key.
void putSyncMasterTestUsers(fakecluster::Cluster& on, const nlohmann::json& docs) {
  auto& store = on.documents();
  if (std::ranges::count(store.Collections("_system"), "_users") == 0) {
    auto made = store.CreateCollection("_system", {{"name", "_users"}, {"isSystem", true}, {"numberOfShards", 1}});
    ASSERT_TRUE(made) << made.error().errorMessage;
  }
  // The parsed documents point into the body.
  const std::string body = docs.dump();
  auto parsed = fakecluster::ParseDocuments(body, false);
  ASSERT_TRUE(parsed);
  fakecluster::WriteOptions options;
  options.overwrite_mode = "replace";
  options.is_restore = true;
  auto written = store.Write("_system", "_users", fakecluster::WriteOp::kInsert, *parsed, options);
  ASSERT_TRUE(written);
  for (const auto& one : *written) ASSERT_TRUE(one);
}

// Two masters, each the leader of its own cluster, answer the checksum
// routes with their own cluster's checksum alone (neither is the target of
// a synchronization): equal data, equal checksums; one changed document, a
// different one.
TEST_F(SyncMasterTest, ChecksumRoutesAnswerTheLocalClusterAndAgreeOnEqualData) {
  const nlohmann::json users = {{{"_key", "alice"}, {"_rev", "_a1"}, {"user", "alice"}, {"active", true}},
                                {{"_key", "bob"}, {"_rev", "_b1"}, {"user", "bob"}, {"active", true}}};
  cluster_ = StartCluster(/*dbservers=*/1);
  fakecluster::Cluster* other = otherClusters_.emplace_back(StartCluster(/*dbservers=*/1)).get();
  for (fakecluster::Cluster* c : {cluster_.get(), other}) {
    putSyncMasterTestUsers(*c, users);
    const auto view =
        fakecluster::testing::Client().Send("POST", c->endpoints()[0] + "/_db/_system/_api/view",
                                            c->AuthorizationHeader(), R"({"name":"catalog","type":"search-alias"})");
    ASSERT_TRUE(view && view->status < 300) << (view ? view->body : view.error().Message());
  }
  masterSide& a = StartMaster("a");
  masterSide& b = StartMaster("b", other);
  ASSERT_TRUE(AdvanceUntil([&] { return a.master->IsLeaderRunning() && b.master->IsLeaderRunning(); }));

  const auto checksumOf = [&](masterSide& m, const std::string& route, const std::vector<std::string>& at) {
    const answer got = Call(m, "GET", route, false);
    EXPECT_EQ(got.status, 200) << got.body;
    const auto body = nlohmann::json::parse(got.body, nullptr, false);
    const auto list = body.is_discarded() ? nlohmann::json() : syncMasterTestMember(body, at);
    // Only this cluster's checksum: no source is asked.
    EXPECT_TRUE(list.is_array() && list.size() == 1) << got.body;
    return list.is_array() && !list.empty() ? list[0] : nlohmann::json();
  };
  const std::string shard = "/_api/sync/database/_system/collection/_users/shard/0/checksum";
  const std::vector<std::string> shardAt = {"databases", "_system", "collections", "_users", "shards", "0"};
  const std::string indexes = "/_api/sync/database/_system/collection/_users/indexes/checksum";
  const std::vector<std::string> indexesAt = {"databases", "_system", "collections", "_users", "indexesChecksum"};

  const nlohmann::json shardA = checksumOf(a, shard, shardAt);
  ASSERT_TRUE(shardA.contains("checksum")) << shardA.dump();
  EXPECT_EQ(shardA["checksum"].get<std::string>().size(), 20u);
  EXPECT_EQ(checksumOf(b, shard, shardAt), shardA);
  const nlohmann::json indexesA = checksumOf(a, indexes, indexesAt);
  EXPECT_EQ(indexesA.get<std::string>().size(), 20u);
  EXPECT_EQ(checksumOf(b, indexes, indexesAt), indexesA);
  const std::string view = "/_api/sync/database/_system/view/catalog/checksum";
  const std::vector<std::string> viewAt = {"databases", "_system", "views", "catalog", "checksums"};
  const nlohmann::json viewA = checksumOf(a, view, viewAt);
  EXPECT_EQ(viewA.get<std::string>().size(), 20u);
  EXPECT_EQ(checksumOf(b, view, viewAt), viewA);

  putSyncMasterTestUsers(*other, {{{"_key", "bob"}, {"_rev", "_b1"}, {"user", "bob"}, {"active", false}}});
  EXPECT_NE(checksumOf(b, shard, shardAt), shardA);
}

// The configuration route describes the master's own cluster, its masters
// included; the data-centre route lists the cluster's databases as the one
// "source" data centre of a master without incoming synchronization.
TEST_F(SyncMasterTest, ConfigurationAndDataCentreRoutesDescribeTheLocalCluster) {
  cluster_ = StartCluster(/*dbservers=*/1);
  putSyncMasterTestUsers(*cluster_, {{{"_key", "alice"}, {"user", "alice"}}});
  masterSide& m = StartMaster("a");
  ASSERT_EQ(AwaitOneLeader(), &m);
  ASSERT_TRUE(RunClusterService(m));

  const answer config = Call(m, "GET", "/_api/sync/configuration", false);
  ASSERT_EQ(config.status, 200) << config.body;
  const auto c = nlohmann::json::parse(config.body);
  EXPECT_TRUE(c.value("isCluster", false)) << config.body;
  ASSERT_TRUE(c.contains("mastersInfo") && c["mastersInfo"].size() == 1) << config.body;
  EXPECT_EQ(c["mastersInfo"][0].value("endpoint", ""), m.endpoint);
  EXPECT_TRUE(c["mastersInfo"][0].value("leader", false));
  EXPECT_GE(c.value("maxUsedNumberOfShards", 0), 1) << config.body;
  EXPECT_EQ(c.value("dbServersCount", 0), 1) << config.body;

  const answer shards = Call(m, "GET", "/_api/sync/shards", false);
  ASSERT_EQ(shards.status, 200) << shards.body;
  const auto d = nlohmann::json::parse(shards.body);
  ASSERT_TRUE(d.contains("datacenters") && d["datacenters"].size() == 1) << shards.body;
  EXPECT_EQ(d["datacenters"][0].value("id", ""), "source");
  const nlohmann::json::json_pointer users("/datacenters/0/databases/_system");
  ASSERT_TRUE(d.contains(users)) << shards.body;
  const auto& system = d[users];
  const bool listed = (system.contains("collections") && system["collections"].contains("_users")) ||
                      (system.contains("excluded_collections") && system["excluded_collections"].contains("_users"));
  EXPECT_TRUE(listed) << shards.body;
}

// The served master's server hands the coming expiry of its certificate
// to the master, which warns the operator.
TEST_F(SyncMasterTest, TheMasterWarnsOfItsServersCertificateThatIsAboutToExpire) {
  const auto certificate = certificates::CreateCertificate(
      {.Hosts = {"127.0.0.1"}, .ValidFor = std::chrono::hours(20), .ECDSACurve = "P256"});
  ASSERT_TRUE(certificate) << certificate.error().Message();
  masterSide& m = StartMaster("a", nullptr, {.TLSCertificate = certificate->Certificate, .TLSKey = certificate->Key});
  EXPECT_TRUE(Eventually([&] { return m.LinesWith("TLS CERTIFICATE IS ABOUT TO EXPIRE. RENEW NOW.") == 1; }));
}

TEST_F(SyncMasterTest, ALeaderThatTakesOverAStoredBarrierMakesTheClusterReadOnly) {
  // A barrier stored by an earlier leader, the cluster writable: a late
  // call of that leader's landed after the barrier.
  cluster_->agency().Set("/corvanedb/corvanesync/synchronizationState",
                         {{"structureVersion", "0.2"},
                          {"outgoing",
                           {{"targets",
                             {{"t1",
                               {{"id", "t1"},
                                {"target", {"https://target:8629"}},
                                {"channels", {{"inventory", "inventory-t1"}}},
                                {"state", "running"},
                                {"active_barrier", true}}}}}}}});
  ASSERT_EQ(cluster_->admin().Mode(), "default");
  StartMaster("a");
  ASSERT_NE(AwaitOneLeader(), nullptr);
  EXPECT_TRUE(Eventually([&] { return cluster_->admin().Mode() == "readonly"; }));
}

}  // namespace
}  // namespace corvanesync::syncmaster
