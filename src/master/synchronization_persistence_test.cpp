// Updates and loads of the synchronization state against the simulated
// cluster's agency over loopback.
#include "master/synchronization_persistence.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/retry/retry.h"
#include "driver/v1/errors.h"
#include "fixtures/master_agency.h"
#include "master/metrics.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// Operations cuts this prefix and the slash after it from each path, so the keys that the tests
// compare begin below the record.
constexpr std::string_view kStatePath = "/corvanedb/corvanesync/synchronizationState";
// A limit for waiting on another thread, long enough for a slow machine; a passing run does not
// wait it out.
constexpr auto kBound = 30s;

// The counters outlive a single test, so the tests take a reading first and compare the
// difference, not the absolute value.
double StorageCount(std::string_view op, std::string_view result, std::string_view kind) {
  return syncStorageCounters->WithLabelValues(op, result, kind).Value();
}

// Database and collection are fixed, so the index alone decides the key: StoredShard(1) belongs
// under "db:c:1".
ShardSynchronizationState StoredShard(int64_t index, syncapi::SyncStatus status = "running") {
  return {.Database = "db", .Collection = "c", .ShardIndex = index, .Channels = {"ctl", "dat"}, .Status = status};
}

class SynchronizationPersistenceTest : public testing::LeadingMasterAgencyTest {
 protected:
  // The fixture itself serves as the agency controller, which is why `*this` is passed. The base
  // set-up goes first so that the cluster is there before a service is built on it, and the log
  // goes to lines_ for tests that look for a message.
  void SetUp() override {
    LeadingMasterAgencyTest::SetUp();
    service_ = std::make_unique<synchronizationPersistence>(*this, "persistence-test-secret",
                                                            logging::NewLogger({{.writer = lines_}}));
  }

  // The write transactions the agency received.
  std::vector<nlohmann::json> Writes() {
    // Entries stand in the order of arrival and include writes that the agency refused, so the
    // number of entries counts attempts and not successes.
    std::vector<nlohmann::json> out;
    for (const auto& e : cluster_->journal().EntriesFor("agent-0", "/_api/agency/write")) {
      out.push_back(nlohmann::json::parse(e.body));
    }
    return out;
  }
  // The keys one write sets or deletes, below the record, in path order,
  // each with "=" and its value or " deleted".
  static std::vector<std::string> Operations(const nlohmann::json& write) {
    // In a write body, [0] is the first transaction, and within it [0] holds the operations, [1]
    // the preconditions and [2] the client ID. The JSON object iterates in key order, so the order
    // in which the service listed its changes does not show here.
    std::vector<std::string> out;
    for (const auto& [path, op] : write[0][0].items()) {
      // The added 1 drops the slash between the record's path and the key.
      std::string key = path.substr(kStatePath.size() + 1);
      out.push_back(op["op"] == "delete" ? key + " deleted" : key + "=" + op["new"].dump());
    }
    return out;
  }
  nlohmann::json Stored() { return cluster_->agency().Get(kStatePath); }

  // Loads the empty record and makes it live, with one target "t1" holding
  // two shards, stored.
  void StartWithTarget() {
    // Leaves two writes in the journal, the version stamp and the new target, which the tests take
    // into account when they count. A failed ASSERT in here ends this helper but not the test that
    // called it.
    auto loaded = service_->loadSynchronizationState(Background());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    service_->installState(*loaded);
    // The list of shard changes stays empty although two shards are added: a new target is written
    // whole, so its shards need not be named one by one.
    ASSERT_TRUE(service_->updateStateOutgoing(Background(), [](SynchronizationState& s) -> Result<ShardChanges> {
      syncapi::OutgoingSynchronizationRequest request;
      request.ID = "t1";
      s.AddTarget(request);
      s.UpdateTarget("t1", [](auto& t) {
        t.Status = "running";
        t.AddShardState("db:c:0", StoredShard(0));
        t.AddShardState("db:c:1", StoredShard(1));
      });
      return ShardChanges{};
    }));
  }

  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  std::unique_ptr<synchronizationPersistence> service_;
};

// `changed` is what the update reports to the diff, and it must name the shards that `f` touches.
// The result of UpdateTarget is ignored, so with no "t1" the update would count as a success that
// changed nothing.
FuncUpdateState OnTarget(std::function<void(OutgoingSynchronizationState&)> f, ShardChanges changed = {}) {
  return [f = std::move(f), changed](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget("t1", f);
    return changed;
  };
}

TEST_F(SynchronizationPersistenceTest, EachUpdateWritesOnlyItsChangedKeysInOneTransactionUnderTheLeadership) {
  // The steps below build on each other: each starts from the record that the one before it left.
  StartWithTarget();
  ASSERT_EQ(Writes().size(), 2u);  // the structure version, then the new target whole
  EXPECT_EQ(Operations(Writes()[1]).size(), 1u);
  EXPECT_TRUE(Operations(Writes()[1])[0].starts_with("outgoing/targets/t1={"));
  // Read after the set-up, so its own updates and writes do not count towards the differences
  // checked at the end.
  const double updates = syncUpdateStatsCounter->Value(), saved = StorageCount("save", "success", "");

  // `written` is compared whole, so a key written without need fails a step just as a missing one
  // does.
  const struct {
    const char* name;
    FuncUpdateState update;
    std::vector<std::string> written;  // empty: no write at all
  } steps[] = {
      {"a barrier", OnTarget([](auto& t) { t.ActiveBarrier = true; }), {"outgoing/targets/t1/active_barrier=true"}},
      {"a shard reset and a state",
       OnTarget(
           [](auto& t) {
             // Two fields change in one update and must arrive in one transaction. The shard's key
             // is expected first because "shards" sorts before "state".
             t.Status = "initial-sync";
             t.UpdateShardState("db", "c", 1, [](auto& s, auto&) { s.Reset = true; });
           },
           {{"db:c:1"}}),
       {"outgoing/targets/t1/shards/db:c:1={\"channels\":{\"control\":\"ctl\",\"data\":\"dat\"},\"collection\":"
        "\"c\",\"database\":\"db\",\"reset\":true,\"shardIndex\":1,\"state\":\"running\"}",
        "outgoing/targets/t1/state=\"initial-sync\""}},
      {"a shard removed",
       OnTarget([](auto& t) { t.RemoveShardState(StoredShard(0)); }, {{"db:c:0"}}),
       {"outgoing/targets/t1/shards/db:c:0 deleted"}},
      {"a status report",
       OnTarget([](auto& t) { t.UpdateShardState("db", "c", 1, [](auto& s, auto&) { s.Volatile.Delay = 7s; }); },
                {{"db:c:1"}}),
       {}},
      {"an incoming change through the outgoing side",
       [](SynchronizationState& s) -> Result<ShardChanges> {
         // The diff for the outgoing side does not look at the incoming status, so this change is
         // installed in memory and no write follows.
         s.Incoming.Status = "running";
         return ShardChanges{};
       },
       {}},
  };
  // Carried from step to step, so each step is held to exactly one new write or none.
  size_t writes = Writes().size();
  for (const auto& step : steps) {
    const int64_t version = service_->cloneState().version;
    ASSERT_TRUE(service_->updateStateOutgoing(Background(), step.update)) << step.name;
    const auto all = Writes();
    if (step.written.empty()) {
      EXPECT_EQ(all.size(), writes) << step.name;
    } else {
      ASSERT_EQ(all.size(), writes + 1) << step.name;
      EXPECT_EQ(Operations(all.back()), step.written) << step.name;
      // The condition demands that the leadership key still holds "me" when the transaction is
      // applied, which ties the write to this master's leadership.
      EXPECT_EQ(all.back()[0][1], nlohmann::json::parse(R"({"/corvanedb/corvanesync/leadership/data":{"old":"me"}})"))
          << step.name;
      EXPECT_EQ(all.back()[0][2], "master-me") << step.name;
    }
    writes = all.size();
    // The version rises for the steps without a write as well, since an updater with an older
    // clone must notice those changes too.
    EXPECT_EQ(service_->cloneState().version, version + 1) << step.name;
  }
  // Five updates ran but three wrote: the barrier, the reset with the state, and the removal. The
  // status report and the incoming change stayed in memory.
  EXPECT_EQ(syncUpdateStatsCounter->Value(), updates + 5);
  EXPECT_EQ(StorageCount("save", "success", ""), saved + 3);

  // Memory holds every change, the agency only the stored ones.
  const auto live = service_->cloneState();
  const auto& target = live.Outgoing.Targets->at("t1");
  // The delay was set by the step that wrote nothing, so this value can only come from memory.
  EXPECT_EQ(target.Shards.Find("db:c:1")->Volatile.Delay, 7s);
  EXPECT_EQ(live.Incoming.Status, syncapi::SyncStatusRunning);
  const nlohmann::json stored = Stored();
  EXPECT_EQ(stored["structureVersion"], "0.2");
  EXPECT_EQ(stored["outgoing"]["targets"]["t1"]["active_barrier"], true);
  // Shard 0 was deleted by the third step, which leaves "db:c:1".
  EXPECT_EQ(stored["outgoing"]["targets"]["t1"]["shards"].size(), 1u);
  // The incoming status changed in memory above, yet the agency has no incoming part at all.
  EXPECT_FALSE(stored.contains("incoming"));
}

