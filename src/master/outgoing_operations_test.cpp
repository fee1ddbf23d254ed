// The outgoing operations against the simulated cluster: the state they
// record reaches its agency, and the barriers switch its coordinator's
// server mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"
#include "cluster/access/errors.h"
#include "fixtures/sync_service.h"
#include "master/server_mode_switch.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using testing::SyncServiceTest;

constexpr std::string_view kOutgoingTargetsPath = "/corvanedb/corvanesync/synchronizationState/outgoing/targets";

class OutgoingOperationsTest : public SyncServiceTest {
 protected:
  // The target as the agency holds it; null when absent.
  nlohmann::json StoredTarget(const std::string& id) {
    return cluster_->agency().Get(std::string(kOutgoingTargetsPath) + "/" + id);
  }
  void AddTarget(const std::string& id) { ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest(id))); }
  // Puts the target, or one of its shards, into `status` as a driver would.
  void SetStatus(const std::string& id, const syncapi::SyncStatus& status, std::optional<int> shard = {}) {
    ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      ShardChanges changes;
      s.UpdateTarget(id, [&](OutgoingSynchronizationState& t) {
        if (!shard) {
          t.Status = status;
          return;
        }
        t.UpdateShardState("db", "col", *shard, [&](ShardSynchronizationState& sh, const ShardKey& key) {
          sh.Status = status;
          changes.push_back({.Index = key});
        });
      });
      return changes;
    }));
  }
  void AddShard(const std::string& id, int shard) {
    ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), id, "db", "col", shard, Channels(shard)));
  }
  // The tasks of t1's synchronization as its drivers register them: the
  // inventory's and shard 0's.
  void RegisterTargetTasks() {
    ASSERT_TRUE(tasks_.RegisterTask(ctx(), {.Type = syncapi::TaskTypeSendInventory,
                                            .Persistent = true,
                                            .Channels = {.Data = "inventory-t1", .Control = {}},
                                            .TargetID = "t1",
                                            .Database = {},
                                            .Collection = {},
                                            .ShardIndex = 0}));
    ASSERT_TRUE(tasks_.RegisterTask(ctx(), {.Type = syncapi::TaskTypeSendShard,
                                            .Persistent = false,
                                            .Channels = {.Data = "data-0", .Control = "ctl-0"},
                                            .TargetID = "t1",
                                            .Database = "db",
                                            .Collection = "col",
                                            .ShardIndex = 0}));
  }
  static syncapi::Channels Channels(int shard, const std::string& suffix = "") {
    return {.Control = fmt::format("ctl-{}{}", shard, suffix), .Data = fmt::format("data-{}{}", shard, suffix)};
  }
  syncapi::SyncStatus ShardStatus(const std::string& id, int shard) {
    const auto target = Target(id);
    const auto* s = target->Shards.Find(NewShardKey("db", "col", shard));
    return s ? s->Status : syncapi::SyncStatus("absent");
  }
  static syncapi::SynchronizationShardStatusRequestEntry Report(const std::string& id, int shard,
                                                                const syncapi::SyncStatus& status,
                                                                Duration delay = std::chrono::seconds(10)) {
    syncapi::SynchronizationShardStatusRequestEntry e{
        .RemoteID = id, .Database = "db", .Collection = "col", .ShardIndex = shard, .Status = {}};
    e.Status.Status = status;
    e.Status.Delay = delay;
    return e;
  }
  const Context& ctx() { return ctx_.ctx(); }

  // While the cluster leaves a server-mode call unanswered: a shard
  // request whose context ends meanwhile returns once the call's bound has
  // passed, with its context's error. Then the call is answered and
  // `holder`, the operation making it, joined.
  void ExpectAShardRequestEndsAtTheModeCallsBound(std::jthread& holder) {
    const ScopedContext shortly(WithTimeout(Background(), std::chrono::seconds(1)));
    shardRequest ask;
    std::jthread asking = AskForAShard(shortly.ctx(), ask);
    WaitAny({shortly.ctx().Done()});
    clock_.Advance(serverModeCallTimeout);
    const bool returned = testutil::Eventually([&] { return ask.answered.load(); });
    ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
    asking.join();
    holder.join();
    ASSERT_TRUE(returned);
    ASSERT_FALSE(ask.result);
    EXPECT_TRUE(errors::IsContextDeadlineExpired(ask.result.error())) << ask.result.error().Message();
  }

  size_t ModePuts() {
    size_t n = 0;
    for (const auto& e : cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode")) {
      if (e.method == "PUT") ++n;
    }
    return n;
  }
  size_t AgencyReads() { return cluster_->journal().EntriesFor("agent-0", "/_api/agency/read").size(); }
  bool Logged(std::string_view text) {
    const auto lines = lines_->Lines();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Whether no call of a server-mode switch is in flight: each holds the
  // timer of its bound on the service's clock until it returns. The calls
  // themselves set timers of their own there too (the agency's attempts),
  // so a pending timer alone is no pause.
  bool NoServerModeCallInFlight() { return clock_.PendingTimers(serverModeCallTimeout) == 0; }
  // Moves the service's clock on between a take-back's attempts, in steps
  // far shorter than any call's bound: one taken just as an attempt starts
  // ends none of its calls.
  void AdvanceUnlessAServerModeCallIsInFlight() {
    if (NoServerModeCallInFlight()) clock_.Advance(std::chrono::milliseconds(100));
  }
  // t1's barrier, asked for on `caller`, in its own task: it has switched
  // the cluster to read-only and its state write is being retried (the
  // agency answers every write with 503 until the faults are cleared).
  struct barrierCreation {
    std::atomic<bool> done = false;
    corvanesync::Status result = Ok();
    std::jthread task;
  };
  void CreateBarrierWhileWritesFail(const Context& caller, barrierCreation& creation) {
    const size_t writes = AgencyWrites();
    const size_t puts = ModePuts();
    cluster_->agent(0).InjectFault(fakecluster::Fault::Respond(503, kUnavailable).OnPath("/_api/agency/write"));
    creation.task = std::jthread([&, caller] {
      creation.result = service_->CreateOutgoingSynchronizationBarrier(caller, "t1");
      creation.done = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == puts + 1 && AgencyWrites() > writes; }));
    ASSERT_EQ(ServerMode(), "readonly");
  }
  // t1's shard request on `ctx`, in its own task.
  struct shardRequest {
    std::atomic<bool> answered = false;
    corvanesync::Status result = Ok();
  };
  std::jthread AskForAShard(const Context& ctx, shardRequest& ask) {
    return std::jthread([this, ctx, &ask] {
      ask.result = service_->OutgoingSynchronizeShard(ctx, "t1", "db", "col", 0, Channels(0));
      ask.answered = true;
    });
  }
  static constexpr const char* kUnavailable =
      R"({"error":true,"code":503,"errorNum":503,"errorMessage":"service unavailable"})";
};

