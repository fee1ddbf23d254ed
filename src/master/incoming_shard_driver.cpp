// The driver of one incoming shard, on the target side: it starts the
// shard's receive-shard task on a local worker, announces the shard at the
// source once the task has a worker, restarts the task after a reset or
// when it vanished, and tears the shard down when it is cancelled.
//
// The task works on the local name of the collection ("_jobs" is received
// into "_jobsbackup"), while the source and the state know the source's
// name. Both shard updates are compare-and-sets against the status the
// pass was given: a reset, cancellation or status report that came in
// since the loop read the shard is never overwritten.
#include <functional>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "cluster/access/system_collections.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "master/task_registry.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

constexpr Duration kIncomingShardTaskRegisteredDelay = std::chrono::milliseconds(1);
constexpr Duration kIncomingShardTaskUnassignedDelay = std::chrono::seconds(1);
constexpr Duration kIncomingShardResetCancelledDelay = std::chrono::seconds(10);
// From this many failed passes in a row on, a cancellation passes over
// failures at the source and of task cancellations: a source that is gone
// for good must not keep the shard forever.
constexpr int kIncomingShardCancelTolerance = 6;

using incomingShardResult = std::pair<Duration, corvanesync::Status>;

// What one pass works with; the steps of the two sequences.
class incomingShardPass {
 public:
  // The steps add fields to `log`.
  incomingShardPass(synchronizationService& service, synchronizationTaskAPI& tasks, Clock& clock, const Context& ctx,
                    const ShardSynchronizationState& shard, int recentErrors, std::string clusterID,
                    std::string localCollection, logging::Logger& log)
      : service_(service),
        tasks_(tasks),
        clock_(clock),
        ctx_(ctx),
        shard_(shard),
        recentErrors_(recentErrors),
        clusterID_(std::move(clusterID)),
        localCollection_(std::move(localCollection)),
        log_(log) {}

  incomingShardResult cancel() {
    // A shard added again under its key since this copy was read is not
    // this pass's to tear down, at the source nor here.
    const ShardKey key = shard_.CreateShardKey();
    if (const auto now = service_.getIncomingShardState(key); now && !shard_.IsSameEntry(*now)) {
      return {Duration::zero(), Ok()};
    }
    auto source = service_.createIncomingMasterClient();
    if (!source) return {Duration::zero(), Fail(errors::Wrap(source.error(), "Failed to create master client"))};
    struct closeClient {
      syncapi::API& c;
      ~closeClient() { (void)c.Close(); }
    } closing{**source};
    log_.Debug().Msg("Calling remote master to cancel outgoing synchronization...");
    auto cancelled = callSource(**source, "CancelOutgoingSynchronizeShard failed", [&]() -> corvanesync::Status {
      auto st = (*source)->Master()->CancelOutgoingSynchronizeShard(ctx_, clusterID_, shard_.Database,
                                                                    shard_.Collection, shard_.ShardIndex);
      // The source has the target but not the shard: nothing left to cancel there.
      if (!st && syncapi::IsNotFound(st.error())) return Ok();
      return st;
    });
    if (!cancelled) {
      log_.Error().Err(cancelled.error()).Msg("Call to remote master to cancel outgoing synchronize shard failed");
      if (recentErrors_ < kIncomingShardCancelTolerance) return {Duration::zero(), cancelled};
      log_.Error()
          .Err(cancelled.error())
          .Msg("Failed to cancel this shard many times now. Proceeding to cancel despite remote master error.");
    }
    for (const auto& task : tasks_.Tasks(filter())) {
      if (auto st = tasks_.CancelTask(ctx_, task.ID); !st) {
        log_.Error().Err(st.error()).Str("task", task.ID).Msg("Failed to cancel task");
        if (recentErrors_ < kIncomingShardCancelTolerance) return {Duration::zero(), st};
        log_.Error().Msg(
            "Failed to cancel this shard many times now. Proceeding to cancel despite task cancelation error.");
      }
    }
    if (const auto left = tasks_.Tasks(filter()); !left.empty()) {
      log_.Warn().Int("tasks", left.size()).Msg("Still tasks left for incoming shard synchronization");
      return {Duration::zero(), Ok()};
    }
    auto removed = service_.updateStateIncoming(ctx_, [&](SynchronizationState& s) -> Result<ShardChanges> {
      const ShardSynchronizationState* now = s.Incoming.Shards.Find(key);
      if (!now || !shard_.IsSameEntry(*now)) return Fail(notChangedError());
      s.Incoming.RemoveShardState(shard_);
      return ShardChanges{{.Index = key}};
    });
    if (!removed) return failed(removed.error(), "Failed to remove synchronize shard state");
    log_.Info().Msg("Cleaned incoming synchronize shard state");
    return {Duration::zero(), Ok()};
  }

