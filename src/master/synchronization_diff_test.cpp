// Which agency sub-keys an update of the synchronization state writes.
#include "master/synchronization_diff.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// Builds a fixed synchronization state, applies one change to a clone and compares the key changes
// the diff yields with the lines expected. Base supplies the starting state, Show turns the
// changes into text, and diffTestSeal replaces real sealing with a visible mark, so that a plain
// secret in the output would fail the comparison. The two table tests run the incoming and the
// outgoing half through the common entry point; the last test calls the outgoing diff directly
// with two targets. Lines are compared as ordered lists, so the order of the writes is tested
// along with their content.
constexpr std::string_view kRoot = "/corvanedb/corvanesync/synchronizationState";

// "set <path below the record> <value>" or "delete <path>", one per change.
std::vector<std::string> Show(const Result<access::KeyChangers>& changes) {
  // The error text is streamed only when the expectation fails, so error() is not called on a
  // result that holds changes.
  EXPECT_TRUE(changes) << changes.error().Message();
  std::vector<std::string> out;
  for (const auto& c : *changes) {
    std::string key = c->GetKey();
    EXPECT_TRUE(key.starts_with(kRoot)) << key;
    // The extra 1 drops the slash after the root: the root followed by "/incoming/state" becomes
    // "incoming/state". The prefix check above makes sure that what is cut off really is the root.
    key = key.substr(kRoot.size() + 1);
    // Checked before the operation is looked at, so deletes must have a zero TTL as well as sets.
    EXPECT_EQ(c->GetTTL(), Duration::zero());
    if (c->GetOperation() == "set") {
      // dump() without arguments gives compact JSON on one line with object members in
      // alphabetical order. The expected strings must be written the same way, for example
      // "caCertificate" before "clientCertificate".
      out.push_back("set " + key + " " + c->GetNew().dump());
    } else {
      // The operation is printed under its own name, so one that is neither a set nor a delete
      // shows up as a mismatch instead of passing for a delete.
      out.push_back(c->GetOperation() + " " + key);
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// Shows which value is sealed for which field.
const sealSecretFunc diffTestSeal = [](const std::string& field, const syncapi::Endpoint&,
                                       syncapi::TLSAuthentication auth) -> Result<syncapi::TLSAuthentication> {
  // The pairs point into `auth`, which is a by-value copy, so sealing leaves the caller's record
  // plain. For the field "incoming/authentication" a key "k2" becomes
  // "sealed[incoming/authentication/clientKey:k2]". The field path inside the mark lets a case
  // notice a secret sealed for the wrong place.
  for (auto [value, name] : {std::pair{&auth.ClientKey, "clientKey"}, std::pair{&auth.ClientToken, "clientToken"}}) {
    // An empty secret stays empty, which is why the expected values show "clientToken":"" with no
    // mark around it.
    if (!value->empty()) *value = "sealed[" + field + "/" + name + ":" + *value + "]";
  }
  return auth;
};

// The index and the status are all that differ between shards made here. The database "db", the
// collection "c" and the index must agree with the key the shard is added under: Shard(1) belongs
// to "db:c:1".
ShardSynchronizationState Shard(int64_t index, syncapi::SyncStatus status = "running") {
  return {.Database = "db", .Collection = "c", .ShardIndex = index, .Channels = {"ctl", "dat"}, .Status = status};
}

// The counts of shards matter to the cases. Two incoming shards let one be removed with a delete
// of its own key while the map lives on; the target's single shard makes its removal empty the
// map.
SynchronizationState Base() {
  SynchronizationState s;
  s.StructureVersion = "0.2";
  s.ClusterID = "C1";
  s.Incoming.Source = {"https://src:1"};
  // The inner braces fill the client's certificate, key and token; "ca" is the CA certificate
  // beside them. Key and token are both set so that a case can show them sealed together.
  s.Incoming.Authentication = {{.ClientCertificate = "cert", .ClientKey = "key", .ClientToken = "tok"}, "ca"};
  s.Incoming.Status = "running";
  s.Incoming.AddShardState("db:c:0", Shard(0));
  s.Incoming.AddShardState("db:c:1", Shard(1));
  syncapi::OutgoingSynchronizationRequest request;
  request.ID = "t1";
  request.Target = {"https://tgt:1"};
  request.Channels.Inventory = "inv";
  request.MessageQueueConfig.Endpoints = {"https://me:1"};
  request.MessageQueueConfig.Authentication.ClientToken = "q1";
  s.AddTarget(request);
  // A target just added has the state "initializing" and no shard map, as the t0 case further down
  // shows, so status and shard are filled in once it exists.
  s.UpdateTarget("t1", [](auto& t) {
    t.Status = "running";
    t.AddShardState("db:c:0", Shard(0));
  });
  return s;
}

using Change = std::function<void(SynchronizationState&)>;

// Each row changes one aspect of the incoming part and lists the complete output, so an unwanted
// extra write fails the row as surely as a missing one.
TEST(SynchronizationDiff, IncomingWritesOnlyTheChangedSubKeys) {
  const struct {
    const char* name;
    Change change;
    // The shard keys reported as changed. They are given apart from the change itself, so a row
    // can report a shard that did not change or leave out one that did.
    ShardChanges shards;
    Lines expected;
  } cases[] = {
      {"nothing", [](auto&) {}, {{"db:c:0"}}, {}},
      {"the cluster ID", [](auto& s) { s.ClusterID = "C2"; }, {}, {R"(set cluster-id "C2")"}},
      {"the source, in another order or path, is the same",
       [](auto& s) { s.Incoming.Source = {"https://src:1/_api"}; },
       {},
       {}},
      {"another source",
       [](auto& s) { s.Incoming.Source = {"https://src:2"}; },
       {},
       {R"(set incoming/source ["https://src:2"])"}},
      {"the client token alone", [](auto& s) { s.Incoming.Authentication.ClientToken = "new"; }, {}, {}},
      {"the force flag", [](auto& s) { s.Incoming.Force = true; }, {}, {}},
      {"the client key, written with the token, both sealed",
       [](auto& s) { s.Incoming.Authentication.ClientKey = "k2"; },
       {},
       {R"(set incoming/authentication {"caCertificate":"ca","clientCertificate":"cert","clientKey":"sealed[incoming/authentication/clientKey:k2]","clientToken":"sealed[incoming/authentication/clientToken:tok]"})"}},
      {"the remote queue's token, sealed",
       [](auto& s) { s.Incoming.RemoteMessageQueueConfig.Authentication.ClientToken = "mq"; },
       {},
       {R"(set incoming/remote-mq-config {"authentication":{"caCertificate":"","clientCertificate":"","clientKey":"","clientToken":"sealed[incoming/remote-mq-config/authentication/clientToken:mq]"},"client-token-expires-at":"0001-01-01T00:00:00Z","endpoints":null})"}},
      {"state and prefixes, in key order",
       [](auto& s) {
         // Assigned in another order than the expected lines, which shows that the output order
         // comes from the diff and not from the order of the changes.
         s.Incoming.TargetChannelPrefix = "t-";
         s.Incoming.Status = "cancelling";
         s.Incoming.TotalShardsCount = 3;
       },
       {},
       {R"(set incoming/state "cancelling")", R"(set incoming/target-channel-prefix "t-")",
        R"(set incoming/total-shards-count 3)"}},
      {"a cancellation",
       [](auto& s) { s.Incoming.Cancellation.Aborted = true; },
       {},
       {R"(set incoming/cancellation {"aborted":true,"force":false})"}},
      {"the remote queue's expiry",
       [](auto& s) {
         // The time is given with an offset of +01:00 and must be written with it: it is not
         // converted to midnight UTC.
         s.Incoming.RemoteMessageQueueConfig.ClientTokenExpiresAt =
             json::Time::Parse("2024-01-01T01:00:00+01:00").value();
       },
       {},
       {R"(set incoming/remote-mq-config {"authentication":{"caCertificate":"","clientCertificate":"","clientKey":"","clientToken":""},"client-token-expires-at":"2024-01-01T01:00:00+01:00","endpoints":null})"}},
      {"memory-only fields",
       [](auto& s) {
         s.Incoming.expiresAt.ClientTokenExpiresAt = json::Time::FromWall(WallTime(1h));
         // The shard is also reported as changed, so it really is compared. Without the report an
         // empty result would say nothing about Volatile.
         s.Incoming.UpdateShardState("db", "c", 0, [](auto& sh, auto&) { sh.Volatile.Delay = 5s; });
         s.StructureVersion = "9";
       },
       {{"db:c:0"}},
       {}},
      {"a changed shard",
       [](auto& s) { s.Incoming.UpdateShardState("db", "c", 1, [](auto& sh, auto&) { sh.Reset = true; }); },
       {{"db:c:1"}},
       {R"(set incoming/shards/db:c:1 {"channels":{"control":"ctl","data":"dat"},"collection":"c","database":"db","reset":true,"shardIndex":1,"state":"running"})"}},
      {"a change not reported is not seen",
       [](auto& s) { s.Incoming.UpdateShardState("db", "c", 1, [](auto& sh, auto&) { sh.Reset = true; }); },
       {{"db:c:0"}},
       {}},
      {"a new shard",
       [](auto& s) { s.Incoming.AddShardState("db:c:2", Shard(2)); },
       {{"db:c:2"}},
       {R"(set incoming/shards/db:c:2 {"channels":{"control":"ctl","data":"dat"},"collection":"c","database":"db","reset":false,"shardIndex":2,"state":"running"})"}},
      {"one of two shards removed",
       [](auto& s) { s.Incoming.RemoveShardState(Shard(1)); },
       {{"db:c:1"}},
       {"delete incoming/shards/db:c:1"}},
      {"a reported shard that never was", [](auto&) {}, {{"db:x:9"}}, {"delete incoming/shards/db:x:9"}},
      {"the last shards removed",
       [](auto& s) {
         // With both shards gone the map is empty but still there, so one "set incoming/shards {}"
         // takes the place of two deletes. Reset, in the next row, leaves no map at all, hence
         // null there.
         s.Incoming.RemoveShardState(Shard(0));
         s.Incoming.RemoveShardState(Shard(1));
       },
       {{"db:c:0"}, {"db:c:1"}},
       {"set incoming/shards {}"}},
      {"reset",
       [](auto& s) { s.Incoming.Reset(); },
       {},
       {R"(set incoming/source null)",
        R"(set incoming/authentication {"caCertificate":"","clientCertificate":"","clientKey":"","clientToken":""})",
        R"(set incoming/state "inactive")", "set incoming/shards null"}},
      {"an outgoing change is not written here",
       [](auto& s) { s.UpdateTarget("t1", [](auto& t) { t.ActiveBarrier = true; }); },
       {},
       {}},
  };
  for (const auto& c : cases) {
    const auto old = Base();
    // The change is made on a clone, so `old` keeps the base values to compare with. Both are
    // built anew for each row, and no row sees the changes of another.
    auto latest = old.Clone();
    c.change(latest);
    // `true` selects the incoming part. The expectation is not fatal: a failing row is named and
    // the rows after it still run.
    EXPECT_EQ(Show(diffSynchronizationStates(old, latest, c.shards, true, diffTestSeal)), c.expected) << c.name;
  }
}

// The outgoing counterpart, with the same table layout. It also shows which differences rewrite a
// single sub-key of a target and which replace the target as a whole.
TEST(SynchronizationDiff, OutgoingWritesOnlyTheChangedSubKeys) {
  // Shortens the rows that edit the target "t1". The rows capture it by reference, so it has to be
  // declared before the table and live until the loop below has ended.
  const auto update = [](SynchronizationState& s, std::function<void(OutgoingSynchronizationState&)> f) {
    s.UpdateTarget("t1", std::move(f));
  };
  const struct {
    const char* name;
    Change change;
    ShardChanges shards;
    Lines expected;
  } cases[] = {
      {"nothing", [](auto&) {}, {{"db:c:0"}}, {}},
      {"an incoming change is not written here", [](auto& s) { s.Incoming.Status = "inactive"; }, {}, {}},
      {"the cluster ID is written in both", [](auto& s) { s.ClusterID = ""; }, {}, {R"(set cluster-id "")"}},
      {"a renewed queue token: config, then expiry",
       [&](auto& s) {
         // Token and expiry change together, as in a renewal, yet they are separate keys and give
         // two sets, the token's config first.
         update(s, [](auto& t) {
           t.MessageQueueConfig.Authentication.ClientToken = "q2";
           t.ClientTokenExpiresAt = json::Time::Parse("2024-01-01T00:00:00Z").value();
         });
       },
       {},
       {R"(set outgoing/targets/t1/mq-config {"authentication":{"caCertificate":"","clientCertificate":"","clientKey":"","clientToken":"sealed[outgoing/targets/t1/mq-config/authentication/clientToken:q2]"},"endpoints":["https://me:1"]})",
        R"(set outgoing/targets/t1/client-token-expires-at "2024-01-01T00:00:00Z")"}},
      {"the same expiry in another zone",
       [&](auto& s) {
         // Base leaves the expiry at the zero time, 0001-01-01T00:00:00Z. One hour east the same
         // instant reads 01:00:00+01:00, and that is enough for a write: the difference in the
         // written form counts, not the instant.
         update(s, [](auto& t) { t.ClientTokenExpiresAt = t.ClientTokenExpiresAt.In(std::chrono::hours(1)); });
       },
       {},
       {R"(set outgoing/targets/t1/client-token-expires-at "0001-01-01T01:00:00+01:00")"}},
      {"target endpoints, state, mode and barrier, in that order",
       [&](auto& s) {
         // The assignments run from barrier back to target, the reverse of the expected lines, so
         // the row cannot pass by following the order of assignment.
         update(s, [](auto& t) {
           t.ActiveBarrier = true;
           t.SourceServerMode = "readonly";
           t.Status = "cancelling";
           t.Target = {"https://tgt:2"};
         });
       },
       {},
       {R"(set outgoing/targets/t1/target ["https://tgt:2"])", R"(set outgoing/targets/t1/state "cancelling")",
        R"(set outgoing/targets/t1/source_server_mode "readonly")", R"(set outgoing/targets/t1/active_barrier true)"}},
      {"another inventory channel: a new synchronization under the ID, set whole",
       [&](auto& s) { update(s, [](auto& t) { t.Channels.Inventory = "inv2"; }); },
       {},
       {R"(set outgoing/targets/t1 {"active_barrier":false,"channels":{"inventory":"inv2"},"client-token-expires-at":"0001-01-01T00:00:00Z","id":"t1","mq-config":{"authentication":{"caCertificate":"","clientCertificate":"","clientKey":"","clientToken":"sealed[outgoing/targets/t1/mq-config/authentication/clientToken:q1]"},"endpoints":["https://me:1"]},"shards":{"db:c:0":{"channels":{"control":"ctl","data":"dat"},"collection":"c","database":"db","reset":false,"shardIndex":0,"state":"running"}},"state":"running","target":["https://tgt:1"]})"}},
      {"a shard of the target",
       [&](auto& s) { update(s, [](auto& t) { t.AddShardState("db:c:1", Shard(1, "initializing")); }); },
       {{"db:c:1"}},
       {R"(set outgoing/targets/t1/shards/db:c:1 {"channels":{"control":"ctl","data":"dat"},"collection":"c","database":"db","reset":false,"shardIndex":1,"state":"initializing"})"}},
      {"the target's last shard",
       [&](auto& s) { update(s, [](auto& t) { t.RemoveShardState(Shard(0)); }); },
       {{"db:c:0"}},
       {"set outgoing/targets/t1/shards {}"}},
      {"a new target is set whole, after every deletion",
       [](auto& s) {
         syncapi::OutgoingSynchronizationRequest request;
         // "t0" sorts before "t1", so plain ID order would put its set first. The expected delete
         // of t1 at the head therefore proves that deletions go ahead of sets.
         request.ID = "t0";
         // Only the key is given, so the expected value has a sealed clientKey beside an empty,
         // unmarked clientToken.
         request.MessageQueueConfig.Authentication.ClientKey = "k0";
         s.AddTarget(request);
         s.RemoveTarget("t1");
       },
       {},
       {"delete outgoing/targets/t1",
        R"(set outgoing/targets/t0 {"active_barrier":false,"channels":{"inventory":""},"client-token-expires-at":"0001-01-01T00:00:00Z","id":"t0","mq-config":{"authentication":{"caCertificate":"","clientCertificate":"","clientKey":"sealed[outgoing/targets/t0/mq-config/authentication/clientKey:k0]","clientToken":""},"endpoints":null},"shards":null,"state":"initializing","target":null})"}},
  };
  for (const auto& c : cases) {
    const auto old = Base();
    auto latest = old.Clone();
    c.change(latest);
    // `false` selects the outgoing part. The cluster ID is still compared, which is why one row of
    // this table expects it.
    EXPECT_EQ(Show(diffSynchronizationStates(old, latest, c.shards, false, diffTestSeal)), c.expected) << c.name;
  }
}

// Both targets exist before and after, and the shard is added to one of them, while the report
// names only the shard's key and not the target it belongs to.
TEST(SynchronizationDiff, AShardReportedForOneTargetIsDeletedBelowEveryTargetThatLacksIt) {
  auto old = Base();
  syncapi::OutgoingSynchronizationRequest request;
  request.ID = "t2";
  old.AddTarget(request);
  // Cloned after t2 was added, so t2 is on both sides. Were it only in `latest`, it would count as
  // a new target and be set whole.
  auto latest = old.Clone();
  latest.UpdateTarget("t1", [](auto& t) { t.AddShardState("db:c:5", Shard(5)); });
  // Called with the target maps alone, so no cluster ID can appear among the lines. t1 gets the
  // new shard; t2 has no "db:c:5" in either state and gets the delete.
  EXPECT_EQ(
      Show(
          diffSynchronizationStatesOutgoing(old.Outgoing.Targets, latest.Outgoing.Targets, {{"db:c:5"}}, diffTestSeal)),
      (Lines{
          R"(set outgoing/targets/t1/shards/db:c:5 {"channels":{"control":"ctl","data":"dat"},"collection":"c","database":"db","reset":false,"shardIndex":5,"state":"running"})",
          "delete outgoing/targets/t2/shards/db:c:5"}));
  // No map before and none after: nothing erased.
  EXPECT_FALSE(diffSynchronizationAreShardsErased({}, ShardsSynchronizationState::Map{}));
  // One shard before and no map after counts as erased, just as an emptied map does in the rows
  // that remove the last shard.
  EXPECT_TRUE(diffSynchronizationAreShardsErased(ShardsSynchronizationState::Map{{"db:c:0", Shard(0)}}, {}));
}

}  // namespace
}  // namespace corvanesync::syncmaster