TEST_F(OutgoingOperationsTest, OutgoingSynchronizationStoresAnInitializingTarget) {
  auto answer = service_->OutgoingSynchronization(ctx(), TargetRequest("t1"));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->MessageQueueConfig.Authentication.ClientToken, "token-1");
  EXPECT_TRUE(mq_.Topics().contains("inventory-t1"));
  const nlohmann::json stored = StoredTarget("t1");
  EXPECT_EQ(stored["state"], "initializing") << stored.dump();
  EXPECT_EQ(stored["channels"]["inventory"], "inventory-t1");
  // The target's token is stored sealed, and opens for the next leader.
  EXPECT_TRUE(stored["mq-config"]["authentication"]["clientToken"].get<std::string>().starts_with("sealed1:"))
      << stored.dump();
  EXPECT_EQ(StoredState().dump().find("target-token-t1"), std::string::npos);
  auto [loaded, next] = Reload(kStateSecret);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(next->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken, "target-token-t1");

  // The ID is an agency key: empty or with a "/" it is refused.
  for (const std::string id : {"", "t1/../t2", "a/b"}) {
    auto refused = service_->OutgoingSynchronization(ctx(), TargetRequest(id));
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(syncapi::IsBadRequest(refused.error())) << refused.error().Message();
  }
  EXPECT_TRUE(StoredTarget("a").is_null());
  EXPECT_EQ(cluster_->agency().Get(kOutgoingTargetsPath).size(), 1u);
}

TEST_F(OutgoingOperationsTest, ATargetAskedForAgainKeepsItsShardsTasksAndToken) {
  AddTarget("t1");
  SetStatus("t1", syncapi::SyncStatusRunning);
  AddShard("t1", 0);
  SetStatus("t1", syncapi::SyncStatusRunning, 0);
  ASSERT_NO_FATAL_FAILURE(RegisterTargetTasks());
  ASSERT_TRUE(service_->UpdateMessageQueue(ctx(), {.ID = "t1", .Token = "renewed", .TokenTTL = std::chrono::hours(1)}));
  const auto keptAsItWas = [&] {
    const auto t = Target("t1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, syncapi::SyncStatusRunning);
    EXPECT_EQ(ShardStatus("t1", 0), syncapi::SyncStatusRunning);
    EXPECT_EQ(t->MessageQueueConfig.Authentication.ClientToken, "renewed");
    EXPECT_FALSE(t->ClientTokenExpiresAt.IsZero());
    EXPECT_EQ(t->Target, syncapi::Endpoint{"https://target:8629"});
    EXPECT_EQ(t->MessageQueueConfig.Endpoints, syncapi::Endpoint{"https://target:8629"});
    EXPECT_EQ(tasks_.Cancelled(), 0);
    EXPECT_EQ(tasks_.Tasks().size(), 2u);
  };

  // A retry after a lost answer, or by the target's next leader: the same
  // request with a fresh token of the target's, and the original request
  // again. Neither touches the running target.
  syncapi::OutgoingSynchronizationRequest retry = TargetRequest("t1");
  retry.MessageQueueConfig.Authentication.ClientToken = "fresh-token";
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), retry));
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1")));
  ASSERT_NO_FATAL_FAILURE(keptAsItWas());

  // The same ID and channel from other endpoints (another cluster naming
  // the target, or a late retry of a deposed target leader): the target's
  // token never goes to them, and the target keeps where it is reached.
  syncapi::OutgoingSynchronizationRequest elsewhere = TargetRequest("t1", "https://other-cluster:8629");
  elsewhere.MessageQueueConfig.Authentication.ClientToken = "other-token";
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), elsewhere));
  ASSERT_NO_FATAL_FAILURE(keptAsItWas());
  const nlohmann::json stored = StoredTarget("t1");
  EXPECT_EQ(stored["target"][0], "https://target:8629") << stored.dump();
  EXPECT_EQ(stored["mq-config"]["endpoints"][0], "https://target:8629") << stored.dump();
  EXPECT_EQ(stored["state"], "running");
  auto [loaded, next] = Reload(kStateSecret);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(next->cloneOutgoingTarget("t1")->MessageQueueConfig.Authentication.ClientToken, "renewed");

  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
  auto refused = service_->OutgoingSynchronization(ctx(), TargetRequest("t1", "https://elsewhere:8629"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(refused.error())) << refused.error().Message();
  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusCancelling);
}

TEST_F(OutgoingOperationsTest, ATargetConfiguredAgainWithANewInventoryChannelStartsOver) {
  AddTarget("t1");
  SetStatus("t1", syncapi::SyncStatusRunning);
  AddShard("t1", 0);
  SetStatus("t1", syncapi::SyncStatusRunning, 0);
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_TRUE(tasks_.RegisterTask(ctx(), {.Type = syncapi::TaskTypeSendInventory,
                                          .Persistent = true,
                                          .Channels = {.Data = "inventory-t1", .Control = {}},
                                          .TargetID = "t1",
                                          .Database = {},
                                          .Collection = {},
                                          .ShardIndex = 0}));

  // The target side was cancelled by force and configured again: a new
  // receive-inventory task with its own channel, a new token of its own.
  syncapi::OutgoingSynchronizationRequest again = TargetRequest("t1", "https://target-again:8629");
  again.Channels.Inventory = "inventory-t1-again";
  again.MessageQueueConfig.Authentication.ClientToken = "token-again";
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), again));

  const auto t = Target("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, syncapi::SyncStatusInitializing);
  EXPECT_EQ(t->Channels.Inventory, "inventory-t1-again");
  EXPECT_TRUE(t->Shards.IsEmpty());
  EXPECT_EQ(t->Target, syncapi::Endpoint{"https://target-again:8629"});
  EXPECT_EQ(t->MessageQueueConfig.Authentication.ClientToken, "token-again");
  // The barrier it held still holds the cluster's mode.
  EXPECT_TRUE(t->ActiveBarrier);
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_EQ(tasks_.Cancelled(), 1);
  EXPECT_TRUE(tasks_.Tasks().empty());
  const nlohmann::json stored = StoredTarget("t1");
  EXPECT_EQ(stored["channels"]["inventory"], "inventory-t1-again") << stored.dump();
  EXPECT_EQ(stored["state"], "initializing") << stored.dump();
  EXPECT_FALSE(stored.contains("shards") && !stored["shards"].empty()) << stored.dump();
}

