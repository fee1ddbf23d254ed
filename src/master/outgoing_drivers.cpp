// The drivers of the outgoing side: one pass of the target driver (the
// inventory task, the move to "initial-sync", the teardown of a cancelled
// target) and of the shard driver (its send-shard task, resets and
// cancellations). Their update functions compare with the current state
// rather than with their copy: they may run twice, and the state may have
// moved on since the copy was taken.
#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "cluster/access/errors.h"
#include "master/metrics.h"
#include "master/server_mode_switch.h"
#include "master/synchronization_service.h"
#include "master/task_registry.h"

namespace corvanesync::syncmaster {

namespace {

constexpr Duration kShardTaskRegisteredDelay = std::chrono::milliseconds(1);
constexpr Duration kShardTaskUnassignedDelay = std::chrono::seconds(1);
constexpr Duration kShardResetCancelledDelay = std::chrono::seconds(10);

syncapi::TaskData inventoryTaskOf(const OutgoingSynchronizationState& target) {
  return {.Type = syncapi::TaskTypeSendInventory,
          .Persistent = true,
          .Channels = {.Data = target.Channels.Inventory, .Control = {}},
          .TargetID = target.ID,
          .Database = {},
          .Collection = {},
          .ShardIndex = 0};
}

syncapi::TaskData shardTaskOf(const std::string& targetID, const ShardSynchronizationState& shard) {
  return {.Type = syncapi::TaskTypeSendShard,
          .Persistent = false,
          .Channels = {.Data = shard.Channels.Data, .Control = shard.Channels.Control},
          .TargetID = targetID,
          .Database = shard.Database,
          .Collection = shard.Collection,
          .ShardIndex = static_cast<int>(shard.ShardIndex)};
}

std::vector<TaskPredicate> inventoryTaskFilter(const std::string& targetID) {
  return {TaskPredicates::ByType(syncapi::TaskTypeSendInventory), TaskPredicates::ByTarget(targetID)};
}

// The target's own inventory task: on its inventory channel. A task of the
// target's ID on another channel was left by a synchronization that a new
// one under the same ID replaced.
std::vector<TaskPredicate> ownInventoryTaskFilter(const OutgoingSynchronizationState& target) {
  std::vector<TaskPredicate> filter = inventoryTaskFilter(target.ID);
  filter.push_back(
      [channel = target.Channels.Inventory](const TaskRegistryEntry& e) { return e.Task.Channels.Data == channel; });
  return filter;
}

bool isShardTaskOn(const syncapi::TaskInfo& task, const syncapi::Channels& channels) {
  return task.Task.Channels.Data == channels.Data && task.Task.Channels.Control == channels.Control;
}

std::vector<TaskPredicate> shardTaskFilter(const std::string& targetID, const ShardSynchronizationState& shard) {
  return {TaskPredicates::ByShardIndex(static_cast<int>(shard.ShardIndex)),
          TaskPredicates::ByCollection(shard.Collection), TaskPredicates::ByDatabase(shard.Database),
          TaskPredicates::ByType(syncapi::TaskTypeSendShard), TaskPredicates::ByTarget(targetID)};
}

OutgoingSynchronizationState* driverTarget(SynchronizationState& s, const std::string& targetID,
                                           const logging::Logger& log) {
  if (s.Outgoing.Targets) {
    auto it = s.Outgoing.Targets->find(targetID);
    if (it != s.Outgoing.Targets->end()) return &it->second;
  }
  log.Debug().Msg("Remote synchronization state not found");
  return nullptr;
}

}  // namespace

corvanesync::Status synchronizationService::updateOutgoingSynchronizationTasks(
    const Context& ctx, const OutgoingSynchronizationState& target) {
  if (target.Status.IsInactiveOrEmpty()) return Ok();
  updateOutgoingSynchronizationTasksCounterVec->WithLabelValues(target.Status.String()).Inc();
  const logging::Logger log = logging::With(ctx, syncLog_).With().Str("target", target.ID).Build();
  log.Debug().Str("status", target.Status.String()).Msg("updateOutgoingSynchronizationTasks");
  struct doneLine {
    const logging::Logger& log;
    const syncapi::SyncStatus& status;
    ~doneLine() { log.Debug().Str("status", status.String()).Msg("updateOutgoingSynchronizationTasks done"); }
  } done{log, target.Status};

  if (target.Status == syncapi::SyncStatusCancelling) {
    // Gone, or replaced by a new synchronization under its ID since this
    // copy was read: the target and its tasks are not this pass's to tear
    // down.
    if (const auto now = cloneOutgoingTarget(target.ID); !now || !target.IsSameEntry(*now)) return Ok();
    for (const auto& task : cfg_.taskAPI.Tasks({TaskPredicates::ByTarget(target.ID)})) {
      CS_CHECK_WRAPF(cfg_.taskAPI.CancelTask(ctx, task.ID), "Failed to cancel task \"{}\"", task.ID);
    }
    if (!cfg_.taskAPI.Tasks({TaskPredicates::ByTarget(target.ID)}).empty()) return Ok();
    const SemaphoreToken switching = CS_TRY(serverModeLock_.Hold(ctx));
    serverModeSwitch modeSwitch(cfg_.client, cfg_.agencyController, clock_);
    bool written = false;
    auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
      written = false;
      const OutgoingSynchronizationState* now = driverTarget(s, target.ID, log);
      if (!now || !target.IsSameEntry(*now)) {
        CS_CHECK(modeSwitch.Release(ctx, s.HasActiveBarriers()));
        return Fail(notChangedError());
      }
      s.RemoveTarget(target.ID);
      if (target.SourceServerMode == driver::ServerModeReadOnly) {
        log.Info().Msg("Server mode is read-only on purpose after cancellation");
        CS_CHECK_WRAP(modeSwitch.Ensure(ctx, driver::ServerModeReadOnly), "can not set read-only server mode");
      } else if (target.ActiveBarrier && !s.HasActiveBarriers()) {
        CS_CHECK_WRAP(modeSwitch.Ensure(ctx, driver::ServerModeDefault), "can not set default server mode");
      } else {
        CS_CHECK(modeSwitch.Release(ctx, s.HasActiveBarriers()));
      }
      written = true;
      return ShardChanges{};
    });
    if (!st) {
      releaseServerModeSwitch(modeSwitch, written, log);
      return Fail(errors::Wrap(st.error(), "Failed to remove target from outgoing synchronization state"));
    }
    log.Info().Msg("Removed target from outgoing synchronization state");
    return Ok();
  }

  // The target may have been replaced by a new synchronization under its
  // ID since this copy was read: only the target as it is now decides,
  // and inventory tasks on another channel than its own go, or they would
  // publish where the target no longer reads and keep their channel.
  const auto current = cloneOutgoingTarget(target.ID);
  if (!current || current->Channels.Inventory != target.Channels.Inventory) return Ok();
  for (const auto& task : cfg_.taskAPI.Tasks(inventoryTaskFilter(target.ID))) {
    if (task.Task.Channels.Data == target.Channels.Inventory) continue;
    CS_CHECK_WRAPF(cfg_.taskAPI.CancelTask(ctx, task.ID), "Failed to cancel task \"{}\"", task.ID);
  }

  if (target.Status == syncapi::SyncStatusInitializing) {
    if (cfg_.taskAPI.Tasks(ownInventoryTaskFilter(target)).empty()) {
      const std::string taskID = CS_TRY_WRAP(cfg_.taskAPI.RegisterTask(ctx, inventoryTaskOf(target)),
                                             "Failed to register send-inventory task");
      // Replaced or removed meanwhile: nobody else would cancel it.
      if (const auto now = cloneOutgoingTarget(target.ID);
          !now || now->Channels.Inventory != target.Channels.Inventory) {
        CS_CHECK_WRAPF(cfg_.taskAPI.CancelTask(ctx, taskID), "Failed to cancel task \"{}\"", taskID);
        return Ok();
      }
      waitForInventoryAssignment(ctx, taskID, [&] {
        const auto now = cloneOutgoingTarget(target.ID);
        return now && now->Status == syncapi::SyncStatusInitializing;
      });
      log.Debug().Str("task", taskID).Msg("Started send-inventory task");
    }
    const auto tasks = cfg_.taskAPI.Tasks(ownInventoryTaskFilter(target));
    if (tasks.empty() || !tasks.front().IsAssigned()) return Ok();
    CS_CHECK_WRAP(updateStateOutgoing(ctx,
                                      [&](SynchronizationState& s) -> Result<ShardChanges> {
                                        OutgoingSynchronizationState* t = driverTarget(s, target.ID, log);
                                        if (!t || t->Status != target.Status ||
                                            t->Channels.Inventory != target.Channels.Inventory) {
                                          return Fail(notChangedError());
                                        }
                                        t->Status = syncapi::SyncStatusInitialSync;
                                        return ShardChanges{};
                                      }),
                  "Failed to cleanup synchronization state");
  }
  return Ok();
}

void synchronizationService::releaseServerModeSwitch(serverModeSwitch& modeSwitch, bool written,
                                                     const logging::Logger& log) {
  // A context of its own: the caller's may have ended (the peer hung up
  // while the state write was retried), and the cluster must not stay
  // read-only for that, nor for one failed call. Every barrier commits
  // under serverModeLock_, which the caller holds: the barriers read here
  // are the committed ones until the switch is taken back, and no update
  // waits for the call.
  const ScopedContext bounded(WithTimeoutOn(Background(), serverModeTakeBackTimeout, clock_));
  // A write that failed may have been committed all the same (its answers
  // were lost): memory, which only a write that succeeded changes, may
  // then lack a barrier the agency holds, and the next leader loads it.
  bool storedTaken = !written;
  auto undone = retry::Retry(
      bounded.ctx(),
      [&]() -> corvanesync::Status {
        if (!storedTaken) {
          CS_CHECK(takeStoredBarriers(bounded.ctx()));
          storedTaken = true;
        }
        const bool barrierHeld = readState([](const SynchronizationState& s) { return s.HasActiveBarriers(); });
        auto released = modeSwitch.Release(bounded.ctx(), barrierHeld);
        // Deposed: the mode is the successor's to set, by its own state.
        if (!released && access::IsPreconditionFailed(released.error())) {
          return Fail(retry::Permanent(released.error()));
        }
        return released;
      },
      serverModeTakeBackTimeout, clock_);
  if (!undone) log.Error().Err(undone.error()).Msg("Failed to restore the server mode");
}

void synchronizationService::waitForInventoryAssignment(const Context& ctx, const std::string& taskID,
                                                        const std::function<bool()>& stillWaiting) {
  // WaitUntilTaskAssigned is bounded on its own; the slices end the wait as
  // soon as the synchronization stops waiting for a worker (it was
  // cancelled, say), so that its teardown is not held up while no worker
  // is there.
  const int slices = static_cast<int>(outgoingAssignmentWaitLimit / outgoingAssignmentWaitSlice);
  for (int i = 0; i < slices; ++i) {
    auto [slice, cancel] = WithTimeoutOn(ctx, outgoingAssignmentWaitSlice, clock_);
    const auto st = cfg_.taskAPI.WaitUntilTaskAssigned(slice, taskID);
    cancel();
    if (st || ctx.Err() || !errors::IsContextDeadlineExpired(st.error())) return;
    if (!stillWaiting()) return;
  }
}

std::pair<Duration, corvanesync::Status> synchronizationService::updateOutgoingSynchronizationShardTasks(
    const Context& ctx, const std::string& remoteID, const ShardSynchronizationState& shard) {
  updateOutgoingSynchronizationShardTasksCounterVec->WithLabelValues(shard.Status.String()).Inc();
  if (shard.Status.IsInactiveOrEmpty()) return {Duration::zero(), Ok()};
  logging::Logger log = logging::With(ctx, syncLog_)
                            .With()
                            .Str("db", shard.Database)
                            .Str("col", shard.Collection)
                            .Int("shard", shard.ShardIndex)
                            .Str("target", remoteID)
                            .Build();
  log.Debug().Str("status", shard.Status.String()).Msg("updateOutgoingSynchronizationShardTasks");
  struct doneLine {
    const logging::Logger& log;
    const syncapi::SyncStatus& status;
    ~doneLine() { log.Debug().Str("status", status.String()).Msg("updateOutgoingSynchronizationShardTasks done"); }
  } done{log, shard.Status};
  const ShardKey key = shard.CreateShardKey();
  const auto failed = [&](const Error& err, std::string_view message) -> std::pair<Duration, corvanesync::Status> {
    log.Error().Err(err).Msg(message);
    return {Duration::zero(), Fail(err)};
  };
  const auto cancelAll = [&](const std::vector<syncapi::TaskInfo>& tasks) -> corvanesync::Status {
    for (const auto& task : tasks) {
      if (auto st = cfg_.taskAPI.CancelTask(ctx, task.ID); !st) {
        log.Error().Err(st.error()).Str("task", task.ID).Msg("Failed to cancel task");
        return st;
      }
    }
    return Ok();
  };

  if (shard.Status == syncapi::SyncStatusCancelling) {
    // A shard added again under its key since this copy was read is not
    // this pass's to tear down.
    if (const auto now = getOutgoingShardState(remoteID, key); now && !shard.IsSameEntry(*now)) {
      return {Duration::zero(), Ok()};
    }
    if (auto st = cancelAll(cfg_.taskAPI.Tasks(shardTaskFilter(remoteID, shard))); !st) return {Duration::zero(), st};
    if (const auto left = cfg_.taskAPI.Tasks(shardTaskFilter(remoteID, shard)); !left.empty()) {
      log.Warn().Int("tasks", left.size()).Msg("Still tasks left for outgoing shard synchronization");
      return {Duration::zero(), Ok()};
    }
    auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
      OutgoingSynchronizationState* t = driverTarget(s, remoteID, log);
      if (!t) return Fail(notChangedError());
      const ShardSynchronizationState* now = t->Shards.Find(key);
      if (!now || !shard.IsSameEntry(*now)) {
        log.Debug().Msg("Remote shard synchronization state is already gone");
        return Fail(notChangedError());
      }
      t->RemoveShardState(shard);
      return ShardChanges{{.Index = key}};
    });
    if (!st) return failed(st.error(), "Failed to remove synchronize shard state");
    log.Info().Msg("Cleaned outgoing synchronize shard state");
    return {Duration::zero(), Ok()};
  }

  if (!shard.Status.IsActive()) return {Duration::zero(), Ok()};
  // Only the shard as it is now decides: a new synchronization under the
  // target's ID may have replaced it since this copy was read.
  if (const auto current = getOutgoingShardState(remoteID, key);
      !current || !current->Channels.IsEqual(shard.Channels)) {
    return {Duration::zero(), Ok()};
  }
  if (shard.Status == syncapi::SyncStatusInitializing && shard.Reset) {
    if (const auto tasks = cfg_.taskAPI.Tasks(shardTaskFilter(remoteID, shard)); !tasks.empty()) {
      if (auto st = cancelAll(tasks); !st) return {Duration::zero(), st};
      return {kShardResetCancelledDelay, Ok()};
    }
    auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
      OutgoingSynchronizationState* t = driverTarget(s, remoteID, log);
      if (!t) return Fail(notChangedError());
      bool changed = false;
      t->UpdateShardState(shard.Database, shard.Collection, shard.ShardIndex,
                          [&](ShardSynchronizationState& sh, const ShardKey&) {
                            if (sh.Status != shard.Status) return;
                            sh.Reset = false;
                            changed = true;
                          });
      if (!changed) return Fail(notChangedError());
      return ShardChanges{{.Index = key}};
    });
    if (!st) return failed(st.error(), "Failed to update synchronize shard state");
  }

  // A task of this shard on other channels was left by a replaced
  // synchronization: it would feed channels the target no longer reads.
  std::vector<syncapi::TaskInfo> tasks;
  for (auto& task : cfg_.taskAPI.Tasks(shardTaskFilter(remoteID, shard))) {
    if (isShardTaskOn(task, shard.Channels)) {
      tasks.push_back(std::move(task));
    } else if (auto st = cancelAll({task}); !st) {
      return {Duration::zero(), st};
    }
  }
  if (tasks.empty()) {
    log.Debug().Msg("creating send-shard task");
    auto taskID = cfg_.taskAPI.RegisterTask(ctx, shardTaskOf(remoteID, shard));
    if (!taskID) return failed(taskID.error(), "Failed to register send-shard task");
    // The target may have been cancelled since this pass read the shard,
    // and its driver may have cancelled its tasks before this one existed:
    // then nobody else would ever cancel it.
    if (const auto now = getOutgoingShardState(remoteID, key); !now || !now->Channels.IsEqual(shard.Channels)) {
      if (auto st = cfg_.taskAPI.CancelTask(ctx, *taskID); !st) return failed(st.error(), "Failed to cancel task");
      return {Duration::zero(), Ok()};
    }
    log.Debug().Str("task", *taskID).Msg("Started send-shard task");
    return {kShardTaskRegisteredDelay, Ok()};
  }
  if (shard.Status == syncapi::SyncStatusInitializing) {
    log = log.With().Str("task", tasks.front().ID).Build();
    if (!tasks.front().IsAssigned()) {
      log.Debug().Int("tasks", tasks.size()).Msg("send-shard task was not assigned yet");
      return {kShardTaskUnassignedDelay, Ok()};
    }
    auto st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
      OutgoingSynchronizationState* t = driverTarget(s, remoteID, log);
      if (!t) return Fail(notChangedError());
      bool changed = false;
      t->UpdateShardState(shard.Database, shard.Collection, shard.ShardIndex,
                          [&](ShardSynchronizationState& sh, const ShardKey&) {
                            if (sh.Status != shard.Status) return;
                            sh.Status = syncapi::SyncStatusInitialSync;
                            sh.Volatile.StatusMessage = "task running";
                            sh.Reset = false;
                            changed = true;
                          });
      if (!changed) return Fail(notChangedError());
      return ShardChanges{{.Index = key}};
    });
    if (!st) return failed(st.error(), "Failed to update synchronize shard state");
  }
  return {Duration::zero(), Ok()};
}

}  // namespace corvanesync::syncmaster
