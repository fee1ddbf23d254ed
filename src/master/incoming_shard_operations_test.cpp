// The incoming shard operations against the simulated cluster's agency,
// with the source master a recording master served over loopback and
// reached through the real client cache: what the operations record in
// the incoming record, what they ask of the source and the local queue,
// and the incoming metrics.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/sync_service.h"
#include "master/metrics.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using testing::SyncServiceTest;

// Where the incoming record lies in the agency. Tests append a shard key or a field name to look
// at what was really stored, apart from what the service holds in memory.
constexpr std::string_view kShardOpsIncomingPath = "/corvanedb/corvanesync/synchronizationState/incoming";

// The fixed channel names "old-control" and "old-data" let a test tell kept channels from newly
// created ones, whose names begin with a configured prefix.
ShardSynchronizationState shardOpsShard(const std::string& col, int64_t index, const syncapi::SyncStatus& status) {
  return {.Database = "db",
          .Collection = col,
          .ShardIndex = index,
          .Channels = {.Control = "old-control", .Data = "old-data"},
          .Status = status,
          .Reset = false,
          .Volatile = {}};
}

// The message "reported" differs from the empty one that shardOpsShard leaves, so a report changes
// a fresh shard's volatile part even when its status stays the same.
syncapi::SynchronizationShardStatusRequestEntry shardOpsReport(const std::string& col, int index,
                                                               const syncapi::SyncStatus& status,
                                                               Duration delay = std::chrono::seconds(2)) {
  syncapi::SynchronizationShardStatusRequestEntry e{
      .RemoteID = "", .Database = "db", .Collection = col, .ShardIndex = index, .Status = {}};
  e.Status.Status = status;
  e.Status.StatusMessage = "reported";
  e.Status.Delay = delay;
  return e;
}

