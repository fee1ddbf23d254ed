// The synchronization state's records: their stored form and operations.
#include "master/synchronization_state.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// The text must parse, since the result is unwrapped without a check. The zone written in it is
// kept, which the stored-form test relies on.
json::Time At(const char* text) { return json::Time::Parse(text).value(); }

// Each shard built here uses the channels "ctl" and "dat", so the topic tests can ask for those
// names. Reset and Volatile keep their defaults.
ShardSynchronizationState Shard(std::string db, std::string col, int64_t index, syncapi::SyncStatus status) {
  return {.Database = std::move(db),
          .Collection = std::move(col),
          .ShardIndex = index,
          .Channels = {.Control = "ctl", .Data = "dat"},
          .Status = std::move(status)};
}

// Fills stored fields and memory-only ones alike, so that comparing the JSON shows which are left
// out. The version, the incoming expiresAt, handedToken and each shard's Volatile have no place in
// the expected text.
SynchronizationState FullState() {
  SynchronizationState s;
  s.version = 7;
  s.StructureVersion = "0.2";
  s.ClusterID = "C1";
  auto& in = s.Incoming;
  in.Source = {"https://src:8629"};
  // The inner braces fill the client certificate, key and token, and "ca" fills the CA
  // certificate. The stored form shows all four side by side in one object.
  in.Authentication = {{.ClientCertificate = "cert", .ClientKey = "key", .ClientToken = "tok"}, "ca"};
  // Force is optional, and a value of false is still a value: it is written as "force":false,
  // while the empty state further down has no such key.
  in.Force = false;
  in.Status = syncapi::SyncStatusRunning;
  // Durations are stored as nanoseconds, so 2s appears as 2000000000.
  in.Cancellation = {.OutgoingSynchronizationTimeout = 2s, .TargetServerMode = "readonly"};
  in.SourceChannelPrefix = "src-";
  in.RemoteMessageQueueConfig.Endpoints = {"https://mq:1"};
  in.RemoteMessageQueueConfig.Authentication.ClientToken = "mqtok";
  auto shard = Shard("db", "c", 0, syncapi::SyncStatusRunning);
  shard.Volatile = {.StatusMessage = "never stored", .Delay = 3s, .InSync = true};
  in.AddShardState(shard.CreateShardKey(), shard);
  // This expiry belongs to the incoming side itself and stays in memory. The one in
  // RemoteMessageQueueConfig is a different field, left at zero here, and is written as
  // 0001-01-01T00:00:00Z.
  in.expiresAt.ClientTokenExpiresAt = At("2030-01-01T00:00:00Z");
  in.handedToken = "never-stored-token";

  syncapi::OutgoingSynchronizationRequest request;
  request.ID = "t1";
  request.Target = {"https://tgt:8629"};
  request.Channels.Inventory = "inv";
  request.MessageQueueConfig.Endpoints = {"https://me:8629"};
  s.AddTarget(request);
  // The request carries neither a status nor a token expiry, so both are set on the target after
  // it has been added.
  s.UpdateTarget("t1", [](OutgoingSynchronizationState& t) {
    // The half second and the +02:00 offset are there to show that a time is written back as it
    // was read, not converted to UTC or rounded.
    t.ClientTokenExpiresAt = At("2024-05-06T07:08:09.5+02:00");
    t.Status = syncapi::SyncStatusInitialSync;
  });
  return s;
}

TEST(SynchronizationState, StoredFormLeavesOutEmptyAndVolatileFieldsAndKeepsTimesAsRead) {
  // The comparison is byte for byte, so the order of the fields counts as well as their values.
  // The target never got a shard map and therefore shows "shards":null, while the incoming side
  // shows an object keyed by "db:c:0".
  const std::string golden =
      R"({"structureVersion":"0.2","cluster-id":"C1","incoming":{"source":["https://src:8629"],)"
      R"("authentication":{"clientCertificate":"cert","clientKey":"key","clientToken":"tok","caCertificate":"ca"},)"
      R"("force":false,"state":"running","cancellation":{"outgoing_sync_timeout":2000000000,)"
      R"("target_server_mode":"readonly","aborted":false,"force":false},"source-channel-prefix":"src-",)"
      R"("remote-mq-config":{"endpoints":["https://mq:1"],"authentication":{"clientCertificate":"","clientKey":"",)"
      R"("clientToken":"mqtok","caCertificate":""},"client-token-expires-at":"0001-01-01T00:00:00Z"},)"
      R"("shards":{"db:c:0":{"database":"db","collection":"c","shardIndex":0,)"
      R"("channels":{"control":"ctl","data":"dat"},"state":"running","reset":false}}},)"
      R"("outgoing":{"targets":{"t1":{"id":"t1","target":["https://tgt:8629"],"channels":{"inventory":"inv"},)"
      R"("mq-config":{"endpoints":["https://me:8629"],"authentication":{"clientCertificate":"","clientKey":"",)"
      R"("clientToken":"","caCertificate":""}},"client-token-expires-at":"2024-05-06T07:08:09.5+02:00",)"
      R"("state":"initial-sync","shards":null,"active_barrier":false}}}})";
  const auto state = FullState();
  EXPECT_EQ(json::Marshal(state).value(), golden);

  SynchronizationState read;
  // Reading the text and writing it again must give the same bytes. The checks after that look at
  // the memory-only fields, which have to come back as defaults because the text cannot carry
  // them.
  ASSERT_TRUE(json::Unmarshal(golden, read));
  EXPECT_EQ(json::Marshal(read).value(), golden);  // the zone and the null map survive
  // FullState set 7, but the version is not in the text, so a freshly read state starts at 0.
  EXPECT_EQ(read.version, 0);
  EXPECT_EQ(read.Incoming.Shards.Find("db:c:0")->Volatile.StatusMessage, "");
  EXPECT_TRUE(read.Incoming.expiresAt.ClientTokenExpiresAt.IsZero());
  EXPECT_EQ(read.Incoming.handedToken, "");

  // Shows which untouched fields vanish and which stay. The unset Force, cancellation timeout,
  // server mode and channel prefix are left out, whereas an empty status is written as "" and
  // endpoints or maps that were never set are written as null.
  SynchronizationState empty;
  EXPECT_EQ(json::Marshal(empty).value(),
            R"({"structureVersion":"","cluster-id":"","incoming":{"source":null,"authentication":{)"
            R"("clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""},"state":"",)"
            R"("cancellation":{"aborted":false,"force":false},"remote-mq-config":{"endpoints":null,)"
            R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""},)"
            R"("client-token-expires-at":"0001-01-01T00:00:00Z"},"shards":null},"outgoing":{"targets":null}})");
}

TEST(SynchronizationState, ACloneSharesNothingWithTheOriginal) {
  auto original = FullState();
  auto clone = original.Clone();
  // The version survives although the JSON lacks it, so Clone cannot be replaced by writing the
  // state out and reading it back.
  EXPECT_EQ(clone.version, 7);
  // The clone is changed in a map, inside a target and in a plain list. If one of these were
  // shared, the matching check on the original below would fail.
  clone.Incoming.AddShardState("db:c:1", Shard("db", "c", 1, syncapi::SyncStatusRunning));
  clone.UpdateTarget("t1", [](OutgoingSynchronizationState& t) { t.Target = {"https://other:1"}; });
  clone.Incoming.Source = {"https://other:2"};
  EXPECT_EQ(original.Incoming.Shards.Entries().size(), 1u);
  EXPECT_EQ(original.Outgoing.Targets->at("t1").Target, syncapi::Endpoint({"https://tgt:8629"}));
  EXPECT_EQ(original.Incoming.Source, syncapi::Endpoint({"https://src:8629"}));
}

TEST(SynchronizationState, ShardKeysAndTheShardMap) {
  ShardsSynchronizationState shards;
  EXPECT_EQ(NewShardKey("db1", "orders", 3), "db1:orders:3");
  // Removing from an absent map still returns the key that was looked for, with false. Neither
  // this call nor the failed update may create the map, as IsAbsent confirms.
  EXPECT_EQ(shards.Remove("db", "c", 0), std::make_pair(ShardKey("db:c:0"), false));
  EXPECT_FALSE(shards.UpdateShardState("db", "c", 0, {}));
  EXPECT_TRUE(shards.IsAbsent());
  shards.Add("db:c:0", Shard("db", "c", 0, syncapi::SyncStatusRunning));
  // An empty callback is allowed: the call then only reports whether the shard exists and must not
  // invoke it.
  EXPECT_TRUE(shards.UpdateShardState("db", "c", 0, {}));
  ShardKey seen;
  // The callback works on the entry in the map, not on a copy, since the Reset set here is found
  // again through Find.
  EXPECT_TRUE(shards.UpdateShardState("db", "c", 0, [&](ShardSynchronizationState& s, const ShardKey& k) {
    s.Reset = true;
    seen = k;
  }));
  EXPECT_EQ(seen, "db:c:0");
  EXPECT_TRUE(shards.Find("db:c:0")->Reset);
  EXPECT_TRUE(shards.IsTopicInUse("ctl"));
  EXPECT_FALSE(shards.IsTopicInUse("other"));
  EXPECT_EQ(shards.Remove("db", "c", 0), std::make_pair(ShardKey("db:c:0"), true));
  // Removing the last shard leaves a map with no entries, which is a different state from having
  // no map. IsEmpty and IsAbsent keep the two apart.
  EXPECT_TRUE(shards.IsEmpty());
  EXPECT_FALSE(shards.IsAbsent());

  auto a = Shard("db", "c", 0, syncapi::SyncStatusRunning);
  auto b = a;
  // Volatile values are not stored, so a difference in them alone must not count as a persistent
  // change.
  b.Volatile.InSync = true;
  b.Volatile.Delay = 5s;
  EXPECT_FALSE(a.IsPersistentChanged(b));
  // Each function changes a single stored field, and the loop starts from a fresh copy of `a`
  // every time. A field that IsPersistentChanged overlooked would therefore fail by itself instead
  // of hiding behind another change.
  for (auto change : std::vector<std::function<void(ShardSynchronizationState&)>>{
           [](auto& s) { s.Status = syncapi::SyncStatusFailed; }, [](auto& s) { s.Reset = true; },
           [](auto& s) { s.Channels.Control = "x"; }, [](auto& s) { s.Channels.Data = "x"; },
           [](auto& s) { s.ShardIndex = 1; }, [](auto& s) { s.Collection = "x"; }, [](auto& s) { s.Database = "x"; }}) {
    auto c = a;
    change(c);
    EXPECT_TRUE(a.IsPersistentChanged(c));
  }
}

// The characters "/", ":" and "%" in a name are percent-escaped, while spaces, dots and non-ASCII
// letters pass unchanged. Without this, "a:b" with "c" and "a" with "b:c" would both give a:b:c:3.
// The percent sign needs escaping too: otherwise a database named "a%3Ab" would get the same key
// as "a:b".
TEST(SynchronizationState, EachPairOfNamesHasAShardKeyOfItsOwnWithoutASlash) {
  const struct {
    std::string database, collection, key;
  } cases[] = {
      {"db1", "orders", "db1:orders:3"},  // ordinary names keep their keys
      {"_system", "_jobsbackup", "_system:_jobsbackup:3"},
      {"Ünïcode db", "col-1_2.x", "Ünïcode db:col-1_2.x:3"},
      {"a/b", "col", "a%2Fb:col:3"},
      {"a:b", "c", "a%3Ab:c:3"},
      {"a", "b:c", "a:b%3Ac:3"},
      {"100%", "c", "100%25:c:3"},
      {"a%3Ab", "c", "a%253Ab:c:3"},
      {"/:%", "::", "%2F%3A%25:%3A%3A:3"},
  };
  // The set drops duplicates, so its size matches the number of cases only if no two pairs of
  // names share a key.
  std::set<ShardKey> keys;
  for (const auto& c : cases) {
    const ShardKey key = NewShardKey(c.database, c.collection, 3);
    EXPECT_EQ(key, c.key) << c.database << " " << c.collection;
    EXPECT_EQ(key.find('/'), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(cases));

  // Entries stored under the plain names' key move to their own.
  ShardsSynchronizationState shards(ShardsSynchronizationState::Map{
      {"a:b:c:3", Shard("a:b", "c", 3, syncapi::SyncStatusRunning)},
      {"db:c:0", Shard("db", "c", 0, syncapi::SyncStatusRunning)},
      {"bogus", ShardSynchronizationState{}},
  });
  // The own key is worked out from the record's names: database "a:b", collection "c" and index 3
  // give a%3Ab:c:3, so that entry moves. "db:c:0" already has its own key, and the "bogus" entry
  // with its default record stays where it is and is not reported.
  EXPECT_EQ(shards.MoveToOwnKeys(),
            (ShardsSynchronizationState::KeyMoves{.moved = {{"a:b:c:3", "a%3Ab:c:3"}}, .superseded = {}}));
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_NE(shards.Find("a%3Ab:c:3"), nullptr);
  EXPECT_EQ(shards.Find("a%3Ab:c:3")->Database, "a:b");
  EXPECT_EQ(shards.Find("a:b:c:3"), nullptr);
  EXPECT_NE(shards.Find("db:c:0"), nullptr);
  EXPECT_NE(shards.Find("bogus"), nullptr);
  // A second run finds nothing left to move, so the call can be repeated.
  EXPECT_EQ(shards.MoveToOwnKeys(), ShardsSynchronizationState::KeyMoves{});
}

TEST(SynchronizationState, TargetsAreAddedOnceAndTopicsAndBarriersFound) {
  SynchronizationState s;
  // With no target map at all, removing and updating both report false. The empty callback is
  // harmless because there is nothing to call it on.
  EXPECT_FALSE(s.RemoveTarget("t1"));
  EXPECT_FALSE(s.UpdateTarget("t1", {}));
  syncapi::OutgoingSynchronizationRequest request;
  request.ID = "t1";
  request.Target = {"https://a:1"};
  request.Channels.Inventory = "inv";
  auto added = s.AddTarget(request);
  EXPECT_EQ(added.Status, syncapi::SyncStatusInitializing);
  EXPECT_TRUE(added.ClientTokenExpiresAt.IsZero());
  EXPECT_TRUE(added.Shards.IsAbsent());
  request.Target = {"https://b:1"};
  // The ID is already taken, so the existing target comes back unchanged with its first endpoint,
  // and the new request's endpoint is ignored.
  EXPECT_EQ(s.AddTarget(request).Target, syncapi::Endpoint({"https://a:1"}));
  EXPECT_TRUE(s.UpdateTarget("t1", {}));

  // A topic counts as used if it is a target's inventory channel, a channel of one of a target's
  // shards, or a channel of an incoming shard. The steps below add these sources one after the
  // other.
  EXPECT_TRUE(s.IsTopicInUse("inv"));
  EXPECT_FALSE(s.IsTopicInUse("ctl"));
  s.UpdateTarget("t1", [](auto& t) { t.AddShardState("db:c:0", Shard("db", "c", 0, "running")); });
  EXPECT_TRUE(s.IsTopicInUse("ctl"));
  s.Incoming.AddShardState("db:d:0", {.Channels = {.Control = "in-ctl", .Data = "in-dat"}});
  EXPECT_TRUE(s.IsTopicInUse("in-dat"));

  EXPECT_FALSE(s.HasActiveBarriers());
  s.UpdateTarget("t1", [](auto& t) { t.ActiveBarrier = true; });
  EXPECT_TRUE(s.HasActiveBarriers());
  // The barrier flag lives in the target, so removing the target also ends the active barrier.
  EXPECT_TRUE(s.RemoveTarget("t1"));
  EXPECT_FALSE(s.HasActiveBarriers());
}

TEST(SynchronizationState, IncomingResetClearsAllButTheTokenExpiry) {
  auto s = FullState();
  s.Incoming.TotalShardsCount = 4;
  s.Incoming.Reset();
  // A fresh state with status inactive is what Reset must produce. Comparing the JSON covers the
  // stored fields in one step.
  IncomingSynchronizationState expected;
  expected.Status = syncapi::SyncStatusInactive;
  expected.expiresAt = s.Incoming.expiresAt;
  EXPECT_EQ(json::Marshal(s.Incoming).value(), json::Marshal(expected).value());
  EXPECT_FALSE(s.Incoming.Force.has_value());
  // The JSON comparison cannot see this expiry, because it is not stored, so it needs a check of
  // its own.
  EXPECT_FALSE(s.Incoming.expiresAt.ClientTokenExpiresAt.IsZero());
}

TEST(SynchronizationState, RollUpOfShardStates) {
  // The roll-up only moves between running and initial-sync; other states stay as they are. One
  // shard that is initializing or in initial sync is enough for initial-sync, while a failed shard
  // does not hold the rest back. The two sides differ only without shards: outgoing becomes
  // running, incoming becomes initial-sync.
  const struct {
    const char* name;
    syncapi::SyncStatus before;
    std::vector<syncapi::SyncStatus> shards;  // none: no map
    syncapi::SyncStatus outgoing, incoming;
  } cases[] = {
      {"running without shards", "running", {}, "running", "initial-sync"},
      {"initial sync without shards", "initial-sync", {}, "running", "initial-sync"},
      {"a shard initializing", "running", {"running", "initializing"}, "initial-sync", "initial-sync"},
      {"a shard in initial sync", "running", {"initial-sync", "running"}, "initial-sync", "initial-sync"},
      {"all running", "initial-sync", {"running", "running"}, "running", "running"},
      {"failed shards do not hold it back", "initial-sync", {"failed"}, "running", "running"},
      {"initializing stays", "initializing", {"running"}, "initializing", "initializing"},
      {"cancelling stays", "cancelling", {"initial-sync"}, "cancelling", "cancelling"},
      {"inactive stays", "inactive", {}, "inactive", "inactive"},
  };
  for (const auto& c : cases) {
    OutgoingSynchronizationState target;
    IncomingSynchronizationState in;
    target.Status = in.Status = c.before;
    for (size_t i = 0; i < c.shards.size(); ++i) {
      // The loop index gives every shard a key of its own; with a fixed index the second shard
      // would land on the first one's key.
      auto shard = Shard("db", "c", static_cast<int64_t>(i), c.shards[i]);
      target.AddShardState(shard.CreateShardKey(), shard);
      in.AddShardState(shard.CreateShardKey(), shard);
    }
    target.UpdateStatusFromShardStates();
    in.UpdateStatusFromShardStates();
    EXPECT_EQ(target.Status, c.outgoing) << c.name;
    EXPECT_EQ(in.Status, c.incoming) << c.name;
  }
  // An empty map counts as none.
  IncomingSynchronizationState in;
  in.Status = syncapi::SyncStatusRunning;
  // Unlike the cases without shards in the table, this map is present but has no entries.
  in.Shards = ShardsSynchronizationState::Map{};
  in.UpdateStatusFromShardStates();
  EXPECT_EQ(in.Status, syncapi::SyncStatusInitialSync);
}

TEST(SynchronizationState, UpdateStatusTakesReportsOnlyInTheRightStates) {
  const auto t1 = At("2024-01-01T00:00:00Z");
  // Every report carries the same message and times, so a case differs only in its status and
  // delay unless it changes more itself.
  const auto report = [&](syncapi::SyncStatus status, Duration delay) {
    return syncapi::SynchronizationStatus{.Status = std::move(status),
                                          .StatusMessage = "msg",
                                          .Delay = delay,
                                          .LastMessage = t1,
                                          .LastDataChange = t1,
                                          .LastShardMasterChange = t1,
                                          .ShardMasterKnown = true,
                                          .InSync = true};
  };
  // A shard that already holds what report("running", delay) says, but the delay.
  const auto settled = [&](syncapi::SyncStatus status, Duration delay) {
    auto s = Shard("db", "c", 0, std::move(status));
    s.Volatile = {.StatusMessage = "msg",
                  .Delay = delay,
                  .LastMessage = t1,
                  .LastDataChange = t1,
                  .LastShardMasterChange = t1,
                  .ShardMasterKnown = true,
                  .InSync = true};
    return s;
  };
  // The expected pair says whether the status changed and whether the volatile part did. An
  // initializing shard ignores "running" and the message that comes with it, yet takes the delay,
  // hence false, true, an empty message and 4s. With all else equal, a new delay counts only
  // beyond 10 %: from 10s, 10500ms is 5 % off and dropped, 12s is 20 % off and taken. Once another
  // volatile field differs, the delay is taken however small its change.
  const struct {
    const char* name;
    ShardSynchronizationState shard;
    syncapi::SynchronizationStatus report;
    bool statusChanged, volatileChanged;
    syncapi::SyncStatus status;
    std::string message;
    Duration delay;
  } cases[] = {
      {"initializing ignores running", Shard("db", "c", 0, "initializing"), report("running", 4s), false, true,
       "initializing", "", 4s},
      {"initializing takes failed", Shard("db", "c", 0, "initializing"), report("failed", 4s), true, true, "failed",
       "msg", 4s},
      {"running takes initial-sync", settled("running", 10s), report("initial-sync", 10s), true, true, "initial-sync",
       "msg", 10s},
      {"within 10 % is dropped", settled("running", 10s), report("running", 10500ms), false, false, "running", "msg",
       10s},
      {"beyond 10 % is taken", settled("running", 10s), report("running", 12s), false, true, "running", "msg", 12s},
      {"zero after zero", settled("running", 0s), report("running", 0s), false, false, "running", "msg", 0s},
      {"zero after five", settled("running", 5s), report("running", 0s), false, true, "running", "msg", 0s},
      {"a new message takes any delay", settled("initial-sync", 10s),
       [&] {
         auto r = report("initial-sync", 10500ms);
         r.StatusMessage = "new";
         return r;
       }(),
       false, true, "initial-sync", "new", 10500ms},
      {"the same instant in another zone is new", settled("running", 10s),
       [&] {
         auto r = report("running", 10s);
         // The instant is the same and only the zone differs, so times are compared as they are
         // written, not as points in time.
         r.LastMessage = t1.In(2h);
         return r;
       }(),
       false, true, "running", "msg", 10s},
  };
  for (const auto& c : cases) {
    // The cases are const and UpdateStatus changes the shard, so it works on a copy.
    auto shard = c.shard;
    EXPECT_EQ(shard.UpdateStatus(c.report), std::make_pair(c.statusChanged, c.volatileChanged)) << c.name;
    EXPECT_EQ(shard.Status, c.status) << c.name;
    EXPECT_EQ(shard.Volatile.StatusMessage, c.message) << c.name;
    EXPECT_EQ(shard.Volatile.Delay, c.delay) << c.name;
  }
  auto shard = settled("running", 10s);
  shard.UpdateStatus(report("running", 10s));
  // Unlike the stored form, the client's view includes the volatile fields, names the status
  // "status" instead of "state", and has neither the channels nor the reset flag.
  const auto info = shard.ClientStatus();
  EXPECT_EQ(json::Marshal(info).value(),
            R"({"database":"db","collection":"c","shardIndex":0,"status":"running","status_message":"msg",)"
            R"("delay":10000000000,"last_message":"2024-01-01T00:00:00Z","last_data_change":"2024-01-01T00:00:00Z",)"
            R"("last_shard_master_change":"2024-01-01T00:00:00Z","shard_master_known":true,"in_sync":true})");
}

TEST(SynchronizationState, TokenRenewalIsDueTwoHoursBeforeExpiry) {
  ManualClock clock;
  // A zero expiry time counts as expired and as due for renewal. Expiry includes its own instant:
  // with 0s left the token has already expired.
  const struct {
    const char* name;
    std::optional<Duration> left;  // none: the zero time
    bool renewal, expired;
  } cases[] = {
      {"no expiry recorded", std::nullopt, true, true},
      {"3 hours left", 3h, false, false},
      {"just over 2 hours left", 2h + 1s, false, false},
      {"119 minutes left", 119min, true, false},
      {"expires now", 0s, true, true},
      {"expired", -1s, true, true},
  };
  for (const auto& c : cases) {
    ClientTokenExpiration e;
    if (c.left) e = NewClientTokenExpiration(*c.left, clock);
    EXPECT_EQ(e.ClientTokenRenewalNeeded(clock), c.renewal) << c.name;
    EXPECT_EQ(e.IsExpired(clock), c.expired) << c.name;

    OutgoingSynchronizationState target;
    // Assigns only the expiry part the record inherits; the target's other fields, including its
    // still empty token, stay as they are.
    static_cast<ClientTokenExpiration&>(target) = e;
    EXPECT_FALSE(target.ClientTokenRenewalNeeded(clock)) << c.name << ": no token, nothing to renew";
    target.MessageQueueConfig.Authentication.ClientToken = "tok";
    EXPECT_EQ(target.ClientTokenRenewalNeeded(clock), c.renewal) << c.name;

    RemoteMessageQueueConfig remote;
    static_cast<ClientTokenExpiration&>(remote) = e;
    EXPECT_FALSE(remote.ClientTokenRenewalNeeded(clock)) << c.name;
    remote.Authentication.ClientToken = "tok";
    EXPECT_EQ(remote.ClientTokenRenewalNeeded(clock), c.renewal) << c.name;
  }
  // Time moves the answer.
  auto e = NewClientTokenExpiration(3h, clock);
  // Of the 3 hours exactly 2 are left now, which is not yet due. One second more leaves 1:59:59
  // and makes the renewal due.
  clock.Advance(1h);
  EXPECT_FALSE(e.ClientTokenRenewalNeeded(clock));
  clock.Advance(1s);
  EXPECT_TRUE(e.ClientTokenRenewalNeeded(clock));
}

TEST(SynchronizationState, RemoteQueueConfigsAreEqualOnlyExactly) {
  RemoteMessageQueueConfig a;
  a.Endpoints = {"https://a:1", "https://b:1"};
  a.Authentication.ClientToken = "tok";
  a.ClientTokenExpiresAt = At("2024-01-01T00:00:00Z");
  // Each case alters one field of a copy. The zone and the order of endpoints count as differences
  // too, although they name the same instant and the same servers.
  const struct {
    const char* name;
    std::function<void(RemoteMessageQueueConfig&)> change;
  } cases[] = {
      {"another zone", [](auto& r) { r.ClientTokenExpiresAt = r.ClientTokenExpiresAt.In(1h); }},
      {"another order",
       [](auto& r) {
         r.Endpoints = {"https://b:1", "https://a:1"};
       }},
      {"another token", [](auto& r) { r.Authentication.ClientToken = "x"; }},
      {"another CA", [](auto& r) { r.Authentication.CACertificate = "x"; }},
      {"another certificate", [](auto& r) { r.Authentication.ClientCertificate = "x"; }},
      {"another key", [](auto& r) { r.Authentication.ClientKey = "x"; }},
  };
  EXPECT_TRUE(a.Equals(a));
  for (const auto& c : cases) {
    auto b = a;
    c.change(b);
    EXPECT_FALSE(a.Equals(b)) << c.name;
  }
}

// Records what the client cache is asked for.
class RecordingCache final : public syncapi::Cacher {
 public:
  // Always fails, so the test needs no real client and can also watch how the callers pass an
  // error on. The arguments are recorded before that, and each call overwrites those of the last.
  Result<std::shared_ptr<syncapi::API>> GetClient(const syncapi::EndpointsCreator& source,
                                                  const syncapi::Authentication& auth,
                                                  bool insecureSkipVerify) override {
    endpoints = source.GetEndpoints();
    fixed = source.UseFixedEndpoints();
    internal = source.IsInternal();
    // The parameter hides the field of the same name, so the field needs `this`.
    this->auth = auth;
    skipVerify = insecureSkipVerify;
    return Fail(syncapi::NewStatusError(412, "no endpoints configured"));
  }
  syncapi::Endpoint endpoints;
  // The starting values are the opposite of what the first check expects, so a call that never
  // reached the cache would be noticed.
  bool fixed = false, internal = true, skipVerify = true;
  syncapi::Authentication auth;
};

TEST(SynchronizationState, ClientsAreAskedOfTheCacheWithTheStoredTLSPartOnly) {
  auto s = FullState();
  RecordingCache cache;
  auto client = s.Incoming.CreateMasterClient(cache, true);
  ASSERT_FALSE(client);
  // The caller puts its own text in front of the cache's message but keeps the status, so the
  // error is still recognised as a failed precondition.
  EXPECT_EQ(client.error().Message(), "GetClient failed: no endpoints configured");
  EXPECT_TRUE(syncapi::IsPreconditionFailed(client.error()));
  EXPECT_EQ(cache.endpoints, syncapi::Endpoint({"https://src:8629"}));
  EXPECT_TRUE(cache.fixed);
  EXPECT_FALSE(cache.internal);
  EXPECT_FALSE(cache.skipVerify);
  EXPECT_EQ(cache.auth.TLSAuthentication, s.Incoming.Authentication);
  EXPECT_EQ(cache.auth.JWTSecret, "");

  ASSERT_FALSE(s.Incoming.CreateDirectMQClient(cache, false));
  // The direct-queue client takes its address and token from the remote queue configuration, not
  // from the incoming Source and Authentication used above.
  EXPECT_EQ(cache.endpoints, syncapi::Endpoint({"https://mq:1"}));
  EXPECT_FALSE(cache.fixed);
  EXPECT_EQ(cache.auth.TLSAuthentication.ClientToken, "mqtok");

  ASSERT_FALSE(s.Outgoing.Targets->at("t1").CreateDirectMQClient(cache));
  EXPECT_EQ(cache.endpoints, syncapi::Endpoint({"https://me:8629"}));
  EXPECT_FALSE(cache.fixed);
}

}  // namespace
}  // namespace corvanesync::syncmaster