// A renewal of the replaced synchronization's queue token is not ordered
// with the replacement: what the old target's queue answers is no token
// of the new one, which keeps the token it came with.
TEST_F(OutgoingOperationsTest, ARenewalOfAReplacedTargetsTokenLeavesTheNewTargetsToken) {
  server::testing::RecordingMaster oldQueue;
  server::testing::RunningServer oldServer{
      {.Master = &oldQueue}, {.DisableTLS = true, .ProjectVersion = "3.1.4", .Role = syncapi::RoleMaster}};
  ASSERT_TRUE(oldServer.listening());
  oldQueue.endpoints = syncapi::Endpoint{oldServer.Url("")};
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1", oldServer.Url(""))));
  syncapi::OutgoingSynchronizationRequest again = TargetRequest("t1", "https://target-again:8629");
  again.Channels.Inventory = "inventory-t1-again";
  again.MessageQueueConfig.Authentication.ClientToken = "token-again";
  std::atomic<bool> replaced = false;
  oldQueue.failCall = [&](const std::string& call) -> Error {
    if (call.starts_with("RenewDirectMQToken(") && !replaced.exchange(true)) {
      EXPECT_TRUE(service_->OutgoingSynchronization(ctx(), again));
    }
    return {};
  };

  const auto old = Target("t1");
  ASSERT_TRUE(old);
  ASSERT_TRUE(service_->updateOutgoingSynchronizationDirectMQToken(ctx(), *old));
  ASSERT_TRUE(replaced);

  const auto t = Target("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Channels.Inventory, "inventory-t1-again");
  EXPECT_EQ(t->MessageQueueConfig.Authentication.ClientToken, "token-again");
  EXPECT_TRUE(t->ClientTokenExpiresAt.IsZero());
}

// Driver passes of the replaced synchronization are not ordered with the
// replacement: a pass that read the old target before and registers after
// it, or a task it registered before the new record was written, must
// neither feed the new one's target through the old channels nor hold the
// old channels' resources.
TEST_F(OutgoingOperationsTest, TasksOfAReplacedSynchronizationAreNotTakenOverAndGo) {
  tasks_.SetAssigned(true);
  AddTarget("t1");
  const OutgoingSynchronizationState old = *Target("t1");
  syncapi::OutgoingSynchronizationRequest again = TargetRequest("t1");
  again.Channels.Inventory = "inventory-t1-again";
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), again));

  // A pass that still saw the old target.
  ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), old));
  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusInitializing);
  // Tasks registered for the old synchronization before the replacement
  // was written.
  ASSERT_NO_FATAL_FAILURE(RegisterTargetTasks());

  // The new synchronization's own passes.
  ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, Channels(0, "-again")));
  ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), *Target("t1")));
  for (int pass = 0; pass < 2; ++pass) {
    const auto now = Target("t1");
    const ShardSynchronizationState* shard = now->Shards.Find(NewShardKey("db", "col", 0));
    ASSERT_TRUE(shard);
    ASSERT_TRUE(service_->updateOutgoingSynchronizationShardTasks(ctx(), "t1", *shard).second);
  }

  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusInitialSync);
  EXPECT_EQ(ShardStatus("t1", 0), syncapi::SyncStatusInitialSync);
  std::vector<syncapi::TaskData> left;
  for (const auto& task : tasks_.Tasks()) left.push_back(task.Task);
  ASSERT_EQ(left.size(), 2u);
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.Type < b.Type; });
  EXPECT_EQ(left[0].Type, syncapi::TaskTypeSendInventory);
  EXPECT_EQ(left[0].Channels.Data, "inventory-t1-again");
  EXPECT_EQ(left[1].Type, syncapi::TaskTypeSendShard);
  EXPECT_EQ(left[1].Channels.Data, "data-0-again");
  EXPECT_EQ(left[1].Channels.Control, "ctl-0-again");
}

// A cancelling pass whose target was removed and configured again under
// its ID meanwhile (a new inventory channel) leaves the new target and its
// tasks alone, whether it came back before the pass or while the pass
// cancelled the old target's tasks.
TEST_F(OutgoingOperationsTest, AStaleCancellingPassLeavesATargetConfiguredAgainUnderItsID) {
  tasks_.SetAssigned(true);
  const struct {
    const char* name;
    bool whileCancelling;
  } cases[] = {{"configured again before the pass", false},
               {"configured again while the pass cancels its tasks", true}};
  for (int i = 0; i < 2; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("t{}", i);
    syncapi::OutgoingSynchronizationRequest again = TargetRequest(id);
    again.Channels.Inventory = fmt::format("inventory-{}-again", id);
    AddTarget(id);
    ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), *Target(id)));
    ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), id, ""));
    const OutgoingSynchronizationState stale = *Target(id);
    if (c.whileCancelling) {
      // As the pass that removes the target, and then its new request.
      tasks_.BeforeNextCancel([&] {
        ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
          s.RemoveTarget(id);
          return ShardChanges{};
        }));
        ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), again));
      });
    } else {
      ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), stale));
      ASSERT_FALSE(Target(id));
      ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), again));
      ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), *Target(id)));
    }

    ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), stale));
    const auto now = Target(id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Channels.Inventory, again.Channels.Inventory);
    EXPECT_EQ(StoredTarget(id)["channels"]["inventory"], again.Channels.Inventory);
    if (!c.whileCancelling) {
      EXPECT_EQ(now->Status, syncapi::SyncStatusInitialSync);
      const auto tasks = tasks_.Tasks({TaskPredicates::ByTarget(id)});
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].Task.Channels.Data, again.Channels.Inventory);
    }
  }
}

TEST_F(OutgoingOperationsTest, RefusalsAnswerWithTheirCodeAndText) {
  AddTarget("t1");
  AddShard("t1", 0);
  AddTarget("gone");
  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "gone", ""));
  const struct {
    const char* what;
    std::function<corvanesync::Status()> call;
    int code;
    std::string message;
  } cases[] = {
      {"shard without target ID",
       [&] { return service_->OutgoingSynchronizeShard(ctx(), "", "db", "col", 0, Channels(0)); }, 400,
       "remote ID missing: bad request"},
      {"shard without database",
       [&] { return service_->OutgoingSynchronizeShard(ctx(), "t1", "", "col", 0, Channels(0)); }, 400,
       "database name missing: bad request"},
      {"shard without collection", [&] { return service_->CancelOutgoingSynchronizeShard(ctx(), "t1", "db", "", 0); },
       400, "collection name missing: bad request"},
      {"shard of an unknown target",
       [&] { return service_->OutgoingSynchronizeShard(ctx(), "nope", "db", "col", 0, Channels(0)); }, 412,
       "outgoing synchronization not configured for target 'nope': precondition failed"},
      {"shard of a cancelling target",
       [&] { return service_->OutgoingSynchronizeShard(ctx(), "gone", "db", "col", 0, Channels(0)); }, 412,
       "outgoing synchronization is not in correct state for target 'gone'. got state 'cancelling': precondition "
       "failed"},
      {"initializing shard with other channels",
       [&] { return service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, Channels(0, "-new")); }, 412,
       "synchronization already configured, but for different channels: precondition failed"},
      {"cancel of an unknown shard",
       [&] { return service_->CancelOutgoingSynchronizeShard(ctx(), "t1", "db", "col", 9); }, 404,
       "no synchronization is configured for target 't1', db 'db', col 'col', shard 9: not found"},
      {"cancel of a shard of an unknown target",
       [&] { return service_->CancelOutgoingSynchronizeShard(ctx(), "nope", "db", "col", 0); }, 412,
       "outgoing synchronization not configured for target 'nope': precondition failed"},
      {"reset of an unknown shard",
       [&] { return service_->OutgoingResetShardSynchronization(ctx(), "t1", "db", "col", 9, Channels(9)); }, 404,
       "no synchronization is configured for target 't1', db 'db', col 'col', shard 9: not found"},
      {"cancel of an unknown target", [&] { return service_->CancelOutgoingSynchronization(ctx(), "nope", ""); }, 404,
       "no synchronization is configured for target 'nope': not found"},
      {"barrier without target ID", [&] { return service_->CreateOutgoingSynchronizationBarrier(ctx(), ""); }, 400,
       "remote ID missing: bad request"},
      {"barrier of a cancelling target", [&] { return service_->CancelOutgoingSynchronizationBarrier(ctx(), "gone"); },
       412,
       "outgoing synchronization is not in correct state for target 'gone'. got state 'cancelling': precondition "
       "failed"},
      {"queue token of an unknown target",
       [&] { return service_->UpdateMessageQueue(ctx(), {.ID = "nope", .Token = "x", .TokenTTL = {}}); }, 404,
       "failed to update outgoing state: no synchronization is configured for target \"nope\": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), c.code)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), c.message);
  }
  // A status report is checked whole before anything is applied.
  SetStatus("t1", syncapi::SyncStatusRunning, 0);
  auto entries =
      syncapi::ShardStatusEntries{Report("t1", 0, "failed"), Report("t1", 0, "failed"), Report("t1", 0, "failed")};
  entries[2].Collection = "";
  auto st = service_->OutgoingSynchronizeShardStatus(ctx(), entries);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collection name missing at entry 2: bad request");
  EXPECT_EQ(ShardStatus("t1", 0), syncapi::SyncStatusRunning);
}