TEST_F(SynchronizationPersistenceTest, AnUpdateThatChangedNothingOrFailedLeavesEverythingAsItWas) {
  StartWithTarget();
  const size_t writes = Writes().size();
  const int64_t version = service_->cloneState().version;
  // The target is removed before the error is returned, so if the clone were installed in spite of
  // the error, the missing "t1" would give it away at the end.
  const auto changeThenFail = [](Error err) {
    return [err](SynchronizationState& s) -> Result<ShardChanges> {
      s.RemoveTarget("t1");
      return Fail(err);
    };
  };
  // The bare sentinel and the wrapped one both have to come back as success, though nothing is
  // installed.
  EXPECT_TRUE(service_->updateStateOutgoing(Background(), changeThenFail(notChangedError())));
  EXPECT_TRUE(service_->updateStateOutgoing(Background(), changeThenFail(errors::Wrap(notChangedError(), "nothing"))));
  // An error other than the sentinel reaches the caller with its message unchanged.
  auto st = service_->updateStateOutgoing(Background(), changeThenFail(errors::New("refused")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refused");
  EXPECT_EQ(Writes().size(), writes);
  EXPECT_EQ(service_->cloneState().version, version);
  EXPECT_TRUE(service_->cloneState().Outgoing.Targets->contains("t1"));
}

TEST_F(SynchronizationPersistenceTest, ALostLeadershipStopsAtOnceAndLeavesMemoryUnchanged) {
  StartWithTarget();
  const size_t writes = Writes().size();
  const double failed = StorageCount("save", "failure", "writekey");
  // Another master now holds the leadership key, so the condition on the old value "me" no longer
  // matches and the agency refuses the write.
  cluster_->agency().Set(testing::kMasterLeaderPath, "other");
  auto st = service_->updateStateOutgoing(Background(), OnTarget([](auto& t) { t.ActiveBarrier = true; }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsPreconditionFailed(st.error())) << st.error().Message();
  // The refused write is in the journal too, so one more entry than before means one attempt.
  EXPECT_EQ(Writes().size(), writes + 1);  // no retry
  EXPECT_EQ(preconditionsFailed_, 1);
  EXPECT_EQ(StorageCount("save", "failure", "writekey"), failed + 1);
  // The lines are joined because the test cares that the message was logged, not where it stands.
  std::string logged;
  for (const auto& l : lines_->Lines()) logged += l;
  EXPECT_NE(logged.find("Failed to save synchronization state after "), std::string::npos) << logged;
  EXPECT_FALSE(service_->cloneState().Outgoing.Targets->at("t1").ActiveBarrier);
  // The key exists with the value false because the set-up stored the target whole; the refused
  // write did not change it.
  EXPECT_EQ(Stored()["outgoing"]["targets"]["t1"]["active_barrier"], false);
}

TEST_F(SynchronizationPersistenceTest, AFailedWriteLeavesMemoryAsItWasAndTheNextUpdateDiffsAgainstIt) {
  StartWithTarget();
  cluster_->agent(0).InjectFault(fakecluster::Fault::Respond(500, "{}").OnPath("/_api/agency/write"));
  // The one-second context ends the retries early, as the agent goes on answering 500 until the
  // fault is cleared.
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  auto st = service_->updateStateOutgoing(ctx, OnTarget([](auto& t) { t.ActiveBarrier = true; }));
  ASSERT_FALSE(st);
  // The message names the retry loop's own limit of two minutes, although it was the shorter
  // context that ended it.
  EXPECT_TRUE(st.error().Message().starts_with("RetryWithContext timeout `2m0s`")) << st.error().Message();
  EXPECT_FALSE(service_->cloneState().Outgoing.Targets->at("t1").ActiveBarrier);
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());

  const size_t writes = Writes().size();
  // This update touches just the status. It must not bring along the barrier of the failed one,
  // whose clone was dropped.
  ASSERT_TRUE(service_->updateStateOutgoing(Background(), OnTarget([](auto& t) { t.Status = "cancelling"; })));
  // A faulted write the timeout abandoned in flight may still reach the
  // journal after this point; only the writes it did not make count.
  const std::vector<std::string> faulted{"outgoing/targets/t1/active_barrier=true"};
  std::vector<std::vector<std::string>> later;
  const auto all = Writes();
  // Starts at the count taken after the faults were cleared, so earlier attempts are left out.
  for (size_t i = writes; i < all.size(); ++i) {
    if (auto ops = Operations(all[i]); ops != faulted) later.push_back(std::move(ops));
  }
  EXPECT_EQ(later, (std::vector<std::vector<std::string>>{{"outgoing/targets/t1/state=\"cancelling\""}}));
}

// Runs an update on its own thread whose first run waits, after it has
// taken its clone, until the test lets it go on.
class HeldUpdate {
 public:
  // The constructor returns once the first run holds its clone, so whatever the test commits
  // between here and Finish makes that clone stale.
  HeldUpdate(synchronizationPersistence& service, std::function<void(SynchronizationState&)> change) {
    thread_ = std::jthread([this, &service, change = std::move(change)] {
      result_ = service.updateStateOutgoing(Background(), [&](SynchronizationState& s) -> Result<ShardChanges> {
        // Only the first run waits. The second holds persistenceMutex_ and must go straight
        // through, and a promise gives out its future just once in any case.
        if (++runs_ == 1) {
          cloned_.set_value();
          go_.get_future().wait();
        }
        // Noted from the clone itself, so the list tells which version each run was given.
        seenVersions_.push_back(s.version);
        change(s);
        return ShardChanges{};
      });
    });
    // Reports a failure after the limit instead of blocking the test for ever if the update
    // function is not reached.
    EXPECT_EQ(cloned_.get_future().wait_for(kBound), std::future_status::ready);
  }
  // Lets the update go on and waits for it to end.
  Status Finish() {
    // The signal has to precede the join, or both threads would wait for each other. Call it once
    // for each object: a promise can be set a single time, and the thread cannot end without it.
    go_.set_value();
    thread_.join();
    return result_;
  }
  // The counter and the versions are plain members written by the thread, so read them after
  // Finish, whose join orders those writes before the read.
  int runs() const { return runs_; }
  const std::vector<int64_t>& seenVersions() const { return seenVersions_; }

 private:
  std::promise<void> cloned_, go_;
  int runs_ = 0;
  std::vector<int64_t> seenVersions_;
  Status result_;
  // Declared last, so it is started after the members it uses exist and joined before they are
  // destroyed.
  std::jthread thread_;
};

TEST_F(SynchronizationPersistenceTest, AnUpdateOvertakenByAWriteRunsAgainOnTheNewVersion) {
  StartWithTarget();
  const int64_t start = service_->cloneState().version;
  // From here the first update holds a clone of version `start` that does not yet have its
  // barrier.
  HeldUpdate first(*service_,
                   [](SynchronizationState& s) { s.UpdateTarget("t1", [](auto& t) { t.ActiveBarrier = true; }); });
  // Overtakes the held update and installs `start` + 1.
  ASSERT_TRUE(service_->updateStateOutgoing(Background(), OnTarget([](auto& t) { t.Status = "cancelling"; })));
  ASSERT_TRUE(first.Finish());
  EXPECT_EQ(first.runs(), 2);
  // The first run saw the stale clone, the second the record with the overtaking change in it.
  EXPECT_EQ(first.seenVersions(), (std::vector<int64_t>{start, start + 1}));
  const auto live = service_->cloneState();
  // One step for each of the two updates; the discarded first run adds none.
  EXPECT_EQ(live.version, start + 2);
  EXPECT_EQ(live.Outgoing.Targets->at("t1").Status, syncapi::SyncStatusCancelling);
  EXPECT_TRUE(live.Outgoing.Targets->at("t1").ActiveBarrier);
  // The second run is diffed against a record that already says "cancelling", so the barrier is
  // the one difference left to write.
  EXPECT_EQ(Operations(Writes().back()), std::vector<std::string>{"outgoing/targets/t1/active_barrier=true"});
  EXPECT_EQ(Stored()["outgoing"]["targets"]["t1"]["state"], "cancelling");
}

TEST_F(SynchronizationPersistenceTest, AnInMemoryOnlyChangeIsNotLostToAnOlderClone) {
  StartWithTarget();
  HeldUpdate first(*service_,
                   [](SynchronizationState& s) { s.UpdateTarget("t1", [](auto& t) { t.ActiveBarrier = true; }); });
  // A status report: memory only.
  const size_t writes = Writes().size();
  // Sets a volatile field, which is not stored. Only the raised version tells the held update that
  // its clone is out of date.
  ASSERT_TRUE(service_->updateStateOutgoing(
      Background(),
      OnTarget([](auto& t) { t.UpdateShardState("db", "c", 0, [](auto& s, auto&) { s.Volatile.InSync = true; }); },
               {{"db:c:0"}})));
  EXPECT_EQ(Writes().size(), writes);
  ASSERT_TRUE(first.Finish());
  // Two runs show that the version check noticed an install that made no write.
  EXPECT_EQ(first.runs(), 2);
  const auto live = service_->cloneState();
  const auto& target = live.Outgoing.Targets->at("t1");
  EXPECT_TRUE(target.ActiveBarrier);
  // Had the held update installed its first clone, this report would be lost without a trace in
  // the agency.
  EXPECT_TRUE(target.Shards.Find("db:c:0")->Volatile.InSync);
}

TEST_F(SynchronizationPersistenceTest, LoadingNoRecordStampsTheStructureVersion) {
  const double empty = StorageCount("load", "success", "empty");
  auto loaded = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->version, 0);
  EXPECT_EQ(loaded->StructureVersion, "0.2");
  // With nothing stored the map of targets is unset, not empty, and code that reads it has to test
  // for that.
  EXPECT_TRUE(loaded->Outgoing.Targets == std::nullopt);
  EXPECT_EQ(StorageCount("load", "success", "empty"), empty + 1);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Operations(Writes()[0]), std::vector<std::string>{"structureVersion=\"0.2\""});
  // The stamp is the whole record: loading adds no empty incoming or outgoing part.
  EXPECT_EQ(Stored(), nlohmann::json::parse(R"({"structureVersion":"0.2"})"));

  // A stamped record is read as it is, and nothing is written.
  const double nonEmpty = StorageCount("load", "success", "non-empty");
  auto again = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(StorageCount("load", "success", "non-empty"), nonEmpty + 1);
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(SynchronizationPersistenceTest, ShardsOfAnyNamesAreStoredUnderKeysOfTheirOwnAndLoadBack) {
  StartWithTarget();
  // Joined as they stand, the last two pairs would both give "a:b:c:0", and the slash of the first
  // would make a nested path in the agency.
  const std::vector<std::pair<std::string, std::string>> names = {{"a/b", "col"}, {"a:b", "c"}, {"a", "b:c"}};
  ASSERT_TRUE(service_->updateStateOutgoing(Background(), [&](SynchronizationState& s) -> Result<ShardChanges> {
    ShardChanges changes;
    s.UpdateTarget("t1", [&](auto& t) {
      for (const auto& [db, col] : names) {
        const ShardKey key = NewShardKey(db, col, 0);
        t.AddShardState(key, {.Database = db, .Collection = col, .ShardIndex = 0, .Channels = {"c", "d"}});
        // The target is already stored, so each added shard has to be reported for the diff to
        // write it.
        changes.push_back({.Index = key});
      }
    });
    return changes;
  }));
  const nlohmann::json stored = Stored()["outgoing"]["targets"]["t1"]["shards"];
  std::set<std::string> keys;
  for (const auto& [key, shard] : stored.items()) keys.insert(key);
  // A slash becomes %2F and a colon inside a name %3A, so the colons left are separators:
  // "a:b%3Ac:0" is database "a" with collection "b:c". The two "db" keys come from the set-up.
  EXPECT_EQ(keys, (std::set<std::string>{"a%2Fb:col:0", "a%3Ab:c:0", "a:b%3Ac:0", "db:c:0", "db:c:1"}))
      << stored.dump();

  auto loaded = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto& shards = loaded->Outgoing.Targets->at("t1").Shards;
  EXPECT_EQ(shards.Entries().size(), 5u);
  // Comparing the names as well as the keys shows that escaping affects the key alone and the
  // entry keeps its plain names.
  for (const auto& [db, col] : names) {
    const auto* shard = shards.Find(NewShardKey(db, col, 0));
    ASSERT_NE(shard, nullptr) << db << " " << col;
    EXPECT_EQ(shard->Database, db);
    EXPECT_EQ(shard->Collection, col);
  }
}

TEST_F(SynchronizationPersistenceTest, AShardStoredUnderThePlainNamesMovesToItsOwnKeyOnLoading) {
  // Each field is spelled out, even the false reset, because the moved entry is encoded anew and
  // then compared with this text.
  const nlohmann::json shard = {{"database", "a:b"},
                                {"collection", "c"},
                                {"shardIndex", 2},
                                {"state", "running"},
                                {"channels", {{"control", "x"}, {"data", "y"}}},
                                {"reset", false}};
  // The same old key is stored on both sides, which checks that their moves share one transaction.
  cluster_->agency().Set(
      kStatePath,
      nlohmann::json{
          {"structureVersion", "0.2"},
          {"incoming", {{"shards", {{"a:b:c:2", shard}}}}},
          {"outgoing",
           {{"targets", {{"t1", {{"id", "t1"}, {"state", "running"}, {"shards", {{"a:b:c:2", shard}}}}}}}}}});
  auto loaded = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_NE(loaded->Incoming.Shards.Find("a%3Ab:c:2"), nullptr);
  ASSERT_NE(loaded->Outgoing.Targets->at("t1").Shards.Find("a%3Ab:c:2"), nullptr);
  ASSERT_EQ(Writes().size(), 1u);
  // The new key is listed before the deleted one because "%" sorts before ":". This is the order
  // of the JSON keys, not the order in which the service adds its changes.
  EXPECT_EQ(Operations(Writes()[0]), (std::vector<std::string>{
                                         "incoming/shards/a%3Ab:c:2=" + shard.dump(),
                                         "incoming/shards/a:b:c:2 deleted",
                                         "outgoing/targets/t1/shards/a%3Ab:c:2=" + shard.dump(),
                                         "outgoing/targets/t1/shards/a:b:c:2 deleted",
                                     }));
  const nlohmann::json stored = Stored();
  EXPECT_EQ(stored["incoming"]["shards"], (nlohmann::json{{"a%3Ab:c:2", shard}}));
  EXPECT_EQ(stored["outgoing"]["targets"]["t1"]["shards"], (nlohmann::json{{"a%3Ab:c:2", shard}}));
}

TEST_F(SynchronizationPersistenceTest, OldKeysThatCollideOrNestMoveWithoutLosingAShard) {
  // The channel names contain the collection, so an entry that ended up under another shard's key
  // would differ from the expected one.
  const auto shard = [](const std::string& col, const std::string& state) {
    return nlohmann::json{{"database", "db"},
                          {"collection", col},
                          {"shardIndex", 0},
                          {"state", state},
                          {"channels", {{"control", "c-" + col}, {"data", "d-" + col}}},
                          {"reset", false}};
  };
  // Stored by the earlier form, whose keys held the names as they stand:
  // "a%1"'s own key is the key "a%251" was stored under; "a/b" made a
  // nested path; "x%y" is stored under both its old key and its own.
  const nlohmann::json shards = {
      {"db:a%1:0", shard("a%1", "running")},        {"db:a%251:0", shard("a%251", "running")},
      {"db:a", {{"b:0", shard("a/b", "running")}}}, {"db:x%y:0", shard("x%y", "initializing")},
      {"db:x%25y:0", shard("x%y", "running")},
  };
  cluster_->agency().Set(kStatePath, nlohmann::json{{"structureVersion", "0.2"},
                                                    {"incoming", {{"shards", shards}}},
                                                    {"outgoing", {{"targets", nlohmann::json::object()}}}});
  // Each "%" in a name becomes "%25": "a%1" goes to "a%251", and "a%251" goes to "a%25251". The
  // first therefore lands on the key that the second has just left, and neither may be lost.
  const nlohmann::json expected = {
      {"db:a%251:0", shard("a%1", "running")},
      {"db:a%25251:0", shard("a%251", "running")},
      {"db:a%2Fb:0", shard("a/b", "running")},
      {"db:x%25y:0", shard("x%y", "running")},
  };

  auto loaded = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::set<std::string> keys;
  // Each entry has to sit under the key computed from its own names, whatever key it was read
  // from.
  for (const auto& [key, entry] : loaded->Incoming.Shards.Entries()) {
    keys.insert(key);
    EXPECT_EQ(entry.CreateShardKey(), key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"db:a%251:0", "db:a%25251:0", "db:a%2Fb:0", "db:x%25y:0"}));
  // Two entries claimed this key. The "running" one was stored under it already and wins over the
  // "initializing" one from the old key.
  EXPECT_EQ(loaded->Incoming.Shards.Find("db:x%25y:0")->Status, syncapi::SyncStatusRunning);
  EXPECT_EQ(Stored()["incoming"]["shards"], expected) << Stored().dump();
  std::string logged;
  for (const auto& l : lines_->Lines()) logged += l;
  EXPECT_NE(logged.find("kept the entry under its own key"), std::string::npos) << logged;

  // Everything is where the next leader looks: it moves nothing.
  const size_t writes = Writes().size();
  auto again = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(again) << again.error().Message();
  // Five shards were stored and four remain, as the two for "x%y" became one.
  EXPECT_EQ(again->Incoming.Shards.Entries().size(), 4u);
  EXPECT_EQ(Writes().size(), writes);
}