  incomingShardResult start() {
    if (shard_.Status == syncapi::SyncStatusInitializing && shard_.Reset) {
      log_.Info().Msg("Initializing+Reset, check if tasks need to be canceled");
      if (const auto tasks = tasks_.Tasks(filter()); !tasks.empty()) {
        log_.Info().Int("tasks", tasks.size()).Msg("Canceling tasks");
        for (const auto& task : tasks) {
          if (auto st = tasks_.CancelTask(ctx_, task.ID); !st) {
            log_.Error().Err(st.error()).Str("task", task.ID).Msg("Failed to cancel task");
            return {Duration::zero(), st};
          }
        }
        // The next pass starts the task on the new channels.
        return {kIncomingShardResetCancelledDelay, Ok()};
      }
      auto cleared =
          service_.updateStateIncoming(ctx_, compareAndSet([](ShardSynchronizationState& sh) { sh.Reset = false; }));
      if (!cleared) return failed(cleared.error(), "Failed to update synchronize shard state");
    }

    const auto tasks = tasks_.Tasks(filter());
    if (tasks.empty()) return registerTask();
    if (shard_.Status != syncapi::SyncStatusInitializing) return {Duration::zero(), Ok()};

    log_ = log_.With().Str("task", tasks.front().ID).Build();
    if (!tasks.front().IsAssigned()) {
      log_.Debug().Int("tasks", tasks.size()).Msg("receive-shard task was not assigned yet");
      return {kIncomingShardTaskUnassignedDelay, Ok()};
    }
    auto source = service_.createIncomingMasterClient();
    if (!source) return failed(source.error(), "Failed to create master client");
    struct closeClient {
      syncapi::API& c;
      ~closeClient() { (void)c.Close(); }
    } closing{**source};
    const syncapi::OutgoingSynchronizeShardRequest request{.Channels = shard_.Channels};
    auto announced = callSource(**source, "OutgoingSynchronizeShard failed", [&]() -> corvanesync::Status {
      return (*source)->Master()->OutgoingSynchronizeShard(ctx_, clusterID_, shard_.Database, shard_.Collection,
                                                           shard_.ShardIndex, request);
    });
    if (!announced) {
      return failed(announced.error(),
                    "Failed to config shard synchronization on outgoing cluster (OutgoingSynchronizeShard)");
    }
    auto confirmed = service_.updateStateIncoming(ctx_, compareAndSet([](ShardSynchronizationState& sh) {
                                                    sh.Status = syncapi::SyncStatusInitialSync;
                                                    sh.Volatile.StatusMessage = "task running";
                                                  }));
    if (!confirmed) return failed(confirmed.error(), "Failed to update synchronize shard state");
    return {Duration::zero(), Ok()};
  }

 private:
  std::vector<TaskPredicate> filter() const {
    return {TaskPredicates::ByShardIndex(static_cast<int>(shard_.ShardIndex)),
            TaskPredicates::ByCollection(localCollection_), TaskPredicates::ByDatabase(shard_.Database),
            TaskPredicates::ByType(syncapi::TaskTypeReceiveShard), TaskPredicates::ByTarget(incomingTargetID)};
  }

  incomingShardResult registerTask() {
    const syncapi::TaskData task{.Type = syncapi::TaskTypeReceiveShard,
                                 .Persistent = false,
                                 .Channels = {.Data = shard_.Channels.Data, .Control = shard_.Channels.Control},
                                 .TargetID = incomingTargetID,
                                 .Database = shard_.Database,
                                 .Collection = localCollection_,
                                 .ShardIndex = static_cast<int>(shard_.ShardIndex)};
    auto taskID = tasks_.RegisterTask(ctx_, task);
    if (!taskID) return failed(taskID.error(), "Failed to register receive-shard task");
    // The incoming synchronization may have been cancelled since this pass
    // read the shard, and its driver may have cancelled the incoming tasks
    // before this one existed: then nobody else would ever cancel it.
    if (!service_.getIncomingShardState(shard_.CreateShardKey())) {
      if (auto st = tasks_.CancelTask(ctx_, *taskID); !st) return failed(st.error(), "Failed to cancel task");
      return {Duration::zero(), Ok()};
    }
    log_.Debug().Str("task", *taskID).Msg("Started receive-shard task");
    return {kIncomingShardTaskRegisteredDelay, Ok()};
  }

  // `call` after the source's endpoints were synchronized, retried for
  // outgoingMasterTimeout. A 4xx answer ends the retries at once (the
  // client marks it permanent), and so does the end of the pass's context.
  corvanesync::Status callSource(syncapi::API& source, std::string_view failedMessage,
                                 const std::function<corvanesync::Status()>& call) {
    const auto attemptFailed = [&](const Error& err, std::string_view message) -> corvanesync::Status {
      log_.Debug().Err(err).Msg(message);
      return Fail(err);
    };
    return retry::Retry(
        ctx_,
        [&]() -> corvanesync::Status {
          if (auto synced = source.SynchronizeMasterEndpoints(ctx_); !synced) {
            return attemptFailed(synced.error(), "Failed to synchronize remote (source) master endpoints");
          }
          if (auto st = call(); !st) return attemptFailed(st.error(), failedMessage);
          return Ok();
        },
        outgoingMasterTimeout, clock_);
  }

  // The update of the shard's entry by `change`, when the entry still has
  // the status this pass was given.
  FuncUpdateState compareAndSet(std::function<void(ShardSynchronizationState&)> change) const {
    return [this, change = std::move(change)](SynchronizationState& s) -> Result<ShardChanges> {
      bool changed = false;
      const bool found = s.Incoming.UpdateShardState(
          shard_.Database, shard_.Collection, shard_.ShardIndex, [&](ShardSynchronizationState& sh, const ShardKey&) {
            if (sh.Status != shard_.Status) {
              log_.Warn()
                  .Str("foundState", sh.Status.String())
                  .Str("expectedState", shard_.Status.String())
                  .Msg("Incoming shard state has wrong status. Not making any changes");
              return;
            }
            change(sh);
            changed = true;
          });
      if (!found) log_.Error().Msg("Incoming shard state not found, cannot update incoming state");
      if (!changed) return Fail(notChangedError());
      return ShardChanges{{.Index = shard_.CreateShardKey()}};
    };
  }

  incomingShardResult failed(const Error& err, std::string_view message) const {
    log_.Error().Err(err).Msg(message);
    return {Duration::zero(), Fail(err)};
  }

  synchronizationService& service_;
  synchronizationTaskAPI& tasks_;
  Clock& clock_;
  const Context& ctx_;
  const ShardSynchronizationState& shard_;
  const int recentErrors_;
  const std::string clusterID_;
  const std::string localCollection_;
  logging::Logger& log_;
};

}  // namespace

std::pair<Duration, corvanesync::Status> synchronizationService::updateIncomingSynchronizationShardTasks(
    const Context& ctx, const ShardSynchronizationState& shard, int recentErrors) {
  updateIncomingSynchronizationShardTasksCounterVec->WithLabelValues(shard.Status.String()).Inc();
  if (shard.Status.IsInactiveOrEmpty()) return {Duration::zero(), Ok()};
  std::string clusterID = readState([](const SynchronizationState& s) { return s.ClusterID; });
  std::string localCollection = access::GetLocalCollectionName(shard.Collection);
  logging::LoggerBuilder fields = logging::With(ctx, syncLog_).With();
  fields.Str("db", shard.Database)
      .Str("col", shard.Collection)
      .Int("shard", shard.ShardIndex)
      .Int("recent-errors", recentErrors);
  if (localCollection != shard.Collection) fields.Str("local-col", localCollection);
  logging::Logger log = fields.Build();
  log.Debug().Str("status", shard.Status.String()).Msg("updateIncomingSynchronizationShardTasks");
  struct doneLine {
    const logging::Logger& log;
    const syncapi::SyncStatus& status;
    ~doneLine() { log.Debug().Str("status", status.String()).Msg("updateIncomingSynchronizationShardTasks done"); }
  } done{log, shard.Status};

  incomingShardPass pass(*this, cfg_.taskAPI, clock_, ctx, shard, recentErrors, std::move(clusterID),
                         std::move(localCollection), log);
  if (shard.Status == syncapi::SyncStatusCancelling) return pass.cancel();
  if (shard.Status.IsActive()) return pass.start();
  return {Duration::zero(), Ok()};
}

std::optional<ShardSynchronizationState> synchronizationService::getIncomingShardState(const ShardKey& shardKey) const {
  return readState([&](const SynchronizationState& s) -> std::optional<ShardSynchronizationState> {
    if (!s.Incoming.Status.IsActive()) return std::nullopt;
    const auto* shard = s.Incoming.Shards.Find(shardKey);
    if (!shard) return std::nullopt;
    return *shard;
  });
}

}  // namespace corvanesync::syncmaster