TEST_F(OutgoingOperationsTest, ShardAddResetAndCancel) {
  AddTarget("t1");
  AddShard("t1", 0);
  EXPECT_EQ(StoredTarget("t1")["shards"]["db:col:0"]["state"], "initializing");
  const size_t writes = AgencyWrites();
  AddShard("t1", 0);  // the same channels: nothing to do
  EXPECT_EQ(AgencyWrites(), writes);

  // A running shard asked for again with new channels starts over.
  SetStatus("t1", syncapi::SyncStatusRunning, 0);
  ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0, Channels(0, "-new")));
  auto shard = *Target("t1")->Shards.Find("db:col:0");
  EXPECT_EQ(shard.Status, syncapi::SyncStatusInitializing);
  EXPECT_TRUE(shard.Reset);
  EXPECT_EQ(shard.Channels.Data, "data-0-new");
  EXPECT_EQ(shard.Volatile.StatusMessage, "reset shard synchronization for new channels");
  EXPECT_TRUE(mq_.Topics().contains("ctl-0-new"));

  // A reset of an initializing shard changes nothing; of a failed one it
  // takes the new channels.
  ASSERT_TRUE(service_->OutgoingResetShardSynchronization(ctx(), "t1", "db", "col", 0, Channels(0, "-r")));
  EXPECT_EQ(Target("t1")->Shards.Find("db:col:0")->Channels.Data, "data-0-new");
  SetStatus("t1", syncapi::SyncStatusFailed, 0);
  ASSERT_TRUE(service_->OutgoingResetShardSynchronization(ctx(), "t1", "db", "col", 0, Channels(0, "-r")));
  shard = *Target("t1")->Shards.Find("db:col:0");
  EXPECT_EQ(shard.Channels.Data, "data-0-r");
  EXPECT_EQ(shard.Volatile.StatusMessage, "reset failed shard synchronization");
  EXPECT_EQ(StoredTarget("t1")["shards"]["db:col:0"]["reset"], true);

  ASSERT_TRUE(service_->CancelOutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0));
  EXPECT_EQ(StoredTarget("t1")["shards"]["db:col:0"]["state"], "cancelling");
  ASSERT_TRUE(service_->CancelOutgoingSynchronizeShard(ctx(), "t1", "db", "col", 0));
}

// A cancelling pass whose shard was removed and added again under its key
// (on new channels) meanwhile leaves the new shard and its task alone,
// whether the shard came back before the pass or while it cancelled.
TEST_F(OutgoingOperationsTest, AStaleCancellingPassLeavesAShardAddedAgainUnderItsKey) {
  tasks_.SetAssigned(true);
  AddTarget("t1");
  const struct {
    const char* name;
    bool whileCancelling;
  } cases[] = {{"added again before the pass", false}, {"added again while the pass cancels its task", true}};
  for (int i = 0; i < 2; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const ShardKey key = NewShardKey("db", "col", i);
    const auto pass = [&](const ShardSynchronizationState& shard) {
      ASSERT_TRUE(service_->updateOutgoingSynchronizationShardTasks(ctx(), "t1", shard).second);
    };
    AddShard("t1", i);
    pass(*Target("t1")->Shards.Find(key));
    SetStatus("t1", syncapi::SyncStatusCancelling, i);
    const ShardSynchronizationState stale = *Target("t1")->Shards.Find(key);
    const auto addAgain = [&] {
      ASSERT_TRUE(service_->OutgoingSynchronizeShard(ctx(), "t1", "db", "col", i, Channels(i, "-again")));
    };
    if (c.whileCancelling) {
      // As the pass that removes the shard, and then its addition.
      tasks_.BeforeNextCancel([&] {
        ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
          s.UpdateTarget("t1", [&](OutgoingSynchronizationState& t) { t.RemoveShardState(stale); });
          return ShardChanges{{.Index = key}};
        }));
        addAgain();
      });
    } else {
      pass(stale);
      addAgain();
      pass(*Target("t1")->Shards.Find(key));
    }

    pass(stale);
    const auto now = Target("t1");
    const ShardSynchronizationState* shard = now->Shards.Find(key);
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->Status, syncapi::SyncStatusInitializing);
    EXPECT_EQ(shard->Channels.Data, Channels(i, "-again").Data);
    EXPECT_EQ(StoredTarget("t1")["shards"][key]["channels"]["data"], Channels(i, "-again").Data);
    if (!c.whileCancelling) {
      const auto tasks = tasks_.Tasks({TaskPredicates::ByShardIndex(i)});
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].Task.Channels.Data, Channels(i, "-again").Data);
    }
  }
}

TEST_F(OutgoingOperationsTest, StatusReportsRollTheTargetUpToRunning) {
  AddTarget("t1");
  AddShard("t1", 0);
  AddShard("t1", 1);
  SetStatus("t1", syncapi::SyncStatusInitialSync);
  SetStatus("t1", syncapi::SyncStatusInitialSync, 0);
  SetStatus("t1", syncapi::SyncStatusInitialSync, 1);

  ASSERT_TRUE(service_->OutgoingSynchronizeShardStatus(ctx(), {Report("t1", 0, "running")}));
  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusInitialSync);
  // Unknown targets and shards are skipped, the rest applied.
  ASSERT_TRUE(service_->OutgoingSynchronizeShardStatus(
      ctx(), {Report("nope", 0, "running"), Report("t1", 7, "running"), Report("t1", 1, "running")}));
  EXPECT_EQ(Target("t1")->Status, syncapi::SyncStatusRunning);
  EXPECT_EQ(StoredTarget("t1")["state"], "running");
  EXPECT_EQ(StoredTarget("t1")["shards"]["db:col:1"]["state"], "running");

  // A delay within 10 % is dropped; a larger change is kept in memory only.
  const size_t writes = AgencyWrites();
  ASSERT_TRUE(
      service_->OutgoingSynchronizeShardStatus(ctx(), {Report("t1", 0, "running", std::chrono::milliseconds(10500))}));
  EXPECT_EQ(Target("t1")->Shards.Find("db:col:0")->Volatile.Delay, std::chrono::seconds(10));
  ASSERT_TRUE(service_->OutgoingSynchronizeShardStatus(ctx(), {Report("t1", 0, "running", std::chrono::seconds(12))}));
  EXPECT_EQ(Target("t1")->Shards.Find("db:col:0")->Volatile.Delay, std::chrono::seconds(12));
  EXPECT_EQ(AgencyWrites(), writes);

  ASSERT_TRUE(service_->OutgoingSynchronizeShardStatus(ctx(), {Report("t1", 1, "initial-sync")}));
  EXPECT_EQ(StoredTarget("t1")["state"], "initial-sync");
}

TEST_F(OutgoingOperationsTest, BarriersOfTwoTargetsHoldTheClusterReadOnlyUntilTheLast) {
  AddTarget("t1");
  AddTarget("t2");
  ASSERT_EQ(ServerMode(), "default");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_EQ(StoredTarget("t1")["active_barrier"], true);
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t2"));

  ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_EQ(StoredTarget("t1")["active_barrier"], false);
  ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t2"));
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(OutgoingOperationsTest, AFailedAgencyWriteTakesTheServerModeSwitchBack) {
  AddTarget("t1");
  LoseLeadership();
  auto st = service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1");
  ASSERT_FALSE(st);
  EXPECT_EQ(ServerMode(), "default");
  EXPECT_FALSE(Target("t1")->ActiveBarrier);

  cluster_->agency().Set(testing::kMasterLeaderPath, "me");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  LoseLeadership();
  ASSERT_FALSE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_TRUE(Target("t1")->ActiveBarrier);
}

TEST_F(OutgoingOperationsTest, AServerModeSwitchIsMadeOnEveryRunAndTakenBackOnce) {
  const auto puts = [&] {
    size_t n = 0;
    for (const auto& e : cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode")) {
      if (e.method == "PUT") ++n;
    }
    return n;
  };
  serverModeSwitch modeSwitch(client_, *this, clock_);
  ASSERT_TRUE(modeSwitch.Ensure(ctx(), "readonly"));
  EXPECT_EQ(ServerMode(), "readonly");
  // Between an update function's two runs another update made the cluster
  // writable: the second run switches again.
  cluster_->admin().SetMode("default");
  ASSERT_TRUE(modeSwitch.Ensure(ctx(), "readonly"));
  EXPECT_EQ(puts(), 2u);
  EXPECT_EQ(ServerMode(), "readonly");
  ASSERT_TRUE(modeSwitch.Release(ctx(), false));
  ASSERT_TRUE(modeSwitch.Release(ctx(), false));
  EXPECT_EQ(puts(), 3u);
  EXPECT_EQ(ServerMode(), "default");

  // Taken back while a barrier is committed, the cluster stays read-only
  // whatever mode the switch found first.
  ASSERT_TRUE(modeSwitch.Ensure(ctx(), "readonly"));
  ASSERT_TRUE(modeSwitch.Release(ctx(), true));
  EXPECT_EQ(puts(), 4u);
  EXPECT_EQ(ServerMode(), "readonly");
}

TEST_F(OutgoingOperationsTest, AFailedBarrierLeavesTheClusterReadOnlyUnderAnotherTargetsBarrier) {
  AddTarget("t1");
  AddTarget("t2");
  ASSERT_EQ(ServerMode(), "default");
  const auto modePuts = [&] {
    size_t n = 0;
    for (const auto& e : cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode")) {
      if (e.method == "PUT") ++n;
    }
    return n;
  };
  // t2's barrier has read "default" and is switching to "readonly".
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  corvanesync::Status t2 = Ok();
  std::jthread creating([&] { t2 = service_->CreateOutgoingSynchronizationBarrier(ctx(), "t2"); });
  ASSERT_TRUE(testutil::Eventually([&] { return modePuts() == 1; }));
  // Meanwhile t1's barrier is committed (as its own creation, which found
  // the cluster read-only, commits it) and t2 is cancelled.
  cluster_->admin().SetMode("readonly");
  ASSERT_TRUE(service_->updateStateOutgoing(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.UpdateTarget("t1", [](OutgoingSynchronizationState& t) { t.ActiveBarrier = true; });
    return ShardChanges{};
  }));
  ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t2", ""));
  ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
  creating.join();

  // t2's update runs again, finds t2 cancelling and fails; t1's barrier
  // still holds the cluster.
  ASSERT_FALSE(t2);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(t2.error())) << t2.error().Message();
  EXPECT_EQ(StoredTarget("t1")["active_barrier"], true);
  EXPECT_EQ(ServerMode(), "readonly");
}

TEST_F(OutgoingOperationsTest, ABarrierCreatedWhileTheOthersAreCancelledKeepsTheClusterReadOnly) {
  for (const std::string id : {"t1", "t2", "t3"}) AddTarget(id);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
    ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t2"));
    std::atomic<int> ready = 0;
    std::vector<corvanesync::Status> results(3);
    {
      std::vector<std::jthread> calls;
      const auto call = [&](int i, std::function<corvanesync::Status()> fn) {
        calls.emplace_back([&, i, fn] {
          ++ready;
          while (ready.load() < 3) std::this_thread::yield();
          results[i] = fn();
        });
      };
      call(0, [&] { return service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"); });
      call(1, [&] { return service_->CancelOutgoingSynchronizationBarrier(ctx(), "t2"); });
      call(2, [&] { return service_->CreateOutgoingSynchronizationBarrier(ctx(), "t3"); });
    }
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(StoredTarget("t3")["active_barrier"], true);
    ASSERT_EQ(ServerMode(), "readonly") << "t3 holds a barrier";
    ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t3"));
    ASSERT_EQ(ServerMode(), "default");
  }
}

// The agency controller of the master that leads after "me": same agency,
// its own leadership condition.
class successorController : public access::AgencyController {
 public:
  explicit successorController(std::shared_ptr<driver::agency::Agency> agency) : agency_(std::move(agency)) {}
  Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context&) override { return agency_; }
  std::string GetAgencyClientID() override { return "master-other"; }
  driver::agency::ConditionsMap GetConditions() override {
    return {{std::string(testing::kMasterLeaderPath), driver::agency::NewConditionIfEqual("other")}};
  }
  void PreconditionFailed() override {}

 private:
  std::shared_ptr<driver::agency::Agency> agency_;
};

TEST_F(OutgoingOperationsTest, ADeposedLeaderLeavesTheServerModeToItsSuccessor) {
  AddTarget("t1");
  AddTarget("t2");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_EQ(ServerMode(), "readonly");

  // "other" leads now: it lifts t1's barrier and sets t2's.
  LoseLeadership();
  successorController leadership(agency_);
  synchronizationService successor({.clientCache = clientCache_,
                                    .agencyController = leadership,
                                    .client = client_,
                                    .taskAPI = *taskAPI_,
                                    .mqAPI = mq_,
                                    .stateSecret = kStateSecret},
                                   logging::NewLogger({{.writer = lines_}}), clock_);
  ASSERT_TRUE(successor.Initialize(ctx()));
  ASSERT_TRUE(successor.CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_EQ(ServerMode(), "default");
  ASSERT_TRUE(successor.CreateOutgoingSynchronizationBarrier(ctx(), "t2"));
  ASSERT_EQ(ServerMode(), "readonly");
  const auto modePuts = [&] {
    size_t n = 0;
    for (const auto& e : cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode")) {
      if (e.method == "PUT") ++n;
    }
    return n;
  };
  const size_t puts = modePuts();

  // The deposed master still has t1's barrier in memory, as the only one:
  // lifting it would make the cluster writable under t2's barrier, even
  // if only until its refused write took the switch back.
  auto lifted = service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1");
  ASSERT_FALSE(lifted);
  EXPECT_TRUE(access::IsPreconditionFailed(lifted.error())) << lifted.error().Message();
  auto created = service_->CreateOutgoingSynchronizationBarrier(ctx(), "t2");
  ASSERT_FALSE(created);
  EXPECT_TRUE(access::IsPreconditionFailed(created.error())) << created.error().Message();
  EXPECT_EQ(modePuts(), puts);
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_EQ(successor.cloneOutgoingTarget("t2")->ActiveBarrier, true);
}

TEST_F(OutgoingOperationsTest, AFailedBarrierIsTakenBackWhileThisMasterLeads) {
  const struct {
    const char* name;
    bool firstReadFails;  // the take-back's first agency read, once
    bool deposed;         // another master leads before the next attempt
    bool deposedAtOnce;   // another master leads before the take-back begins
    const char* mode;
  } cases[] = {
      {"the peer hung up while the write was retried", false, false, false, "default"},
      {"and the take-back's first agency read answered 503", true, false, false, "default"},
      {"and another master leads after that answer", true, true, false, "readonly"},
      {"and another master leads already", false, false, true, "readonly"},
  };
  AddTarget("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->agency().Set(testing::kMasterLeaderPath, "me");
    cluster_->admin().SetMode("default");
    const size_t puts = ModePuts();
    auto [caller, hangUp] = WithCancel(Background());
    barrierCreation creation;
    CreateBarrierWhileWritesFail(caller, creation);
    if (c.firstReadFails) {
      cluster_->agent(0).InjectFault(
          fakecluster::Fault::Respond(503, kUnavailable).OnPath("/_api/agency/read").Times(1));
    }
    const size_t reads = AgencyReads();
    if (c.deposedAtOnce) LoseLeadership();
    hangUp();
    if (c.deposed) {
      // The take-back's first attempt has read and returned; the next one
      // waits for the clock.
      ASSERT_TRUE(testutil::Eventually([&] { return AgencyReads() > reads && NoServerModeCallInFlight(); }));
      LoseLeadership();
    }
    // A deposed take-back stops at its refused leadership check: no
    // further attempt, which would wait for the clock.
    const bool done = testutil::Eventually([&] {
      if (creation.done) return true;
      if (!c.deposedAtOnce) AdvanceUnlessAServerModeCallIsInFlight();
      return false;
    });
    // One that goes on is ended, so that its failure is reported.
    while (!creation.done) clock_.Advance(serverModeTakeBackTimeout);
    creation.task.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(cluster_->agent(0).ClearFaults());
    EXPECT_FALSE(creation.result);
    EXPECT_EQ(ServerMode(), c.mode);
    EXPECT_FALSE(Target("t1")->ActiveBarrier);
    if (c.deposed || c.deposedAtOnce) {
      EXPECT_EQ(ModePuts(), puts + 1) << "a deposed master leaves the mode to its successor";
    }
  }
}

TEST_F(OutgoingOperationsTest, ATakeBackThatIsNeverAnsweredHoldsUpNoUpdateAndABarrierCallOnlyForItsOwnContext) {
  AddTarget("t1");
  auto [caller, hangUp] = WithCancel(Background());
  barrierCreation creation;
  CreateBarrierWhileWritesFail(caller, creation);
  cluster_->coordinator(0).InjectFault(fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT"));
  hangUp();
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == 2; }));
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());

  // A shard request of the target, and the target's barrier asked for
  // again, while the take-back waits for its answer: the barrier waits for
  // the take-back, but only as long as its caller does.
  const ScopedContext shortly(WithTimeout(Background(), std::chrono::seconds(1)));
  shardRequest ask;
  std::jthread asking = AskForAShard(shortly.ctx(), ask);
  std::atomic<bool> barrierAnswered = false;
  corvanesync::Status barrier = Ok();
  std::jthread creatingAgain([&] {
    barrier = service_->CreateOutgoingSynchronizationBarrier(shortly.ctx(), "t1");
    barrierAnswered = true;
  });
  const bool returned = testutil::Eventually([&] { return ask.answered.load() && barrierAnswered.load(); });
  ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
  asking.join();
  creatingAgain.join();
  creation.task.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(ask.result || errors::IsContextDeadlineExpired(ask.result.error())) << ask.result.error().Message();
  ASSERT_FALSE(barrier);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(barrier.error())) << barrier.error().Message();
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(OutgoingOperationsTest, ASecondRunsSwitchThatIsNeverAnsweredHoldsUpOtherUpdatesForItsBoundOnly) {
  AddTarget("t1");
  // t2's addition holds the state's writes while its own write hangs.
  const size_t writes = AgencyWrites();
  cluster_->agent(0).InjectFault(fakecluster::Fault::Hang().OnPath("/_api/agency/write").Times(1));
  std::jthread adding([&] { (void)service_->OutgoingSynchronization(ctx(), TargetRequest("t2")); });
  ASSERT_TRUE(testutil::Eventually([&] { return AgencyWrites() == writes + 1; }));
  // t1's barrier switches, then waits for it: its update runs again, on a
  // copy with t2, and that switch is never answered.
  corvanesync::Status created = Ok();
  std::jthread creating([&] { created = service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"); });
  // Its switch is made, not only received: the fault is for the next one.
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == 1 && ServerMode() == "readonly"; }));
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  adding.join();
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == 2; }));

  // A shard request whose context ends meanwhile returns once the switch's
  // bound has passed, with its context's error.
  ExpectAShardRequestEndsAtTheModeCallsBound(creating);
  // The barrier's switch, unanswered within its bound, failed its update.
  EXPECT_FALSE(created);
  EXPECT_FALSE(Target("t1")->ActiveBarrier);
}

TEST_F(OutgoingOperationsTest, ABarrierCreatedAgainMakesTheClusterReadOnlyAgain) {
  AddTarget("t1");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  const size_t writes = AgencyWrites();
  // A late call made the cluster writable under the stored barrier.
  cluster_->admin().SetMode("default");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_EQ(AgencyWrites(), writes) << "a repeated creation changes no state";

  // Its switch failing is its answer; the stored barrier keeps the cluster
  // read-only.
  cluster_->admin().SetMode("default");
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(503, kUnavailable).OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  EXPECT_FALSE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "readonly");
  EXPECT_TRUE(Target("t1")->ActiveBarrier);
}

TEST_F(OutgoingOperationsTest, ATakeBackFindsTheBarrierWhoseWriteWasCommittedUnanswered) {
  AddTarget("t1");
  auto [caller, hangUp] = WithCancel(Background());
  barrierCreation creation;
  CreateBarrierWhileWritesFail(caller, creation);
  // An attempt of the write was committed; its answer was lost.
  cluster_->agency().Set(std::string(kOutgoingTargetsPath) + "/t1/active_barrier", true);
  hangUp();
  ASSERT_TRUE(testutil::Eventually([&] {
    if (creation.done) return true;
    AdvanceUnlessAServerModeCallIsInFlight();
    return false;
  }));
  creation.task.join();
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  EXPECT_FALSE(creation.result);
  EXPECT_EQ(ServerMode(), "readonly");
  // Taken into memory: the barrier's lift on this leader is not "not
  // active".
  EXPECT_TRUE(Target("t1")->ActiveBarrier);
  ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  EXPECT_EQ(ServerMode(), "default");
  EXPECT_EQ(StoredTarget("t1")["active_barrier"], false);
}

TEST_F(OutgoingOperationsTest, AnUpdateClonedBeforeATakeBackRunsAgainAndKeepsTheBarrier) {
  AddTarget("t1");
  auto [caller, hangUp] = WithCancel(Background());
  barrierCreation creation;
  CreateBarrierWhileWritesFail(caller, creation);
  // An update that took its copy before the take-back, and is held there.
  const Event cloned;
  const Event proceed;
  int runs = 0;
  corvanesync::Status updated = Ok();
  std::jthread updating([&] {
    updated = service_->updateStateOutgoing(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      if (++runs == 1) {
        cloned.Signal();
        WaitAny({proceed}, std::chrono::steady_clock::now() + std::chrono::seconds(60));
      }
      s.UpdateTarget("t1", [](OutgoingSynchronizationState& t) { t.Status = syncapi::SyncStatusRunning; });
      return ShardChanges{};
    });
  });
  ASSERT_EQ(WaitAny({cloned}, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
  // An attempt of the barrier's write was committed; its answer was lost.
  cluster_->agency().Set(std::string(kOutgoingTargetsPath) + "/t1/active_barrier", true);
  hangUp();
  const bool takenBack = testutil::Eventually([&] {
    if (creation.done) return true;
    AdvanceUnlessAServerModeCallIsInFlight();
    return false;
  });
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  proceed.Signal();
  updating.join();
  creation.task.join();
  ASSERT_TRUE(takenBack);
  ASSERT_TRUE(updated) << updated.error().Message();
  // Its copy lacked the barrier: run on it, the write would have stored
  // "not active" over the committed one.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(StoredTarget("t1")["state"], "running") << StoredTarget("t1").dump();
  EXPECT_EQ(StoredTarget("t1")["active_barrier"], true) << StoredTarget("t1").dump();
  EXPECT_TRUE(Target("t1")->ActiveBarrier);
  EXPECT_EQ(ServerMode(), "readonly");
}

TEST_F(OutgoingOperationsTest, AServerModeCallTheClusterAppliedUnansweredIsMadeAgainByTheRelease) {
  // The switch's mode call times out, the cluster applied it all the
  // same, and a barrier is committed by the time the switch is released.
  const std::vector<std::pair<std::string, std::function<corvanesync::Status(serverModeSwitch&)>>> cases = {
      {"a switch", [&](serverModeSwitch& sw) { return sw.Ensure(ctx(), "default"); }},
      {"a release", [&](serverModeSwitch& sw) { return sw.Release(ctx(), false); }},
  };
  for (const auto& [name, unanswered] : cases) {
    SCOPED_TRACE(name);
    cluster_->admin().SetMode("default");
    serverModeSwitch modeSwitch(client_, *this, clock_);
    ASSERT_TRUE(modeSwitch.Ensure(ctx(), "readonly"));
    const size_t puts = ModePuts();
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
    corvanesync::Status st = Ok();
    std::jthread calling([&, call = unanswered] { st = call(modeSwitch); });
    ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == puts + 1 && !NoServerModeCallInFlight(); }));
    cluster_->admin().SetMode("default");
    clock_.Advance(serverModeCallTimeout);
    calling.join();
    ASSERT_FALSE(st);
    // The fault is used up; not cleared, so that a request it still holds
    // (the client has hung up) never lands later.

    ASSERT_TRUE(modeSwitch.Release(ctx(), true));
    EXPECT_EQ(ModePuts(), puts + 2);
    EXPECT_EQ(ServerMode(), "readonly");
  }
}

TEST_F(OutgoingOperationsTest, ASecondRunsReleaseThatIsNeverAnsweredHoldsUpOtherUpdatesForItsBoundOnly) {
  AddTarget("t1");
  AddTarget("t2");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  // t2's barrier is being committed (as its creation on a leader would)
  // and holds the state's writes while its write hangs.
  const size_t writes = AgencyWrites();
  cluster_->agent(0).InjectFault(fakecluster::Fault::Hang().OnPath("/_api/agency/write").Times(1));
  std::jthread committing([&] {
    (void)service_->updateStateOutgoing(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
      s.UpdateTarget("t2", [](OutgoingSynchronizationState& t) { t.ActiveBarrier = true; });
      return ShardChanges{};
    });
  });
  ASSERT_TRUE(testutil::Eventually([&] { return AgencyWrites() == writes + 1; }));
  // t1's lift, the only barrier in its copy, switches to "default"; its
  // second run, on a copy with t2's barrier, takes that back with a call
  // that is never answered.
  const size_t puts = ModePuts();
  corvanesync::Status lifted = Ok();
  std::jthread lifting([&] { lifted = service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"); });
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == puts + 1 && ServerMode() == "default"; }));
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  committing.join();
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == puts + 2; }));

  // A shard request whose context ends meanwhile returns once the release's
  // bound has passed, with its context's error.
  ExpectAShardRequestEndsAtTheModeCallsBound(lifting);
  // The lift failed with its unanswered release; both barriers hold the
  // cluster.
  EXPECT_FALSE(lifted);
  EXPECT_TRUE(Target("t1")->ActiveBarrier);
  EXPECT_EQ(ServerMode(), "readonly");
}