TEST_F(SynchronizationPersistenceTest, ARecordOfLayout01IsConvertedInOneTransaction) {
  const nlohmann::json shard0 = nlohmann::json::parse(
      R"({"database":"db","collection":"c","shardIndex":0,"channels":{"control":"a","data":"b"},"state":"running","reset":false})");
  // Same database, collection and index as shard0 with another state, so both fall on "db:c:0"
  // when the list becomes a map.
  nlohmann::json shard0Again = shard0;
  shard0Again["state"] = "initial-sync";
  const nlohmann::json shard1 = nlohmann::json::parse(
      R"({"database":"db","collection":"c","shardIndex":1,"channels":{"control":"x","data":"y"},"reset":true})");
  cluster_->agency().Set(kStatePath,
                         nlohmann::json{{"structureVersion", "0.1"},
                                        {"cluster-id", "C1"},
                                        {"incoming", {{"state", "running"}, {"shards", {shard0, shard1, shard0Again}}}},
                                        {"outgoing",
                                         {{"targets",
                                           {{{"id", "t1"},
                                             {"target", {"https://t:1"}},
                                             {"channels", {{"inventory", "inv"}}},
                                             {"client-token-expires-at", "2024-01-01T00:00:00+01:00"},
                                             {"state", "running"},
                                             {"shards", {shard1}},
                                             {"active_barrier", true}}}}}}});
  auto loaded = service_->loadSynchronizationState(Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // One write in all: the conversion puts the new version in its own transaction, so the load
  // finds "0.2" and adds no stamp.
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Operations(Writes()[0]).size(), 3u);
  EXPECT_TRUE(Operations(Writes()[0])[0].starts_with("incoming/shards={"));
  EXPECT_TRUE(Operations(Writes()[0])[1].starts_with("outgoing/targets={"));
  EXPECT_EQ(Operations(Writes()[0])[2], "structureVersion=\"0.2\"");

  EXPECT_EQ(loaded->StructureVersion, "0.2");
  EXPECT_EQ(loaded->ClusterID, "C1");
  const auto& in = loaded->Incoming.Shards.Entries();
  // Three list entries give two keys, because shard0 comes up twice.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.at("db:c:0").Status, syncapi::SyncStatusInitialSync);  // the later entry wins
  EXPECT_TRUE(in.at("db:c:1").Reset);
  const auto& target = loaded->Outgoing.Targets->at("t1");
  EXPECT_EQ(target.Target, syncapi::Endpoint({"https://t:1"}));
  // The expiry keeps the +01:00 offset it was stored with and is not turned into UTC.
  EXPECT_EQ(target.ClientTokenExpiresAt.Offset(), 1h);
  EXPECT_TRUE(target.ActiveBarrier);
  EXPECT_EQ(target.Shards.Entries().size(), 1u);
  EXPECT_EQ(target.Shards.Find("db:c:1")->Channels.Data, "y");
  // The conversion replaces the shards below the incoming part and not the part itself, so its
  // state survives.
  EXPECT_EQ(Stored()["incoming"]["state"], "running");
}

TEST_F(SynchronizationPersistenceTest, AConversionThatCannotBeWrittenLeavesTheOldRecordWhole) {
  // Both parts are present, even with an empty shard list in the target, so a complete conversion
  // has three operations: shards, targets and version.
  const nlohmann::json old = nlohmann::json::parse(
      R"({"structureVersion":"0.1","incoming":{"shards":[{"database":"db","collection":"c","shardIndex":0}]},)"
      R"("outgoing":{"targets":[{"id":"t1","shards":[]}]}})");
  cluster_->agency().Set(kStatePath, old);
  cluster_->agent(0).InjectFault(fakecluster::Fault::Respond(500, "{}").OnPath("/_api/agency/write"));
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  auto loaded = service_->loadSynchronizationState(ctx);
  ASSERT_FALSE(loaded);
  // The failed load must leave lists and version as they were, so that a later load can start the
  // conversion afresh.
  EXPECT_EQ(Stored(), old);
  for (const auto& write : Writes()) EXPECT_EQ(Operations(write).size(), 3u);  // never a part alone
}

TEST_F(SynchronizationPersistenceTest, ARecordOfAnUnknownLayoutFailsTheLoadAndIsNeverOverwritten) {
  for (const char* version : {"0.3", "1.0"}) {
    // Its targets are already a map, so it could be mistaken for "0.2" by its shape; the version
    // alone has to stop the load.
    const nlohmann::json newer = {{"structureVersion", version}, {"outgoing", {{"targets", {{"t1", {{"id", "t1"}}}}}}}};
    cluster_->agency().Set(kStatePath, newer);
    auto loaded = service_->loadSynchronizationState(Background());
    ASSERT_FALSE(loaded) << version;
    EXPECT_EQ(loaded.error().Message(),
              fmt::format("synchronization state has structureVersion \"{}\", which this program does not know "
                          "(only \"0.1\" and \"0.2\"); it is left as it is",
                          version));
    // The mark has to survive on the error that the load returns, since that is what tells a
    // retrying caller to give up.
    EXPECT_TRUE(retry::GetCausePermanentError(loaded.error())) << "no retry can mend it";
    EXPECT_EQ(Writes().size(), 0u) << version;
    // Compared whole, which also rules out that the version stamp was put over the newer one.
    EXPECT_EQ(Stored(), newer) << version;
  }
}

TEST_F(SynchronizationPersistenceTest, ChangeIncomingStatusIsACompareAndSet) {
  ASSERT_TRUE(service_->updateStateIncoming(Background(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = "cancelling";
    return ShardChanges{};
  }));
  const size_t writes = Writes().size();
  // The live status is "cancelling", so expecting "initializing" has to be refused inside the
  // update function, before any diff or write.
  auto st = service_->changeIncomingStatus(Background(), "initializing", "initial-sync", "test");
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(st.error()));
  // The message reads from the outside in: the attempted change, then the two statuses compared,
  // then the precondition error, by which callers recognise the case.
  EXPECT_EQ(st.error().Message(),
            "changing status from \"initializing\" to \"initial-sync\" failed: expected status \"initializing\" but "
            "got \"cancelling\": precondition failed");
  EXPECT_EQ(Writes().size(), writes);

  // Here the expected status matches, and the single key written shows that the rest of the
  // incoming part is not sent again.
  ASSERT_TRUE(service_->changeIncomingStatus(Background(), "cancelling", "inactive", "done"));
  EXPECT_EQ(service_->cloneState().Incoming.Status, syncapi::SyncStatusInactive);
  EXPECT_EQ(Operations(Writes().back()), std::vector<std::string>{"incoming/state=\"inactive\""});
  std::string logged;
  for (const auto& l : lines_->Lines()) logged += l;
  EXPECT_NE(logged.find("incoming synchronization status has changed"), std::string::npos) << logged;
}

}  // namespace
}  // namespace corvanesync::syncmaster