// Runs one real service per test and looks at an operation from four sides: the state in memory,
// the stored record, the update trigger and the log. The source side is watched through the
// recording master.
class IncomingShardOperationsTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    // The source's masters report no endpoints of their own: its client
    // keeps the one it was given.
    service_ = std::make_unique<synchronizationService>(synchronizationServiceConfig{.clientCache = clientCache_,
                                                                                     .agencyController = *this,
                                                                                     .client = client_,
                                                                                     .taskAPI = *taskAPI_,
                                                                                     .mqAPI = mq_,
                                                                                     .useFixedSourceEndpoints = true,
                                                                                     .stateSecret = kStateSecret},
                                                        logging::NewLogger({{.writer = lines_}}), clock_);
    ASSERT_TRUE(service_->Initialize(ctx()));
    // This member joins the service's own update trigger, so it can be created only once the
    // service exists. Woken reads it.
    woken_ = std::make_unique<trigger::GroupMember>(*service_->UpdateTrigger());
  }
  void TearDown() override {
    // Let go before the base class tears down, because the member was made from the trigger of the
    // service that the base class holds.
    woken_.reset();
    SyncServiceTest::TearDown();
  }
  const Context& ctx() { return ctx_.ctx(); }

  // The incoming synchronization from the loopback source, in `status`,
  // with exactly these shards.
  void Configure(const syncapi::SyncStatus& status, const std::vector<ShardSynchronizationState>& shards) {
    // Goes through the service's own update, so the shards also reach the agency and the version
    // rises. Tests therefore read the version after this call. The final Woken call uses up any
    // signal left from earlier work, so a later one belongs to the operation under test.
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.ClusterID = "cluster-B";
      s.Incoming.Source = syncapi::Endpoint{source_.Url("")};
      s.Incoming.Authentication.ClientToken = "source-token";
      s.Incoming.Status = status;
      s.Incoming.SourceChannelPrefix = "src-";
      s.Incoming.TargetChannelPrefix = "tgt-";
      ShardChanges changed;
      // The old keys are gathered before the map is replaced, since afterwards nothing would name
      // them. Listing them as changed lets the stored record follow when a shard of an earlier
      // case disappears.
      for (const auto& [key, shard] : s.Incoming.Shards.Entries()) changed.push_back({.Index = key});
      s.Incoming.Shards = ShardsSynchronizationState::Map{};
      for (const auto& shard : shards) {
        s.Incoming.AddShardState(shard.CreateShardKey(), shard);
        changed.push_back({.Index = shard.CreateShardKey()});
      }
      return changed;
    }));
    (void)Woken();
  }
  // Returns a copy, because the pointer that Find gives refers into the cloned state, which ends
  // with this function. An unknown key gives an empty optional.
  std::optional<ShardSynchronizationState> Shard(const ShardKey& key) {
    const SynchronizationState s = service_->cloneState();
    const ShardSynchronizationState* shard = s.Incoming.Shards.Find(key);
    return shard ? std::optional(*shard) : std::nullopt;
  }
  // Reads the agency directly, so an expectation on it fails if a change was made in memory but
  // not stored.
  nlohmann::json StoredShard(const ShardKey& key) {
    return cluster_->agency().Get(std::string(kShardOpsIncomingPath) + "/shards/" + key);
  }
  // An unchanged version is how the tests show that an operation wrote nothing, even where the
  // shard's fields would look the same after a rewrite.
  int64_t Version() { return service_->cloneState().version; }
  // Whether the update trigger fired since the last look.
  bool Woken() { return woken_->Done().Signaled(); }
  // Looks for the text anywhere in a line, so callers can pass the bare message and leave out the
  // fields that surround it.
  bool Logged(std::string_view text) {
    for (const auto& line : lines_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Must stay declared before the server, which holds its address. Members are destroyed in
  // reverse order, so the server goes while the master still exists.
  server::testing::RecordingMaster sourceMaster_;
  server::testing::RunningServer source_{{.Master = &sourceMaster_},
                                         {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "j"}};
  std::unique_ptr<trigger::GroupMember> woken_;
};

TEST_F(IncomingShardOperationsTest, ShardOperationsNeedDatabaseAndCollection) {
  // The shard exists and everything is running, so a refusal below can come only from the missing
  // name.
  Configure(syncapi::SyncStatusRunning, {shardOpsShard("col", 0, syncapi::SyncStatusRunning)});
  using op = std::function<corvanesync::Status(const std::string& db, const std::string& col)>;
  // Wrapping the three operations in one signature, always with shard 0, lets the same two faulty
  // inputs run against each of them.
  const std::vector<std::pair<std::string, op>> ops = {
      {"ResetShardSynchronization",
       [&](const std::string& db, const std::string& col) {
         return service_->ResetShardSynchronization(ctx(), db, col, 0);
       }},
      {"SynchronizeShard",
       [&](const std::string& db, const std::string& col) { return service_->SynchronizeShard(ctx(), db, col, 0); }},
      {"CancelSynchronizeShard",
       [&](const std::string& db, const std::string& col) {
         return service_->CancelSynchronizeShard(ctx(), db, col, 0);
       }},
  };
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    // One name is empty at a time, so each of the two checks has to answer with its own message.
    for (const auto& [db, col, message] : {std::tuple("", "col", "database name missing: bad request"),
                                           std::tuple("db", "", "collection name missing: bad request")}) {
      const auto st = call(db, col);
      ASSERT_FALSE(st);
      EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 400));
      EXPECT_EQ(st.error().Message(), message);
    }
  }
  // The argument check comes before all other work: no topic was created, the source heard nothing
  // and the shard still runs.
  EXPECT_TRUE(mq_.Topics().empty());
  EXPECT_TRUE(sourceMaster_.log.Take().empty());
  EXPECT_EQ(Shard("db:col:0")->Status, syncapi::SyncStatusRunning);
}