TEST_F(OutgoingOperationsTest, ALateTakeBackUnderTheNextLeadersBarrierIsUndoneByItsCheck) {
  AddTarget("t1");
  auto [caller, hangUp] = WithCancel(Background());
  barrierCreation creation;
  CreateBarrierWhileWritesFail(caller, creation);
  // The take-back passes its leadership check; its "default" is held by
  // the coordinator.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  const size_t puts = ModePuts();
  hangUp();
  ASSERT_TRUE(testutil::Eventually([&] { return ModePuts() == puts + 1; }));

  // Meanwhile "other" leads and creates the target's barrier.
  LoseLeadership();
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  successorController leadership(agency_);
  synchronizationService successor({.clientCache = clientCache_,
                                    .agencyController = leadership,
                                    .client = client_,
                                    .taskAPI = *taskAPI_,
                                    .mqAPI = mq_,
                                    .stateSecret = kStateSecret},
                                   logging::NewLogger({{.writer = lines_}}), clock_);
  ASSERT_TRUE(successor.Initialize(ctx()));
  ASSERT_TRUE(successor.CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_EQ(ServerMode(), "readonly");

  // The held call lands.
  ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
  ASSERT_TRUE(testutil::Eventually([&] { return creation.done.load(); }));
  creation.task.join();
  ASSERT_EQ(ServerMode(), "default");
  ASSERT_EQ(StoredTarget("t1")["active_barrier"], true);

  successor.checkServerModeUnderBarriers(ctx());
  EXPECT_EQ(ServerMode(), "readonly");
}

TEST_F(OutgoingOperationsTest, TheServerModeCheckHoldsTheClusterReadOnlyWhileABarrierIsStoredAndThisMasterLeads) {
  AddTarget("t1");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  const auto modeCalls = [&] { return cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode").size(); };
  const auto waitingForTheNextPass = [&] { return clock_.PendingTimers(serverModeCheckInterval) == 1; };
  const auto nextPass = [&] {
    clock_.Advance(serverModeCheckInterval);
    return testutil::Eventually(waitingForTheNextPass);
  };
  // Its first pass comes at once.
  cluster_->admin().SetMode("default");
  std::jthread check;
  const ScopedContext checking(WithCancel(Background()));  // ends before the thread is joined
  check = std::jthread([&] { service_->RunServerModeCheck(checking.ctx()); });
  ASSERT_TRUE(testutil::Eventually([&] { return ServerMode() == "readonly" && waitingForTheNextPass(); }));

  // A failed call is logged and made again at the next pass.
  cluster_->admin().SetMode("default");
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(503, kUnavailable).OnPath("/_admin/server/mode").OnMethod("PUT").Times(1));
  ASSERT_TRUE(nextPass());
  EXPECT_EQ(ServerMode(), "default");
  EXPECT_TRUE(Logged("Failed to make the server mode read-only under a synchronization barrier"));
  ASSERT_TRUE(nextPass());
  EXPECT_EQ(ServerMode(), "readonly");

  // Another master leads: the mode is its to set.
  LoseLeadership();
  cluster_->admin().SetMode("default");
  const size_t puts = ModePuts();
  ASSERT_TRUE(nextPass());
  EXPECT_EQ(ModePuts(), puts);
  EXPECT_EQ(ServerMode(), "default");

  // No barrier stored: nothing to hold.
  cluster_->agency().Set(testing::kMasterLeaderPath, "me");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_TRUE(service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"));
  ASSERT_EQ(ServerMode(), "default");
  const size_t calls = modeCalls();
  ASSERT_TRUE(nextPass());
  EXPECT_EQ(modeCalls(), calls);
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(OutgoingOperationsTest, TheServerModeCheckDoesNotSwitchAfterLosingTheLeadershipWhileItReadTheMode) {
  AddTarget("t1");
  ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
  cluster_->admin().SetMode("default");
  const auto modeReads = [&] {
    const auto entries = cluster_->journal().EntriesFor("coordinator-0", "/_admin/server/mode");
    return std::ranges::count_if(entries, [](const auto& e) { return e.method == "GET"; });
  };
  const auto reads = modeReads();
  const size_t puts = ModePuts();
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Hang().OnPath("/_admin/server/mode").OnMethod("GET").Times(1));
  std::jthread check([&] { service_->checkServerModeUnderBarriers(ctx()); });
  const bool reading = testutil::Eventually([&] { return modeReads() == reads + 1; });
  LoseLeadership();
  ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
  check.join();
  ASSERT_TRUE(reading);
  // The read was answered; the switch is not made.
  EXPECT_TRUE(Logged("The server mode is not read-only while a synchronization barrier is stored"));
  EXPECT_EQ(ModePuts(), puts);
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(OutgoingOperationsTest, TheServerModeCheckWaitsForALiftOrATeardownAndFollowsWhatItCommitted) {
  const struct {
    const char* name;
    bool cancelled;
    std::function<corvanesync::Status()> release;
  } cases[] = {
      {"the barrier's lift", false, [&] { return service_->CancelOutgoingSynchronizationBarrier(ctx(), "t1"); }},
      {"the cancelled target's removal", true,
       [&] { return service_->updateOutgoingSynchronizationTasks(ctx(), *Target("t1")); }},
  };
  for (const auto& [name, cancelled, release] : cases) {
    SCOPED_TRACE(name);
    AddTarget("t1");
    ASSERT_TRUE(service_->CreateOutgoingSynchronizationBarrier(ctx(), "t1"));
    if (cancelled) {
      ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
    }
    // The operation has switched to "default" and is writing its state.
    const size_t writes = AgencyWrites();
    const size_t puts = ModePuts();
    cluster_->agent(0).InjectFault(fakecluster::Fault::Hang().OnPath("/_api/agency/write").Times(1));
    corvanesync::Status released = Ok();
    std::jthread releasing([&, call = release] { released = call(); });
    const bool switched = testutil::Eventually([&] { return ModePuts() == puts + 1 && AgencyWrites() > writes; }) &&
                          ServerMode() == "default";
    // A pass of the check meanwhile waits for it.
    std::atomic<bool> checked = false;
    std::jthread check([&] {
      service_->checkServerModeUnderBarriers(ctx());
      checked = true;
    });
    const bool waited =
        testutil::Eventually([&] { return checked || service_->ServerModeWaitersForTest() == 1; }) && !checked;
    ASSERT_TRUE(cluster_->agent(0).ClearFaults());
    releasing.join();
    check.join();
    ASSERT_TRUE(switched);
    EXPECT_TRUE(waited);
    ASSERT_TRUE(released) << released.error().Message();
    EXPECT_EQ(ServerMode(), "default");
    EXPECT_EQ(ModePuts(), puts + 1);
    if (const auto left = Target("t1")) {
      EXPECT_FALSE(left->ActiveBarrier);
      ASSERT_TRUE(service_->CancelOutgoingSynchronization(ctx(), "t1", ""));
      ASSERT_TRUE(service_->updateOutgoingSynchronizationTasks(ctx(), *Target("t1")));
    }
    ASSERT_FALSE(Target("t1"));
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster
