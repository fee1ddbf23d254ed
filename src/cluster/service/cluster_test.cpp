/*
 * Checks the cluster service, from its retry delays to its clients, triggers, log monitors and
 * inventory. The first test calls the delay functions alone; the others start a fake cluster,
 * build a service with its endpoints and JWT secret, and either call the service directly or let
 * its loops run on a second thread. Since those loops work on their own, tests poll with
 * Eventually or wait for events, and read the outcome of Run only after Stop has joined the
 * thread. Changes are made on the fake servers and then looked for in the service's state, its
 * errors or its log lines.
 */
#include "cluster/service/cluster.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/metrics/registry.h"
#include "base/metrics/text_format.h"
#include "base/runtime/eventually.h"
#include "cluster/access/errors.h"
#include "cluster/access/shards.h"
#include "cluster/service/errors.h"
#include "cluster/service/logger_monitor_testing.h"
#include "fakecluster/fakecluster.h"
#include "http/server/testing.h"

namespace corvanesync::cluster {
namespace {

using testutil::Eventually;

// Each delay is 1.5 times the one before, between a floor and a ceiling of 30 s. For the main loop
// 25312.5 ms would grow to 37968.75 ms and is cut to 30000 ms.
TEST(ClusterDelays, MainLoopAndServerModeBackOffAndReset) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  // Takes a double because some expected delays have half or quarter milliseconds, such as
  // 22781.25.
  const auto ms = [](double v) { return duration_cast<Duration>(std::chrono::duration<double, std::milli>(v)); };
  Duration d{};
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(d = nextMainLoopDelay(d, true));
  EXPECT_EQ(waits,
            (std::vector<Duration>{ms(5000), ms(7500), ms(11250), ms(16875), ms(25312.5), ms(30000), ms(30000)}));
  // Passing false drops the delay from the ceiling back to 5 s, and growth then starts again from
  // there: 5000 × 1.5 = 7500.
  EXPECT_EQ(nextMainLoopDelay(d, false), ms(5000));
  EXPECT_EQ(nextMainLoopDelay(nextMainLoopDelay(d, false), true), ms(7500));

  // Begins below the floor: 1 ms would grow to 1.5 ms only, so the first result is the floor of
  // 2000 ms.
  d = std::chrono::milliseconds(1);
  waits.clear();
  for (int i = 0; i < 9; ++i) waits.push_back(d = nextServerModeDelay(d));
  EXPECT_EQ(waits, (std::vector<Duration>{ms(2000), ms(3000), ms(4500), ms(6750), ms(10125), ms(15187.5), ms(22781.25),
                                          ms(30000), ms(30000)}));
}

// Shared set-up. The fake cluster has to be started before NewTestCluster, which takes its
// endpoints from it, and Run comes last because it needs a built service.
class ClusterTest : public ::testing::Test {
 protected:
  void StartCluster(Clock* clock = nullptr, int dbservers = 2, bool tls = false) {
    fakecluster::ClusterOptions opts;
    if (tls) {
      const auto& pki = httpserver::testing::Pki();
      opts.tls = certificates::TLSServerConfig{.certificate_pem = pki.server_cert, .key_pem = pki.server_key};
    }
    opts.coordinators = 1;
    opts.agents = 3;
    opts.dbservers = dbservers;
    // The same secret that NewTestCluster puts into the worker configuration; with different ones
    // the service could not log in.
    opts.jwt_secret = "s3cret";
    opts.agency_poll_wait = std::chrono::milliseconds(200);
    fake = fakecluster::Cluster::Start(opts).value();
    clock_ = clock ? clock : &RealClock();
  }
  // The fixture owns the clusters and the manual clock, so that a test
  // ending early on a failed assertion still stops the runner before they go.
  Cluster* NewTestCluster(int64_t maxDocumentSize = DefaultMaxDocumentSize, std::string caCertificate = {}) {
    // All three loggers write to the same memory, so LinesWith counts over every log of every
    // service in the test.
    auto log = logging::NewLogger({{.writer = logs}});
    auto config = std::make_shared<WorkerConfig>(fake->endpoints(), "s3cret", "http://me", maxDocumentSize,
                                                 std::move(caCertificate));
    auto c = Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}, *clock_);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    clusters.push_back(std::move(*c));
    return clusters.back().get();
  }
  ~ClusterTest() override { Stop(); }
  // The service is captured by reference and has to live until Stop. runResult is written by the
  // new thread without a lock, so it may be read only after that thread was joined.
  void Run(Cluster& c, bool isWorker) {
    runner = std::jthread([this, &c, isWorker] { runResult = c.Run(running.ctx(), isWorker); });
  }
  void Stop() {
    // Cancelling comes first: the thread's function does not look at the jthread's own stop token,
    // so joining it in the next line would otherwise wait for a Run that has no reason to return.
    // A second call does no harm, as the destructor makes one after tests that already stopped.
    running.cancel()();
    runner = {};
  }
  // Counts lines, not occurrences: a line that has the text twice adds 1.
  int LinesWith(std::string_view text) const {
    int n = 0;
    for (const auto& l : logs->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Members are destroyed from the last to the first, so the order matters: the services in
  // `clusters` go before the manual clock and the fake cluster that they use.
  std::unique_ptr<fakecluster::Cluster> fake;
  ManualClock manualClock;
  std::vector<std::unique_ptr<Cluster>> clusters;
  Clock* clock_ = &RealClock();
  std::shared_ptr<logging::MemoryWriter> logs = std::make_shared<logging::MemoryWriter>();
  ScopedContext running{WithCancel(Background())};
  Status runResult;
  std::jthread runner;
};

// The limit is inclusive: 65535 is refused when the service is created, 65536 is accepted.
TEST_F(ClusterTest, MaxDocumentSizeMustBeAtLeast64KiB) {
  StartCluster();
  auto config = std::make_shared<WorkerConfig>(fake->endpoints(), "s3cret", "", 65535);
  auto refused = Cluster::NewCluster(config, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "MaxDocumentSize is too low (must be higher than 65536)");
  EXPECT_TRUE(NewTestCluster(65536));
}

TEST_F(ClusterTest, ModeDetectionRetriesEveryTwoSecondsUntilTheRoleIsSupported) {
  ManualClock& clock = manualClock;
  StartCluster(&clock);
  // The first two role requests get a role the service does not support; the third reaches the
  // real answer of the fake coordinator.
  fake->server(fakecluster::Role::kCoordinator, 0)
      .InjectFault(fakecluster::Fault::Respond(200, R"({"error":false,"code":200,"role":"PRIMARY"})")
                       .OnPath("/_admin/server/role")
                       .Times(2));
  auto c = NewTestCluster();
  Run(*c, false);
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(Eventually([&] { return LinesWith("Cannot determine cluster mode. Retrying soon") == k; }));
    // The log line is written before the service starts to wait. Advancing the clock before the
    // timer exists would be lost on it, and the test would hang at the next round.
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
    EXPECT_EQ(c->Mode(), "");
    clock.Advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(Eventually([&] { return LinesWith("Detected cluster mode full") == 1; }));
  // One line for each of the two injected answers, which shows that the retries came from the role
  // and not from a failed connection.
  EXPECT_EQ(LinesWith("detected cluster mode is not supported: unknown"), 2);
  Stop();
  EXPECT_TRUE(errors::IsContextCanceled(runResult.error()));
}

// Calls updateAgency directly and never starts Run, so no loop changes the agency client in
// between.
TEST_F(ClusterTest, TheAgencyClientIsRebuiltOnlyWhenTheAgentsChange) {
  StartCluster();
  auto c = NewTestCluster();
  corvanedb::ClusterHealth h;
  const auto agent = [](std::string endpoint) {
    return corvanedb::ServerHealth{.Endpoint = std::move(endpoint), .Role = "Agent"};
  };
  h.Health = {{"AGNT-1", agent("tcp://127.0.0.1:1")}, {"AGNT-2", agent("tcp://127.0.0.1:2")}};
  auto first = c->updateAgency(h).value();
  // Other server IDs and another order, but the same two endpoints: the client must be kept, as
  // only the set of endpoints counts.
  h.Health = {{"AGNT-9", agent("tcp://127.0.0.1:2")}, {"AGNT-8", agent("tcp://127.0.0.1:1")}};  // same set
  EXPECT_EQ(c->updateAgency(h).value(), first);
  EXPECT_EQ(LinesWith("Found agents"), 1);
  // The logged endpoints are sorted and have their tcp scheme turned into http.
  EXPECT_EQ(LinesWith(R"("endpoints":["http://127.0.0.1:1","http://127.0.0.1:2"])"), 1);

  h.Health["AGNT-3"] = agent("tcp://127.0.0.1:3");
  auto second = c->updateAgency(h).value();
  EXPECT_NE(second, first);

  // A health report without agents is an error for the caller, yet the last working client stays
  // in use.
  h.Health = {{"CRDN-1", {.Endpoint = "tcp://127.0.0.1:4", .Role = "Coordinator"}}};
  auto none = c->updateAgency(h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "No good agents found");
  EXPECT_EQ(c->Agency(Background()).value(), second);  // kept
}

TEST_F(ClusterTest, RunFollowsHealthAgencyAndServerModeAsAWorker) {
  StartCluster();
  auto c = NewTestCluster();
  Run(*c, true);
  ASSERT_TRUE(Eventually([&] { return c->Mode() == "full"; }));
  // A default time means that the server mode has not been read yet. Waiting for another value
  // keeps the next check from passing on the initial state.
  ASSERT_TRUE(Eventually([&] { return c->ServerMode().second != WallTime{}; }));
  EXPECT_EQ(c->ServerMode().first, "default");
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return c->DBServers(ctx.ctx()).value().size() == 2; }));
  const std::string id = fake->server(fakecluster::Role::kDBServer, 0).server_id();
  // The pair is the reboot ID and whether the server is known; this waits for the known servers to
  // arrive from the agency.
  ASSERT_TRUE(Eventually([&] { return c->GetRebootID(id) == std::make_pair(int64_t{1}, true); }));
  EXPECT_EQ(c->MaxReplicationFactor(ctx.ctx()).value(), 2);

  // The agency cache follows the agency, on its own (the agency-cache loop
  // reads it every 5 to 6.5 s): a new plan version fires every inventory
  // trigger (the inventory monitor's own listener has one too), a new
  // master the endpoints trigger.
  fake->agency().Set("/corvane/Plan/Version", 41);
  // Version 41 has to be in the cache before the triggers below are fetched. Otherwise its firing
  // could be taken for the one of version 42.
  ASSERT_TRUE(
      Eventually([&] { return c->agencyCache().State().Corvane.Plan.Version == 41; }, std::chrono::seconds(40)));
  const auto inventoryA = c->GetAgencyInventoryChangeTrigger();
  const auto inventoryB = c->GetAgencyInventoryChangeTrigger();
  // Take up the firings so far: the first sync fires the endpoints trigger.
  Event masters = c->GetAgencySyncmasterEndpointsChangeTrigger();
  // WaitAny returns the index of the signalled event, so 0 means that the trigger fired again. The
  // loop fetches a new event each time until 300 ms pass without a firing.
  while (WaitAny({masters}, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)) == 0) {
    masters = c->GetAgencySyncmasterEndpointsChangeTrigger();
  }
  // The loop reads the agency at once when woken: the firings below need
  // not wait for its next pass.
  fake->agency().Set("/corvane/Plan/Version", 42);
  c->UpdateClusterHealth();
  // Both triggers were fetched separately, and one version change has to fire each of them.
  EXPECT_EQ(WaitAny({inventoryA->Done()}, std::chrono::steady_clock::now() + std::chrono::seconds(20)), 0);
  EXPECT_EQ(WaitAny({inventoryB->Done()}, std::chrono::steady_clock::now() + std::chrono::seconds(20)), 0);
  // The cache must already hold the new version when the triggers have fired, so that whoever is
  // woken reads the new state.
  EXPECT_EQ(c->agencyCache().State().Corvane.Plan.Version, 42);
  fake->agency().Set("/corvanedb/corvanesync/masters", nlohmann::json{{"m1", "https://m1:8629"}});
  c->UpdateClusterHealth();
  EXPECT_EQ(WaitAny({masters}, std::chrono::steady_clock::now() + std::chrono::seconds(20)), 0);
  Stop();
}

// Self-managed clusters mostly run certificates of the operator's own CA:
// the configuration's CA reaches the coordinators', the agents' and the DB
// servers' transports alike.
TEST_F(ClusterTest, ATLSClusterIsReachedThroughTheConfiguredCA) {
  StartCluster(nullptr, 1, true);
  // The CA that signed the fake servers' certificate; the next test leaves it out.
  auto c = NewTestCluster(DefaultMaxDocumentSize, httpserver::testing::Pki().ca_cert);
  Run(*c, true);
  ASSERT_TRUE(Eventually([&] { return c->Mode() == "full"; }, std::chrono::seconds(30)));
  const std::string id = fake->server(fakecluster::Role::kDBServer, 0).server_id();
  // The known servers come from the agency.
  ASSERT_TRUE(Eventually([&] { return c->GetRebootID(id).second; }, std::chrono::seconds(30)));
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(20)));
  // Up to here only coordinators and agents were contacted. This client has a transport of its
  // own, which needs the CA as well.
  auto dbserver = c->GetDBServerClient(ctx.ctx(), id);
  ASSERT_TRUE(dbserver) << dbserver.error().Message();
  // DB servers serve the replication API.
  ASSERT_TRUE(fake->databases().Create("shop"));
  // Building a client sends nothing to the DB server by itself, so a request is needed to show
  // that the TLS connection works.
  auto tail = (*dbserver)->Replication()->WALTail(ctx.ctx(), 1, "shop", "0", "", 0);
  EXPECT_TRUE(tail) << tail.error().Message();
}

// The system's roots do not know the operator's CA.
TEST_F(ClusterTest, WithoutTheCAATLSClusterIsNotReached) {
  StartCluster(nullptr, 1, true);
  auto c = NewTestCluster();
  Run(*c, true);
  ASSERT_TRUE(Eventually([&] { return LinesWith("Cannot determine cluster mode. Retrying soon") > 0; }));
  // The retry line alone could have other causes; the log must also name the certificate.
  EXPECT_GT(LinesWith("certificate"), 0);
  EXPECT_EQ(c->Mode(), "");
  // A CA that cannot be parsed fails when the service is created, not at the first connection.
  auto badCA = Cluster::NewCluster(
      std::make_shared<WorkerConfig>(fake->endpoints(), "s3cret", "", DefaultMaxDocumentSize, "not a certificate"), {});
  ASSERT_FALSE(badCA);
  EXPECT_EQ(badCA.error().Message(), "Invalid certificate");
}

// What a scraper reads of the bytes sent on a connection meter to `port`.
double BytesOut(std::string_view group, int port) {
  // Goes through the text format and back, so that names and labels are checked as they are
  // exported.
  const auto families = metrics::ParseText(metrics::FormatText(metrics::DefaultRegistry().Gather()));
  EXPECT_TRUE(families) << families.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (const auto& f : families.value_or(std::vector<metrics::MetricFamily>{})) {
    if (f.name != "corvanesync_client_bytes_out") continue;
    for (const auto& sample : f.samples) {
      const std::string* g = sample.LabelValue("group");
      const std::string* a = sample.LabelValue("addr");
      if (g && a && *g == group && *a == addr) return sample.value;
    }
  }
  // A connection that has not counted anything yet has no sample, which reads as 0 bytes.
  return 0;
}

// The metrics registry is shared by the whole process, so the test compares values from before and
// after instead of expecting fixed numbers.
TEST_F(ClusterTest, ConnectionsCountOnTheCoordinatorAgencyAndDBServerMeters) {
  StartCluster(nullptr, 1);
  fakecluster::Endpoint& dbserver = fake->server(fakecluster::Role::kDBServer, 0);
  // Summed over the three agents, because the test does not fix which of them the service talks
  // to.
  const auto agents = [&] {
    double sum = 0;
    for (size_t i = 0; i < 3; ++i) sum += BytesOut("agency", fake->agent(i).port());
    return sum;
  };
  const double coordinatorBefore = BytesOut("coordinator", fake->coordinator(0).port());
  const double agentsBefore = agents();
  const double dbserverBefore = BytesOut("dbserver", dbserver.port());

  auto c = NewTestCluster();
  Run(*c, true);
  // A known reboot ID means that the service has already read from a coordinator and from the
  // agency, which covers two of the three meters.
  ASSERT_TRUE(Eventually([&] { return c->GetRebootID(dbserver.server_id()).second; }, std::chrono::seconds(30)));
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(20)));
  auto client = c->GetDBServerClient(ctx.ctx(), dbserver.server_id());
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(fake->databases().Create("shop"));
  // The request that puts bytes on the DB server's meter.
  ASSERT_TRUE((*client)->Replication()->WALTail(ctx.ctx(), 1, "shop", "0", "", 0));

  EXPECT_GT(BytesOut("coordinator", fake->coordinator(0).port()), coordinatorBefore);
  EXPECT_GT(agents(), agentsBefore);
  EXPECT_GT(BytesOut("dbserver", dbserver.port()), dbserverBefore);
}

TEST_F(ClusterTest, ARebootStopsTheServersLogMonitorsAndOnlyTheNewRebootIDGetsOne) {
  StartCluster();
  auto c = NewTestCluster();
  Run(*c, true);
  const std::string id = fake->server(fakecluster::Role::kDBServer, 0).server_id();
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return c->GetRebootID(id).second; }));
  auto monitor = c->GetLoggerMonitor(ctx.ctx(), id, "_system", 1).value();
  // The same server, database and reboot ID give the same monitor, so that tasks share it instead
  // of each opening their own.
  EXPECT_EQ(c->GetLoggerMonitor(ctx.ctx(), id, "_system", 1).value(), monitor);
  testing::TestListener l;
  l.Start(*monitor, "0");
  // The listener starts in a thread of its own: only once its first batch
  // (every newcomer gets one) has come is it surely attached, so that the
  // reboot's stop reaches it instead of passing before it.
  ASSERT_TRUE(l.Next());

  // Plays a restart of the server: the reboot ID in the agency goes from 1 to 2, and the next line
  // wakes the loop that reads it.
  fake->agency().Set("/corvane/Current/ServersKnown/" + id + "/rebootId", 2);
  c->UpdateClusterHealth();
  // Waits for the listener's thread to end, after which its result may be read.
  l.thread = {};
  ASSERT_FALSE(l.result);
  EXPECT_EQ(l.result.error().Message(), "listener got error: rebooted from 1 to 2: server was rebooted");
  // A caller that still holds reboot ID 1 gets the reboot error and not a monitor for a server
  // state that is gone.
  auto stale = c->GetLoggerMonitor(ctx.ctx(), id, "_system", 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsServerRebooted(stale.error()));
  auto fresh = c->GetLoggerMonitor(ctx.ctx(), id, "_system", 2);
  ASSERT_TRUE(fresh);
  // The stopped monitor is not used again for the new reboot ID.
  EXPECT_NE(*fresh, monitor);
  Stop();
}

TEST_F(ClusterTest, AWorkerPinnedToItsDBServerReachesThatOneOnly) {
  StartCluster();
  auto c = NewTestCluster();
  // The worker is pinned to the second DB server and the first one serves as the forbidden one, so
  // a service that just took the first in the list would fail.
  const fakecluster::Endpoint& own = fake->server(fakecluster::Role::kDBServer, 1);
  const std::string other = fake->server(fakecluster::Role::kDBServer, 0).server_id();
  c->SetDBServerLocalURL(own.url());
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  // Run was not started, so this call fetches the health itself. It also fills the cache, and the
  // lookups below need not wait.
  ASSERT_EQ(c->DBServers(ctx.ctx()).value().size(), 2u);

  // The local DB server tells its ID, which alone the worker may reach.
  auto client = c->GetDBServerClient(ctx.ctx(), own.server_id());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->ClientV2()->ServerID(ctx.ctx()).value(), own.server_id());
  // Two clients were built, one to ask for the ID and one to keep, but only the kept one is
  // logged.
  EXPECT_EQ(LinesWith("New DB server client created"), 1);
  auto refused = c->GetDBServerClient(ctx.ctx(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "DB server \"" + other + "\" is not accessible from this worker");
  EXPECT_EQ(LinesWith("DB server is not accessible from this worker"), 1);
  // Still 1: the refused server got no client.
  EXPECT_EQ(LinesWith("New DB server client created"), 1);
}

TEST_F(ClusterTest, ShardMastersAndInventoriesComeFromTheCoordinators) {
  StartCluster(nullptr, 3);
  ASSERT_TRUE(fake->databases().Create("shop"));
  // Eleven shards, so that the shard numbers differ in their count of digits and sorting by name
  // would give another order than sorting by number.
  ASSERT_TRUE(fake->documents().CreateCollection(
      "shop", {{"name", "orders"}, {"numberOfShards", 11}, {"replicationFactor", 2}}));
  // Read straight from the fake cluster, as the truth that the service's answers are compared
  // with.
  const auto planned = fake->documents().Shards("shop", "orders").value();
  auto c = NewTestCluster();

  // Before the mode is known no mode answers.
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  // Asked before Run, while the mode is still empty.
  auto early = c->GetShardMaster(ctx.ctx(), "shop", "orders", 0);
  ASSERT_FALSE(early.master);
  EXPECT_TRUE(early.master.error().Message().starts_with("Unknown cluster mode: ")) << early.master.error().Message();
  EXPECT_TRUE(access::IsPreconditionFailed(early.master.error()));
  EXPECT_EQ(early.shard, "");

  Run(*c, true);
  ASSERT_TRUE(Eventually([&] { return c->Mode() == "full"; }));
  auto read = c->GetCollectionShards(ctx.ctx(), "shop", "orders");
  ASSERT_TRUE(read) << read.error().Message();
  const auto& shards = *read;
  EXPECT_EQ(shards.Extended.Info.Name, "orders");
  ASSERT_EQ(shards.Shards.size(), planned.size());
  for (const auto& [shard, servers] : planned) EXPECT_EQ(shards.Shards.at(shard), servers);

  // Shard indexes follow the shard numbers ("s10" after "s9"), not the
  // order of the names.
  const auto sorted = access::SortedShards(shards.Shards);
  for (int i = 0; i < static_cast<int>(sorted.size()); ++i) {
    auto got = c->GetShardMaster(ctx.ctx(), "shop", "orders", i);
    EXPECT_EQ(got.shard, sorted[i].ID);
    ASSERT_TRUE(got.master) << got.master.error().Message();
    // The first server in a shard's list is its leader.
    EXPECT_EQ(got.master->ID, sorted[i].DBServers.front());
    // The plan only has server IDs; a filled endpoint shows that the leader was looked up among
    // the DB servers too.
    EXPECT_FALSE(got.master->Endpoint.empty());
  }

  // The wrapped messages tell which step failed, while the not-found kind of the cause stays
  // visible through the wrapping. Index 11 is the first one past the valid range of 0 to 10.
  struct Case {
    std::string database, collection;
    int index;
    std::string message;
  };
  for (const Case& k : std::vector<Case>{
           {"shop", "orders", 11, "shardIndex 11 out of range 11"},
           {"shop", "gone", 0, "GetCollectionShards failed: Collection failed: "},
           {"nodb", "orders", 0, "GetCollectionShards failed: Database failed: "},
       }) {
    auto got = c->GetShardMaster(ctx.ctx(), k.database, k.collection, k.index);
    ASSERT_FALSE(got.master) << k.database << "/" << k.collection;
    EXPECT_TRUE(got.master.error().Message().starts_with(k.message)) << got.master.error().Message();
    EXPECT_TRUE(access::IsNotFound(got.master.error())) << got.master.error().Message();
    EXPECT_EQ(got.shard, "");
  }

  auto inventory = c->DatabaseInventory(ctx.ctx(), "shop");
  ASSERT_TRUE(inventory) << inventory.error().Message();
  EXPECT_NE(inventory->CollectionByName("orders"), nullptr);
  EXPECT_TRUE(access::IsDatabaseNotFound(c->DatabaseInventory(ctx.ctx(), "nodb").error()));
  Stop();
}

TEST_F(ClusterTest, AWorkersInventoryMonitorFollowsThePlan) {
  StartCluster(nullptr, 3);
  ASSERT_TRUE(fake->databases().Create("shop"));
  ASSERT_TRUE(fake->documents().CreateCollection("shop", {{"name", "orders"}, {"numberOfShards", 2}}));
  const auto planned = fake->documents().Shards("shop", "orders").value();
  // Copied into the map type that SortedShards takes, so that the test finds shard index 0 by the
  // same order as the service.
  access::ShardMap map(planned.begin(), planned.end());
  const auto first = access::SortedShards(map).front();
  auto c = NewTestCluster();
  Run(*c, true);
  auto reg =
      c->GetInventoryMonitorRegisterer().Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, false).value();
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  // Waits for the first value, which the monitor sends once it has read the inventory.
  auto value = reg.shard->Receive(ctx.ctx()).value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->serverID, first.DBServers.front());
  EXPECT_EQ(value->shardID, first.ID);
  EXPECT_TRUE(value->DBServerClient);

  // A new leader in the plan reaches the task once the plan version moves.
  std::string other;
  // Picks a DB server that is not the present leader; with three servers there are two to choose
  // from and the last one wins.
  for (const auto& id : fake->documents().DBServers()) {
    if (id != first.DBServers.front()) other = id;
  }
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", first.ID, {other}));
  fake->agency().Set("/corvane/Plan/Version", 7);
  c->UpdateClusterHealth();
  value = reg.shard->Receive(ctx.ctx()).value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->serverID, other);

  // Unregistering ends the task's stream: Receive then returns without an error but with an empty
  // value.
  c->GetInventoryMonitorRegisterer().Unregister(syncapi::TaskTypeSendShard, "shop", "orders", 0);
  EXPECT_EQ(reg.shard->Receive(ctx.ctx()).value(), std::nullopt);
  Stop();
}

// The master's basic-authentication logins are cached by its cluster
// service, whose main loop drops them once they are 60 s old.
TEST_F(ClusterTest, TheMainLoopPrunesAdminLoginsOfSixtySeconds) {
  // Sets up its own cluster instead of calling StartCluster, because it needs a user with admin
  // rights.
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.jwt_secret = "s3cret";
  opts.users = {{.name = "admin", .password = "pw", .grants = {{"*", "rw"}}}};
  fake = fakecluster::Cluster::Start(opts).value();
  clock_ = &manualClock;
  auto c = NewTestCluster();
  Run(*c, false);
  ASSERT_TRUE(Eventually([&] { return c->Mode() == "full"; }));
  ASSERT_TRUE(c->VerifyAdminRights("admin", "pw"));
  // A refused login is not cached, so the count stays at the one good login.
  EXPECT_FALSE(c->VerifyAdminRights("admin", "wrong"));
  EXPECT_EQ(c->cachedAdminLoginsForTest(), 1u);

  // One second short of the limit. The login must still be there, also after the loop has set its
  // next timer.
  manualClock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(Eventually([&] { return manualClock.PendingTimers() >= 1; }));
  EXPECT_EQ(c->cachedAdminLoginsForTest(), 1u);
  manualClock.Advance(std::chrono::seconds(1));
  // Moves the clock on with every poll, because the login is dropped only when the main loop wakes
  // up, and its timer may be due later than the 60 s mark.
  EXPECT_TRUE(Eventually([&] {
    manualClock.Advance(std::chrono::seconds(5));
    return c->cachedAdminLoginsForTest() == 0;
  }));
  Stop();
}

}  // namespace
}  // namespace corvanesync::cluster