TEST_F(IncomingShardOperationsTest, SynchronizeShardAddsANewShardOnlyWhileTheSynchronizationIsActive) {
  // A case sets at most one of the last two flags. With neither set the call succeeds and changes
  // nothing, which holds for the three cases with a known shard.
  const struct {
    syncapi::SyncStatus incoming;
    bool known;
    bool added;  // else: succeeds without topics or change, or fails with 412
    bool refused;
  } cases[] = {
      {"", false, false, true},
      {syncapi::SyncStatusInactive, false, false, true},
      {syncapi::SyncStatusCancelling, false, false, true},
      {syncapi::SyncStatusInitializing, false, true, false},
      {syncapi::SyncStatusInitialSync, false, true, false},
      {syncapi::SyncStatusRunning, false, true, false},
      // A known shard is no error, whatever the synchronization does.
      {syncapi::SyncStatusCancelling, true, false, false},
      {syncapi::SyncStatusInactive, true, false, false},
      {syncapi::SyncStatusRunning, true, false, false},
  };
  // The cases share one service, so each calls Configure to replace the shards that the case
  // before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming.String() + (c.known ? " known" : " new"));
    std::vector<ShardSynchronizationState> shards;
    if (c.known) shards.push_back(shardOpsShard("col", 1, syncapi::SyncStatusRunning));
    Configure(c.incoming, shards);
    // Topics pile up over the cases, so each case compares with the set it started from instead of
    // with an empty one.
    const std::set<std::string> topicsBefore = mq_.Topics();
    const int64_t version = Version();

    const auto st = service_->SynchronizeShard(ctx(), "db", "col", 1);
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 412));
      EXPECT_EQ(st.error().Message(), "incoming synchronization is in invalid state: precondition failed");
    } else {
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_TRUE(Logged("Starting shard synchronization"));
    // Covers both refusals and known shards: no topic, no write and no wake-up, and the shard is
    // there afterwards only if it was there before.
    if (!c.added) {
      EXPECT_EQ(mq_.Topics(), topicsBefore);
      EXPECT_EQ(Version(), version);
      EXPECT_FALSE(Woken());
      EXPECT_EQ(Shard("db:col:1").has_value(), c.known);
      continue;
    }
    // Exactly two more, one for data and one for control.
    EXPECT_EQ(mq_.Topics().size(), topicsBefore.size() + 2);
    EXPECT_TRUE(Woken());
    const auto shard = Shard("db:col:1");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->Status, syncapi::SyncStatusInitializing);
    EXPECT_FALSE(shard->Reset);
    // The data flows into this side's queue, the control messages into
    // the source's.
    EXPECT_TRUE(shard->Channels.Data.starts_with("tgt-topic")) << shard->Channels.Data;
    EXPECT_TRUE(shard->Channels.Control.starts_with("src-topic")) << shard->Channels.Control;
    // The recorded names must be topics the queue really created, not merely names with the right
    // prefix.
    EXPECT_TRUE(mq_.Topics().contains(shard->Channels.Data));
    EXPECT_TRUE(mq_.Topics().contains(shard->Channels.Control));
    // The same shard is checked in the agency, where the status is stored as text under "state".
    const nlohmann::json stored = StoredShard("db:col:1");
    EXPECT_EQ(stored["state"], "initializing") << stored.dump();
    EXPECT_EQ(stored["channels"]["data"], shard->Channels.Data);
  }
}

TEST_F(IncomingShardOperationsTest, ResetStartsAShardAfreshOnBothSidesOnlyFromARunOrAFailure) {
  // The flag says whether both sides are expected to move. A case without a status leaves the
  // shard out of the record altogether.
  const struct {
    const char* name;
    std::optional<syncapi::SyncStatus> shard;  // none: unknown
    bool reset;
  } cases[] = {
      {"failed", syncapi::SyncStatusFailed, true},
      {"initial-sync", syncapi::SyncStatusInitialSync, true},
      {"running", syncapi::SyncStatusRunning, true},
      // Its tasks may still take the old channels: neither side moves.
      {"initializing", syncapi::SyncStatusInitializing, false},
      {"cancelling", syncapi::SyncStatusCancelling, false},
      {"unknown", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShardSynchronizationState> shards;
    if (c.shard) shards.push_back(shardOpsShard("col", 0, *c.shard));
    Configure(syncapi::SyncStatusRunning, shards);
    const std::set<std::string> topicsBefore = mq_.Topics();
    const int64_t version = Version();

    const auto st = service_->ResetShardSynchronization(ctx(), "db", "col", 0);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(Logged("Reset shard synchronization"));
    // Taken once in each case, so the comparison with a single expected call below sees only what
    // this reset asked.
    const std::vector<std::string> asked = sourceMaster_.log.Take();
    if (!c.reset) {
      // The first call is printed only when the expectation fails, and then the list is not empty,
      // so front() has an element to return.
      EXPECT_TRUE(asked.empty()) << asked.front();
      EXPECT_EQ(mq_.Topics(), topicsBefore);
      EXPECT_EQ(Version(), version);
      EXPECT_FALSE(Woken());
      if (c.shard) {
        // Status and channels are both compared, because a shard that kept its status but took new
        // channels would no longer match the source.
        EXPECT_EQ(Shard("db:col:0")->Status, *c.shard);
        EXPECT_EQ(Shard("db:col:0")->Channels.Data, "old-data");
      }
      continue;
    }
    const auto shard = Shard("db:col:0");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->Status, syncapi::SyncStatusInitializing);
    // Tells a reset from a first start: SynchronizeShard leaves this flag false for a new shard.
    EXPECT_TRUE(shard->Reset);
    EXPECT_EQ(shard->Volatile.StatusMessage, "reset failed shard synchronization");
    EXPECT_TRUE(shard->Channels.Data.starts_with("tgt-topic")) << shard->Channels.Data;
    EXPECT_TRUE(shard->Channels.Control.starts_with("src-topic")) << shard->Channels.Control;
    // The source got the very channels this side now uses.
    EXPECT_EQ(asked,
              (std::vector<std::string>{fmt::format("OutgoingResetShardSynchronization(cluster-B,db,col,0,{},{})",
                                                    shard->Channels.Control, shard->Channels.Data)}));
    EXPECT_TRUE(Woken());
    const nlohmann::json stored = StoredShard("db:col:0");
    // The flag and the new channels must be stored as well as held in memory.
    EXPECT_EQ(stored["reset"], true) << stored.dump();
    EXPECT_EQ(stored["channels"]["control"], shard->Channels.Control);
  }
}

TEST_F(IncomingShardOperationsTest, AResetTheSourceRefusesLeavesTheShardAsItWas) {
  Configure(syncapi::SyncStatusRunning, {shardOpsShard("col", 0, syncapi::SyncStatusFailed)});
  const int64_t version = Version();
  // Makes the recording master answer with a 409. The topics exist by then, so the reset stops at
  // the last step before the local record would change.
  sourceMaster_.fail = syncapi::NewStatusError(409, "busy");
  const auto st = service_->ResetShardSynchronization(ctx(), "db", "col", 0);
  ASSERT_FALSE(st);
  // The source's own code has to come through, not a general failure of this side.
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 409)) << st.error().Message();
  EXPECT_TRUE(Logged("Failed to reset shard in source cluster"));
  // With the version the same and no wake-up, the shard keeps "old-data" and its failed status, so
  // a later reset still finds it resettable.
  EXPECT_EQ(Version(), version);
  EXPECT_FALSE(Woken());
  EXPECT_EQ(Shard("db:col:0")->Status, syncapi::SyncStatusFailed);
  EXPECT_EQ(Shard("db:col:0")->Channels.Data, "old-data");
}

TEST_F(IncomingShardOperationsTest, CancelSetsTheShardCancellingInAnyStateOfTheSynchronization) {
  // The synchronization is itself cancelling, which would make SynchronizeShard refuse a new
  // shard. One shard still runs and the other is already cancelling, giving one cancel that writes
  // and one that does not.
  Configure(syncapi::SyncStatusCancelling, {shardOpsShard("_queues", 0, syncapi::SyncStatusRunning),
                                            shardOpsShard("col", 1, syncapi::SyncStatusCancelling)});

  // The backup collection's shard is the one stored under its own name.
  ASSERT_TRUE(service_->CancelSynchronizeShard(ctx(), "db", "_queuesbackup", 0));
  EXPECT_EQ(Shard("db:_queues:0")->Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(StoredShard("db:_queues:0")["state"], "cancelling");
  EXPECT_TRUE(Woken());
  EXPECT_TRUE(Logged("shard state has been cancelled"));
  // The backup name must only be translated; no second entry may appear under it.
  EXPECT_FALSE(Shard("db:_queuesbackup:0"));

  // Already cancelling: nothing to write, nobody to wake.
  const int64_t version = Version();
  ASSERT_TRUE(service_->CancelSynchronizeShard(ctx(), "db", "col", 1));
  EXPECT_EQ(Version(), version);
  EXPECT_FALSE(Woken());

  // An unknown shard is an error here, unlike in ResetShardSynchronization, which answers the same
  // situation with success.
  const auto unknown = service_->CancelSynchronizeShard(ctx(), "db", "orders", 3);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(unknown.error(), 404));
  EXPECT_EQ(unknown.error().Message(),
            "no synchronization is configured for db 'db', col 'orders', shard 3: not found");
  // Still the version read before the repeated cancel, so neither that call nor the failed one
  // wrote anything.
  EXPECT_EQ(Version(), version);
}

TEST_F(IncomingShardOperationsTest, TheTotalShardCountIsStoredWhileTheSynchronizationIsActive) {
  const struct {
    syncapi::SyncStatus incoming;
    bool stored;
  } cases[] = {
      {syncapi::SyncStatusInitializing, true},
      {syncapi::SyncStatusRunning, true},
      {syncapi::SyncStatusInactive, false},
      {syncapi::SyncStatusCancelling, false},
      {"", false},
  };
  // Raised in each case, so the reported count differs from the stored one and only the status can
  // cause it to be ignored. The cases send 11 to 15; 11 and 12 are stored, and the last three
  // leave 12 in place.
  int total = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming.String());
    Configure(c.incoming, {});
    // Configure does not touch the count, so this is what the previous cases left behind.
    const int64_t before = service_->cloneState().Incoming.TotalShardsCount;
    ++total;
    ASSERT_TRUE(service_->UpdateIncomingSynchronizationStatus(ctx(), {.TotalNumberOfShards = total}));
    EXPECT_EQ(service_->cloneState().Incoming.TotalShardsCount, c.stored ? total : before);
    if (c.stored) {
      // Checked in the agency too, as the service returns an empty shard list for this change and
      // the count must be written all the same.
      EXPECT_EQ(cluster_->agency().Get(std::string(kShardOpsIncomingPath) + "/total-shards-count"), total);
    }
    EXPECT_FALSE(Woken());
  }
  EXPECT_TRUE(Logged("Updating incoming sync status"));
}

TEST_F(IncomingShardOperationsTest, StatusReportsAreCheckedWholeBeforeAnyApplies) {
  Configure(syncapi::SyncStatusInitialSync, {shardOpsShard("col", 0, syncapi::SyncStatusInitialSync)});
  const int64_t version = Version();
  // The summary is shared by the tests of this program, so only its growth from here on says
  // anything.
  const uint64_t observed = incomingShardDelaySummary->Snapshot().count;
  // The faulty entry is the last or the middle one of three, so at least one good entry comes
  // before it each time.
  const struct {
    size_t bad;
    bool noDatabase;
    const char* message;
  } cases[] = {
      {2, false, "collection name missing at entry 2: bad request"},
      {1, true, "database name missing at entry 1: bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each entry is valid at first and would move the shard from initial-sync to running, so an
    // entry applied too early would show in the status.
    syncapi::ShardStatusEntries entries(3, shardOpsReport("col", 0, syncapi::SyncStatusRunning));
    if (c.noDatabase) {
      entries[c.bad].Database.clear();
    } else {
      entries[c.bad].Collection.clear();
    }
    const auto st = service_->SynchronizeShardStatus(ctx(), entries);
    ASSERT_FALSE(st);
    EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 400));
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_EQ(Shard("db:col:0")->Status, syncapi::SyncStatusInitialSync);
  EXPECT_EQ(Version(), version);
  // A refused report must not feed the delay summary either, not even with the delays of its good
  // entries.
  EXPECT_EQ(incomingShardDelaySummary->Snapshot().count, observed);
}

TEST_F(IncomingShardOperationsTest, ReportsRollTheSynchronizationUpOnceItsShardsRun) {
  // The first shard runs in each case, so the second one decides the outcome: running only if both
  // run, initial-sync if the second is there, and no change of the overall status while it is
  // initializing.
  const struct {
    const char* name;
    syncapi::SyncStatus incoming;
    syncapi::SyncStatus second;  // what the second shard reports
    syncapi::SyncStatus wantIncoming;
  } cases[] = {
      {"last shard running", syncapi::SyncStatusInitialSync, syncapi::SyncStatusRunning, syncapi::SyncStatusRunning},
      {"one still in initial sync", syncapi::SyncStatusInitialSync, syncapi::SyncStatusInitialSync,
       syncapi::SyncStatusInitialSync},
      {"a shard falls back", syncapi::SyncStatusRunning, syncapi::SyncStatusInitialSync,
       syncapi::SyncStatusInitialSync},
      // Shards change, but the target driver moves the synchronization on.
      {"while initializing", syncapi::SyncStatusInitializing, syncapi::SyncStatusRunning,
       syncapi::SyncStatusInitializing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored under the collection's own name, while the report below uses "_jobsbackup", so the
    // update arrives only if the name is translated.
    Configure(c.incoming, {shardOpsShard("_jobs", 0, syncapi::SyncStatusRunning),
                           shardOpsShard("col", 1, syncapi::SyncStatusInitialSync)});
    const int64_t version = Version();
    // The backup name reports for the shard under the collection's own;
    // an unknown shard is passed over.
    ASSERT_TRUE(service_->SynchronizeShardStatus(
        ctx(), {shardOpsReport("_jobsbackup", 0, syncapi::SyncStatusRunning), shardOpsReport("col", 1, c.second),
                shardOpsReport("gone", 7, syncapi::SyncStatusRunning)}));
    EXPECT_TRUE(Logged("No synchronization is configured for this shard"));
    EXPECT_EQ(service_->cloneState().Incoming.Status, c.wantIncoming);
    // The shard takes its reported status in each case, including the one where the overall status
    // has to stay initializing.
    EXPECT_EQ(Shard("db:col:1")->Status, c.second);
    // This shard was running before and after, so the new message and delay show that a change in
    // the volatile part alone is stored.
    EXPECT_EQ(Shard("db:_jobs:0")->Volatile.StatusMessage, "reported");
    EXPECT_EQ(Shard("db:_jobs:0")->Volatile.Delay, std::chrono::seconds(2));
    // Holds even where no status changes, because the reported message and delay are new to the
    // shards.
    EXPECT_GT(Version(), version);
    EXPECT_FALSE(Shard("db:gone:7"));
  }
}

TEST_F(IncomingShardOperationsTest, ReportsWhileCancellingChangeNothingButAreObservedAndCounted) {
  // The two stored statuses differ from the ones reported below, so an applied report would show
  // in the shards and in the gauges.
  Configure(syncapi::SyncStatusCancelling, {shardOpsShard("col", 0, syncapi::SyncStatusInitialSync),
                                            shardOpsShard("col", 1, syncapi::SyncStatusRunning)});
  const int64_t version = Version();
  const metrics::SummarySnapshot before = incomingShardDelaySummary->Snapshot();
  // Stale values the report must refresh.
  incomingSynchronizationPerStatusGaugeVec->WithLabelValues("running").Set(1);
  incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues("running").Set(9);

  ASSERT_TRUE(service_->SynchronizeShardStatus(
      ctx(), {shardOpsReport("col", 0, syncapi::SyncStatusRunning, std::chrono::milliseconds(1500)),
              shardOpsReport("col", 1, syncapi::SyncStatusFailed, std::chrono::milliseconds(500))}));
  EXPECT_EQ(Version(), version);
  EXPECT_EQ(Shard("db:col:0")->Status, syncapi::SyncStatusInitialSync);
  // Zero is the value the shard was configured with; the reported 500 ms must not have reached it.
  EXPECT_EQ(Shard("db:col:1")->Volatile.Delay, Duration::zero());
  const metrics::SummarySnapshot after = incomingShardDelaySummary->Snapshot();
  // Both delays are observed although neither was applied: two more observations, and 1.5 + 0.5
  // seconds add 2.0 to the sum.
  EXPECT_EQ(after.count, before.count + 2);
  EXPECT_DOUBLE_EQ(after.sum - before.sum, 2.0);
  EXPECT_EQ(incomingSynchronizationPerStatusGaugeVec->WithLabelValues("cancelling").Value(), 1);
  // Was set to 1 above, so it reads 0 only if the refresh also writes the statuses that do not
  // apply.
  EXPECT_EQ(incomingSynchronizationPerStatusGaugeVec->WithLabelValues("running").Value(), 0);
  // Counted from the stored shards, not from the report: shard 1 is still running and shard 0
  // still in initial-sync, and the 9 set above is gone.
  EXPECT_EQ(incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues("running").Value(), 1);
  EXPECT_EQ(incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues("initial-sync").Value(), 1);
}

TEST_F(IncomingShardOperationsTest, TheGaugesShowOneStateAndAddUpToTheShards) {
  // The empty status must appear under "inactive", since the gauges are filled from normalized
  // values.
  const struct {
    syncapi::SyncStatus incoming;
    const char* label;
  } cases[] = {{"", "inactive"}, {syncapi::SyncStatusRunning, "running"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Configure(c.incoming,
              {shardOpsShard("a", 0, syncapi::SyncStatusRunning), shardOpsShard("a", 1, syncapi::SyncStatusRunning),
               shardOpsShard("b", 0, syncapi::SyncStatusFailed), shardOpsShard("c", 0, "")});
    // The metrics loop refreshes the incoming gauges beside the outgoing ones.
    (void)service_->metricsLoop()(ctx(), Duration::zero());
    double ones = 0;
    double shards = 0;
    // Walks through the same list of statuses that the service writes, so the sums cover each
    // gauge it sets.
    for (const syncapi::SyncStatus& status : syncapi::ValidSyncStatusValues) {
      const double state = incomingSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Value();
      EXPECT_EQ(state, status.String() == c.label ? 1 : 0) << status.String();
      ones += state;
      shards += incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Value();
    }
    // Exactly one status may be shown for the synchronization, whichever label it is.
    EXPECT_EQ(ones, 1);
    // Two running, one failed and one with an empty status make 4, so no shard is lost or counted
    // twice.
    EXPECT_EQ(shards, 4);
    EXPECT_EQ(incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues("running").Value(), 2);
    // This is the shard of collection "c", whose status is empty.
    EXPECT_EQ(incomingShardSynchronizationPerStatusGaugeVec->WithLabelValues("inactive").Value(), 1);
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster
