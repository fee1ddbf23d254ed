/*
 * Builds the receive-shard task and runs it: the factory wires the state machine to the cluster
 * and the control publisher, and Run starts four members that share the machine. Contexts are
 * nested, from the task's root through one made per Run to the group's own, so Stop cancels
 * everything from outside while the machine can end its siblings one level below. Teardown relies
 * on scope order: the members return, the shard is unregistered, then waiters in Stop are
 * released.
 */
#include "tasks/shard/receive_shard_worker.h"

#include "base/runtime/error_group.h"
#include "base/utils/defer.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/cluster.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/restorer.h"
#include "tasks/shard/shard_monitor.h"
#include "tasks/shard/task_log.h"

namespace corvanesync::shard {

namespace {

// The task's own root: no request made it, and it carries the root-user
// marker for every restorer the task makes.
std::pair<Context, CancelFunc> newRootContext(const syncapi::CommonConfig& config) {
  const Context base = config.ExcludeRootUserSync ? WithRootUserExcluded(Background()) : Background();
  return WithCancel(base);
}

}  // namespace

// The arguments are moved into members, so log_, loops_ and root_ are built from those members and
// not from the emptied parameters. Initialization follows the declaration order in the class,
// where config_, stateMachine_ and remoteMQ_ must stay ahead of them.
receiveShard::receiveShard(syncapi::CommonConfig config, std::shared_ptr<queue::Controller> stateMachine,
                           cluster::InventoryMonitorRegisterer& inventoryRegisterer,
                           std::shared_ptr<queue::MessageQueue> remoteMQ, server::StatusAPI& statusAPI, Clock& clock)
    : config_(std::move(config)),
      stateMachine_(std::move(stateMachine)),
      inventoryRegisterer_(inventoryRegisterer),
      remoteMQ_(std::move(remoteMQ)),
      clock_(clock),
      log_(taskLogger(config_)),
      loops_(config_.TaskData, stateMachine_, remoteMQ_, statusAPI, log_, clock),
      root_(newRootContext(config_)) {}

Status receiveShard::Run() {
  const syncapi::TaskData& data = *config_.TaskData;
  const auto shardIndex = static_cast<uint16_t>(data.ShardIndex);
  // Declared before unregister so that it runs after it: whoever waits in Stop then finds the
  // shard free again. It also covers the early return below, where this task holds no registration
  // to remove.
  utils::Defer done{[&] { finished_.Set(); }};
  auto channels = inventoryRegisterer_.Register(data.Type, data.Database, data.Collection, shardIndex, false);
  if (!channels) return Fail(channels.error());
  utils::Defer unregister{
      [&] { inventoryRegisterer_.Unregister(data.Type, data.Database, data.Collection, shardIndex); }};

  trigger::Trigger stateNotifier;
  ScopedContext intermediate{WithCancel(root_.ctx())};
  ErrorGroup group(intermediate.ctx());
  // The machine reports no error to the group, so it is handed the cancel function of intermediate
  // to end the other members.
  group.Go([&](const Context& ctx) -> Status {
    stateMachine_->Run(ctx, intermediate.cancel(), [&stateNotifier] { stateNotifier.Fire(); });
    return Ok();
  });
  // The one member that can return an error, which becomes the result of Run. A cancelled context
  // gives none, so Stop leads to Ok.
  group.Go([&](const Context& ctx) -> Status {
    CS_CHECK_WRAP(loops_.runSubscribeAndReceive(ctx), "runSubscribeAndReceive failed");
    return Ok();
  });
  group.Go([&](const Context& ctx) -> Status {
    monitorShardChanges(ctx, *channels->shard, *stateMachine_, clock_);
    return Ok();
  });
  group.Go([&](const Context& ctx) -> Status {
    loops_.updateMasterStatus(ctx, stateNotifier);
    return Ok();
  });
  Status st = group.Wait();
  intermediate.cancel()();
  return st;
}

// A member must not call this with waitUntilFinished: it would wait for Run while Run waits for
// that member.
void receiveShard::Stop(bool waitUntilFinished) {
  root_.cancel()();
  if (waitUntilFinished) finished_.Wait();
}

Status receiveShard::RenewTokens(const Context& ctx) { return remoteMQ_->RenewTokens(ctx); }

// Sends under the caller's context, because root_ is already cancelled after a Stop.
Status receiveShard::CleanUp(const Context& ctx) { return loops_.sendStatusNow(ctx, stateMachine_->Status()); }

std::shared_ptr<syncapi::TaskWorker> NewReceiveShardWorker(syncapi::CommonConfig config,
                                                           std::shared_ptr<cluster::Cluster> cluster,
                                                           std::shared_ptr<queue::MessageQueue> remoteMQ,
                                                           server::StatusAPI& statusAPI,
                                                           std::shared_ptr<queue::Publisher> publisher) {
  const syncapi::TaskData& data = *config.TaskData;
  // Built while config still holds its values, since config is moved into the task at the end. The
  // restorer callback captures the cluster by value and so shares its ownership.
  auto machine = std::make_shared<receiveStateMachine>(
      receiveStateMachineConfig{.serverID = config.ServerID,
                                .database = data.Database,
                                .collection = data.Collection,
                                .taskID = config.TaskID},
      receiveStateMachineDeps{
          .log = taskLogger(config),
          .getRestorer = [cluster](const Context& ctx, const access::Collection& col)
              -> Result<std::shared_ptr<const access::Restorer>> { return GetRestorer(ctx, col, *cluster); },
          .client = cluster->Client(),
          .controlPublisher = std::move(publisher),
          .taskController = config.TaskController,
          .coordinatorStatus = &access::CoordinatorTracker(),
          .dbserverStatus = access::NewDBServerTracker({}),
          .clock = &RealClock()});
  cluster::InventoryMonitorRegisterer& registerer = cluster->GetInventoryMonitorRegisterer();
  // The cluster outlives every task (the worker holds it), so the
  // registerer it lends does too.
  return std::make_shared<receiveShard>(std::move(config), std::move(machine), registerer, std::move(remoteMQ),
                                        statusAPI);
}

}  // namespace corvanesync::shard
