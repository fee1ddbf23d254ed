#include "cluster/service/inventory_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "cluster/access/shards.h"
#include "cluster/service/cluster.h"
#include "cluster/service/metrics.h"
#include "fakecluster/fakecluster.h"
#include "json/time.h"

namespace corvanesync::cluster {
namespace {

using std::chrono::seconds;
using testutil::Eventually;
constexpr Duration kNano{1};
constexpr Duration kIdleInventoryWait = seconds(300);
constexpr Duration kMaxBusyInventoryWait = seconds(30);

TEST(InventoryMonitorDelays, BusyPassesGrowByHalfFromOneToThirtySeconds) {
  const auto ns = [](double s) { return Duration(static_cast<Duration::rep>(s * 1e9)); };
  Duration d{};
  std::vector<Duration> waits;
  for (int i = 0; i < 11; ++i) waits.push_back(d = nextInventoryCheckDelay(d));
  EXPECT_EQ(waits, (std::vector<Duration>{ns(1), ns(1.5), ns(2.25), ns(3.375), ns(5.0625), ns(7.59375), ns(11.390625),
                                          ns(17.0859375), ns(25.62890625), ns(30), ns(30)}));
}

TEST(InventoryMonitorRegistrations, ADuplicateIsRefusedAndUnregisterClosesTheChannels) {
  ManualClock clock;
  inventoryMonitor monitor(clock);
  auto first = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 1, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->shard && first->collection);
  auto twice = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 1, false);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsAlreadyRegistered(twice.error()));
  EXPECT_EQ(twice.error().Message(), "database=shop collection=orders shard index=1: shard already registered");
  auto other = monitor.Register(syncapi::TaskTypeReceiveShard, "shop", "orders", 0, false);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->collection) << "no collection notices asked for";

  monitor.Unregister(syncapi::TaskTypeSendShard, "shop", "orders", 7);  // unknown: ignored
  monitor.Unregister(syncapi::TaskTypeSendShard, "other", "orders", 1);
  EXPECT_FALSE(first->shard->Drained());
  monitor.Unregister(syncapi::TaskTypeSendShard, "shop", "orders", 1);
  EXPECT_TRUE(first->shard->Drained());
  EXPECT_TRUE(first->collection->Drained());
  EXPECT_FALSE(other->shard->Drained());
  // The index is free again.
  EXPECT_TRUE(monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 1, true));
}

TEST(CreateShardMonitor, AFailedValueIsRetriedEverySecondUntilANewerOneOrTheCloseComes) {
  ManualClock clock;
  InventoryShardChannel ch(1);
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::atomic<int> failures{2};
  ScopedContext ctx(WithCancel(Background()));
  std::jthread monitor([&] {
    CreateShardMonitor(
        ctx.ctx(), ch,
        [&](const Context&, int index, const corvanedb::ShardID& shard, const corvanedb::ServerID& server,
            std::shared_ptr<access::Client>) -> Status {
          std::lock_guard lock(mu);
          calls.push_back(fmt::format("{}:{}:{}", index, shard, server));
          if (failures.fetch_sub(1) > 0) return Fail(errors::New("not yet"));
          return Ok();
        },
        clock);
  });
  utils::Defer stop{[&] { ch.Close(); }};  // ends the monitor before it is joined
  const auto callCount = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };
  ch.SendDroppingOldest({.serverID = "PRMR-1", .shardID = "s11", .shardIndex = 2});
  ASSERT_TRUE(Eventually([&] { return callCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(seconds(1) - kNano);
  EXPECT_EQ(callCount(), 1u);
  clock.Advance(kNano);
  ASSERT_TRUE(Eventually([&] { return callCount() == 2; }));
  // A newer value replaces the one being retried.
  ch.SendDroppingOldest({.serverID = "PRMR-2", .shardID = "s11", .shardIndex = 2});
  ASSERT_TRUE(Eventually([&] { return callCount() == 3; }));
  // Accepted: no retry any more, the monitor waits for the channel alone.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(seconds(5));
  ch.Close();
  monitor.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"2:s11:PRMR-1", "2:s11:PRMR-1", "2:s11:PRMR-2"}));
}

// A monitor on a manual clock against a simulated cluster whose cluster
// service runs (as a master, so that its own monitor stays out of the way)
// on the real clock.
class InventoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 3;
    opts.dbservers = 3;
    opts.jwt_secret = "s3cret";
    opts.agency_poll_wait = std::chrono::milliseconds(200);
    fake = fakecluster::Cluster::Start(opts).value();
    ASSERT_TRUE(fake->databases().Create("shop"));
    ASSERT_TRUE(fake->documents().CreateCollection(
        "shop", {{"name", "orders"}, {"numberOfShards", 3}, {"replicationFactor", 2}}));
    fake->agency().Set("/corvane/Plan/Version", planVersion);
    auto log = logging::NewLogger({{.writer = logs}});
    auto config = std::make_shared<WorkerConfig>(fake->endpoints(), "s3cret", "http://me", DefaultMaxDocumentSize);
    cluster = Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}).value();
    clusterRunner = std::jthread([this] { (void)cluster->Run(running.ctx(), false); });
    ASSERT_TRUE(Eventually([&] { return cluster->Mode() == "full"; }));
    ASSERT_TRUE(Eventually([&] { return cluster->DBServers(running.ctx()).value().size() == 3; }));
    // The agency-cache loop's first pass may have come before any agent was
    // known and wait out its back-off (5 s): once they are known, woken, it
    // reads the agency at once.
    ASSERT_TRUE(cluster->Agency(running.ctx()));
    cluster->UpdateClusterHealth();
    ASSERT_TRUE(
        Eventually([&] { return cluster->agencyCache().State().Corvane.Plan.Version == planVersion; }, seconds(30)));
    // The monitor's listener, made after this, hears only the changes a
    // test makes: the first sync's firing came before it.
  }
  void TearDown() override {
    running.cancel()();
    monitorRunner = {};
    clusterRunner = {};
  }

  // Starts the loop and lets it settle idle after its first pass, which is
  // due a second after the start.
  void StartMonitor() {
    monitorRunner = std::jthread([this] { monitorResult = monitor.run(running.ctx(), *cluster, monitorLog); });
    ASSERT_TRUE(WaitTimers(1));
    clock.Advance(seconds(1) - kNano);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "the first pass came early";
    clock.Advance(kNano);
    ASSERT_TRUE(WaitTimers(1));
  }
  bool WaitTimers(size_t n) {
    return Eventually([&] { return clock.PendingTimers() == n; }, seconds(30));
  }
  // Waits until the loop waits idle, for a trigger. A registration made
  // while a scan runs keeps its database for one more pass, so the loop may
  // first wait busy on the clock, where no plan change reaches it: such a
  // wait is let run out.
  bool WaitIdle() {
    return Eventually(
        [&] {
          if (clock.PendingTimers() != 1) return false;
          if (clock.PendingTimers(kIdleInventoryWait) == 1) return true;
          clock.Advance(kMaxBusyInventoryWait);
          return false;
        },
        seconds(30));
  }
  // Bumps the plan version and waits until a scan that started after the
  // bump has ended (the loop waits on its clock again). Any such scan sees
  // what the test changed before.
  void ScanOnPlanChange() {
    const size_t before = Fetches();
    fake->agency().Set("/corvane/Plan/Version", ++planVersion);
    cluster->UpdateClusterHealth();  // wakes the agency-cache loop early
    ASSERT_TRUE(Eventually([&] { return Fetches() > before; }, seconds(30)));
    ASSERT_TRUE(WaitTimers(1));
  }
  // Waits for the log line of a value of this shard with this leader.
  bool Notified(const std::string& serverID, const std::string& shardID) {
    return Eventually(
        [&] { return LinesWith(fmt::format(R"("serverID":"{}","shardID":"{}")", serverID, shardID)) > 0; });
  }
  size_t Fetches() const {
    return fake->journal()
        .Entries(
            [](const fakecluster::JournalEntry& e) { return e.path.ends_with("/_api/replication/clusterInventory"); })
        .size();
  }
  int LinesWith(std::string_view text) const {
    int n = 0;
    for (const auto& l : logs->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<access::ShardInfo> Sorted(const std::string& col = "orders") const {
    access::ShardMap map;
    const auto shards = fake->documents().Shards("shop", col).value();
    for (const auto& [id, servers] : shards) map[id] = servers;
    return access::SortedShards(map);
  }
  // A DB server that is none of `not`.
  std::string OtherServer(const std::vector<std::string>& not_) const {
    for (const auto& id : fake->documents().DBServers()) {
      if (std::ranges::find(not_, id) == not_.end()) return id;
    }
    return {};
  }
  static InventoryMonitorShardData Take(InventoryShardChannel& ch) {
    auto v = ch.TryReceive();
    EXPECT_TRUE(v) << "no shard value";
    return v.value_or(InventoryMonitorShardData{});
  }

  std::unique_ptr<fakecluster::Cluster> fake;
  uint64_t planVersion = 1;
  std::shared_ptr<logging::MemoryWriter> logs = std::make_shared<logging::MemoryWriter>();
  logging::Logger monitorLog = logging::NewLogger({{.writer = logs}});
  ScopedContext running{WithCancel(Background())};
  std::unique_ptr<Cluster> cluster;
  ManualClock clock;
  inventoryMonitor monitor{clock};
  Status monitorResult;
  std::jthread clusterRunner;
  std::jthread monitorRunner;
};

TEST_F(InventoryMonitorTest, TheLoopBacksOffWhileAFetchFailsAndRestsWhenNothingIsLeft) {
  StartMonitor();
  EXPECT_EQ(Fetches(), 0u) << "without registrations nothing is requested";
  ASSERT_TRUE(monitor.Register(syncapi::TaskTypeSendShard, "nodb", "c", 0, false));
  // The registration wakes the idle loop at once; the missing database
  // keeps it busy with growing waits.
  const char* failed = "failed fetching cluster inventory";
  ASSERT_TRUE(Eventually([&] { return LinesWith(failed) == 1; }));
  EXPECT_EQ(LinesWith(R"("db":"nodb")"), 1);
  int scans = 1;
  const auto nextScanAfter = [&](Duration wait) {
    ASSERT_TRUE(WaitTimers(1));
    clock.Advance(wait - kNano);
    EXPECT_EQ(LinesWith(failed), scans) << "scanned before " << wait.count() << "ns";
    clock.Advance(kNano);
    ++scans;
    ASSERT_TRUE(Eventually([&] { return LinesWith(failed) == scans; })) << "no scan after " << wait.count() << "ns";
  };
  Duration d = seconds(1);
  for (int i = 0; i < 10; ++i) nextScanAfter(d = nextInventoryCheckDelay(d));
  EXPECT_EQ(d, seconds(30));

  // Once the database answers, the loop goes idle: the next scan comes
  // after 300 s, and a failure then starts over at 1.5 s.
  ASSERT_TRUE(fake->databases().Create("nodb"));
  ASSERT_TRUE(WaitTimers(1));
  size_t fetches = Fetches();
  clock.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return Fetches() > fetches; }));
  // (The registration's wake-up may give the first idle wait one extra
  // pass; the loop rests once it waits on its 300 s timer.)
  ASSERT_TRUE(WaitTimers(1));
  fetches = Fetches();
  clock.Advance(seconds(300) - kNano);
  EXPECT_EQ(Fetches(), fetches);
  ASSERT_TRUE(fake->databases().Drop("nodb"));
  clock.Advance(kNano);
  ++scans;
  ASSERT_TRUE(Eventually([&] { return LinesWith(failed) == scans; }));
  nextScanAfter(std::chrono::milliseconds(1500));
}

TEST_F(InventoryMonitorTest, ShardValuesFollowTheLeaderAndStopWithUnregister) {
  StartMonitor();
  const auto shards = Sorted();
  // One registration at a time, each scan over before the next: a
  // registration made while a scan runs keeps its database for the next
  // busy pass, which only the clock would bring.
  auto sender = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 1, true).value();
  ASSERT_TRUE(Eventually([&] { return sender.shard->Size() == 1; }));
  ASSERT_TRUE(WaitTimers(1));
  auto receiver = monitor.Register(syncapi::TaskTypeReceiveShard, "shop", "orders", 0, false).value();
  ASSERT_TRUE(Eventually([&] { return receiver.shard->Size() == 1; }));
  ASSERT_TRUE(WaitTimers(1));
  auto first = Take(*sender.shard);
  EXPECT_EQ(first.serverID, shards[1].DBServers.front());
  EXPECT_EQ(first.shardID, shards[1].ID);
  EXPECT_EQ(first.shardIndex, 1);
  EXPECT_EQ(first.collectionName, "orders");
  EXPECT_EQ(first.databaseName, "shop");
  ASSERT_TRUE(first.DBServerClient);
  EXPECT_EQ(Take(*receiver.shard).shardID, shards[0].ID);
  ASSERT_TRUE(Eventually([&] { return LinesWith("cluster inventory has changed for the shard") == 2; }));
  EXPECT_EQ(LinesWith(fmt::format(R"("shardID":"{}","shardIndex":1)", shards[1].ID)), 1);

  // Nothing changed: nothing is sent, the collection included.
  ScanOnPlanChange();
  EXPECT_EQ(sender.shard->Size(), 0u);
  EXPECT_EQ(sender.collection->Size(), 0u);

  // Two moves of the leader before the task reads: it sees the second.
  const std::string a = OtherServer({shards[1].DBServers.front()});
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[1].ID, {a}));
  ScanOnPlanChange();
  const std::string b = OtherServer({shards[1].DBServers.front(), a});
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[1].ID, {b, a}));
  ScanOnPlanChange();
  ASSERT_TRUE(Notified(b, shards[1].ID));
  ASSERT_EQ(sender.shard->Size(), 1u);
  auto latest = Take(*sender.shard);
  EXPECT_EQ(latest.serverID, b);
  EXPECT_EQ(latest.shardID, shards[1].ID);
  EXPECT_NE(latest.DBServerClient, first.DBServerClient);

  // Unregister: the unread value is still delivered, then the channel ends
  // and the task type is no longer counted.
  const std::string c = OtherServer({shards[0].DBServers.front()});
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[0].ID, {c}));
  ScanOnPlanChange();
  ASSERT_TRUE(Eventually([&] { return receiver.shard->Size() == 1; }));
  monitor.Unregister(syncapi::TaskTypeReceiveShard, "shop", "orders", 0);
  EXPECT_EQ(Take(*receiver.shard).serverID, c);
  EXPECT_TRUE(receiver.shard->Drained());
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[0].ID, shards[0].DBServers));
  ScanOnPlanChange();
  EXPECT_TRUE(receiver.shard->Drained());
  EXPECT_EQ(clusterMetrics().activeTaskWorkers->WithLabelValues(syncapi::TaskTypeReceiveShard).Value(), 0);
  EXPECT_EQ(clusterMetrics().activeTaskWorkers->WithLabelValues(syncapi::TaskTypeSendShard).Value(), 1);
  EXPECT_EQ(clusterMetrics().unknownShardMasterTasks->Value(), 0);
  EXPECT_EQ(sender.shard->Size(), 0u);
}

TEST_F(InventoryMonitorTest, BetweenFullScansOnlyTheDatabasesLeftToCheckAreFetched) {
  StartMonitor();
  const auto fetchesOf = [&](std::string_view db) {
    return fake->journal()
        .Entries([&](const fakecluster::JournalEntry& e) {
          return e.path == fmt::format("/_db/{}/_api/replication/clusterInventory", db);
        })
        .size();
  };
  auto shop = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, false).value();
  ASSERT_TRUE(monitor.Register(syncapi::TaskTypeSendShard, "nodb", "c", 0, false));
  ASSERT_TRUE(Eventually([&] { return shop.shard->Size() == 1; }));
  ASSERT_TRUE(WaitTimers(1));
  // The scan that registering "shop" woke may have begun before "nodb" was
  // registered; "nodb" then waits for the next busy pass, 1.5 s on, and the
  // pass after that comes 2.25 s later.
  Duration nextPass = std::chrono::milliseconds(1500);
  if (fetchesOf("nodb") == 0) {
    clock.Advance(nextPass);
    ASSERT_TRUE(Eventually([&] { return fetchesOf("nodb") == 1; }));
    ASSERT_TRUE(WaitTimers(1));
    nextPass = std::chrono::milliseconds(2250);
  }
  const size_t shopFetches = fetchesOf("shop");
  const size_t nodbFetches = fetchesOf("nodb");
  EXPECT_GE(nodbFetches, 1u);
  clock.Advance(nextPass);
  ASSERT_TRUE(Eventually([&] { return fetchesOf("nodb") == nodbFetches + 1; }));
  ASSERT_TRUE(WaitTimers(1));
  EXPECT_EQ(fetchesOf("shop"), shopFetches) << "shop had nothing left to check";
}

TEST_F(InventoryMonitorTest, ARecreatedCollectionIsReportedAtEveryScanAndAShardPastItsEndLosesItsLeader) {
  StartMonitor();
  const auto shards = Sorted();
  auto reg = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 2, true).value();
  ASSERT_TRUE(Eventually([&] { return reg.shard->Size() == 1; }));
  EXPECT_EQ(Take(*reg.shard).serverID, shards[2].DBServers.front());
  // The registration's wake-up may bring a second pass at once; had it run
  // between the drop and the create below, the loop would wait busy on the
  // clock and the plan change would wake nobody.
  ASSERT_TRUE(WaitTimers(1));
  const std::string oldID = fake->documents().Properties("shop", "orders").value()["id"];

  ASSERT_TRUE(fake->documents().DropCollection("shop", "orders", false));
  ASSERT_TRUE(fake->documents().CreateCollection("shop", {{"name", "orders"}, {"numberOfShards", 2}}));
  const std::string newID = fake->documents().Properties("shop", "orders").value()["id"];
  ScanOnPlanChange();
  ASSERT_TRUE(Eventually([&] { return reg.collection->Size() == 1 && reg.shard->Size() == 1; }));
  auto reset = Take(*reg.shard);
  EXPECT_EQ(reset.serverID, "");
  EXPECT_FALSE(reset.DBServerClient);
  EXPECT_EQ(reset.shardID, shards[2].ID) << "the old name stays";
  auto recreated = reg.collection->TryReceive().value();
  EXPECT_EQ(recreated.InitialID, oldID);
  EXPECT_EQ(recreated.NewID, newID);
  EXPECT_EQ(recreated.FirstNotFound, WallTime{});
  // (Each scan logs it; the listener may add a scan a second after a change.)
  EXPECT_GE(LinesWith(fmt::format("Collection ID has changed col=orders db=shop from={} to={}", oldID, newID)), 1);
  EXPECT_EQ(clusterMetrics().unknownShardMasterTasks->Value(), 1);

  // Sent again at every later scan; the shard, unchanged, gets nothing.
  ScanOnPlanChange();
  ASSERT_TRUE(Eventually([&] { return reg.collection->Size() == 1; }));
  EXPECT_EQ(reg.collection->TryReceive().value().NewID, newID);
  EXPECT_EQ(reg.shard->Size(), 0u);
}

// On a worker that runs both kinds of shard task, a receive-shard
// registration (no collection notices) that comes after a send-shard one
// must not switch the send side's notices off.
TEST_F(InventoryMonitorTest, CollectionsAreCheckedWhileAnyRegistrationAsksForIt) {
  StartMonitor();
  auto send = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, true).value();
  auto receive = monitor.Register(syncapi::TaskTypeReceiveShard, "shop", "orders", 1, false).value();
  EXPECT_FALSE(receive.collection);
  ASSERT_TRUE(Eventually([&] { return send.shard->Size() == 1 && receive.shard->Size() == 1; }));
  ASSERT_TRUE(WaitIdle());

  ASSERT_TRUE(fake->documents().DropCollection("shop", "orders", false));
  ASSERT_TRUE(fake->documents().CreateCollection("shop", {{"name", "orders"}, {"numberOfShards", 3}}));
  const std::string newID = fake->documents().Properties("shop", "orders").value()["id"];
  ScanOnPlanChange();
  ASSERT_TRUE(Eventually([&] { return send.collection->Size() == 1; }));
  EXPECT_EQ(send.collection->TryReceive().value().NewID, newID);
}

TEST_F(InventoryMonitorTest, AMissingCollectionIsWarnedAboutThenReportedAfter300Seconds) {
  StartMonitor();
  auto reg = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, true).value();
  ASSERT_TRUE(Eventually([&] { return reg.shard->Size() == 1; }));
  Take(*reg.shard);
  // As above: the registration's second pass, had it seen the drop, would
  // leave the loop busy on the clock before the test's scan.
  ASSERT_TRUE(WaitTimers(1));
  ASSERT_TRUE(fake->documents().DropCollection("shop", "orders", false));
  const WallTime missedAt = clock.Now();
  ScanOnPlanChange();
  EXPECT_EQ(LinesWith("Collection not found col=orders db=shop"), 1);
  // The first miss asks for another look (busy, after 1.5 s), which finds
  // nothing new to say.
  clock.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(WaitTimers(1));
  clock.Advance(seconds(6));
  ScanOnPlanChange();
  EXPECT_GE(LinesWith("Collection still not found col=orders db=shop"), 1);
  EXPECT_EQ(reg.collection->Size(), 0u);

  // More than 300 s after the first miss the tasks are told, with the
  // time of that miss, and again at every later scan.
  clock.Advance(seconds(300));
  const std::string since = json::Time::FromWall(std::chrono::floor<seconds>(missedAt)).Format().value();
  const std::string tooLong =
      "Collection is not found for too long. Canceling tasks. col=orders db=shop since=" + since;
  ASSERT_TRUE(Eventually([&] { return LinesWith(tooLong) >= 1; }));
  ASSERT_TRUE(Eventually([&] { return reg.collection->Size() == 1; }));
  auto gone = reg.collection->TryReceive().value();
  EXPECT_EQ(gone.FirstNotFound, missedAt);
  EXPECT_NE(gone.InitialID, "");
  EXPECT_EQ(gone.NewID, "");
  EXPECT_EQ(reg.shard->Size(), 0u) << "a missing collection's shards are left alone";
  ScanOnPlanChange();
  ASSERT_TRUE(Eventually([&] { return reg.collection->Size() == 1; }));
}

TEST_F(InventoryMonitorTest, ALeaderWithoutAClientTellsTheTaskNothingAndKeepsTheLoopBusy) {
  StartMonitor();
  const auto shards = Sorted();
  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[0].ID, {"PRMR-gone"}));
  auto reg = monitor.Register(syncapi::TaskTypeReceiveShard, "shop", "orders", 0, false).value();
  const char* noClient = "DB server client does not exist";
  ASSERT_TRUE(Eventually([&] { return LinesWith(noClient) == 1; }, seconds(20)));
  EXPECT_EQ(LinesWith(fmt::format(R"("serverID":"","shardID":"","shardIndex":0)")), 1);
  ASSERT_TRUE(WaitTimers(1));
  clock.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(Eventually([&] { return LinesWith(noClient) == 2; }, seconds(20)));
  EXPECT_EQ(reg.shard->Size(), 0u);

  ASSERT_TRUE(fake->documents().SetShardServers("shop", "orders", shards[0].ID, shards[0].DBServers));
  ASSERT_TRUE(WaitTimers(1));
  clock.Advance(std::chrono::milliseconds(2250));
  ASSERT_TRUE(Eventually([&] { return reg.shard->Size() == 1; }, seconds(20)));
  EXPECT_EQ(Take(*reg.shard).serverID, shards[0].DBServers.front());
  EXPECT_EQ(LinesWith(noClient), 2);
}

TEST_F(InventoryMonitorTest, ARegistrationDuringAScanKeepsItsDatabaseForAnotherPass) {
  StartMonitor();
  auto first = monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, false).value();
  ASSERT_TRUE(Eventually([&] { return first.shard->Size() == 1; }));
  ASSERT_TRUE(WaitTimers(1));
  // Hold the next scan's fetch until a registration has come in.
  auto& coordinator = fake->server(fakecluster::Role::kCoordinator, 0);
  coordinator.InjectFault(fakecluster::Fault::Hang().OnPath("/_db/shop/_api/replication/clusterInventory"));
  const size_t before = Fetches();
  clock.Advance(seconds(300));  // the idle loop's own scan
  ASSERT_TRUE(Eventually([&] { return Fetches() > before; }));
  ASSERT_TRUE(monitor.Register(syncapi::TaskTypeSendShard, "shop", "orders", 1, false));
  ASSERT_TRUE(coordinator.ClearFaults());
  // The scan found nothing to check, but its database's token moved: the
  // loop stays busy and looks again after 1.5 s.
  ASSERT_TRUE(WaitTimers(1));
  const size_t scanned = Fetches();
  clock.Advance(std::chrono::milliseconds(1500) - kNano);
  EXPECT_EQ(Fetches(), scanned);
  clock.Advance(kNano);
  EXPECT_TRUE(Eventually([&] { return Fetches() > scanned; }));
}

}  // namespace
}  // namespace corvanesync::cluster
