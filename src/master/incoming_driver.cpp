// The driver of the incoming synchronization as a whole: one pass of the
// "incoming" loop. An "initializing" synchronization learns the source's
// facts, prepares this cluster (system collections, read-only), starts the
// persistent receive-inventory task and asks the source to start its
// outgoing side; a "cancelling" one is told to the source and torn down
// here. Every failing step ends the pass with its error and the next pass
// starts the sequence again from its beginning, so each step may run more
// than once.
#include <optional>

#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "base/utils/defer.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/incoming_sync.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// How long the cancellation waits for the source to let go of this cluster.
constexpr Duration kIncomingSourceInactiveTimeout = std::chrono::seconds(60);

syncapi::TaskData receiveInventoryTaskOf(const std::string& dataChannel) {
  return {.Type = syncapi::TaskTypeReceiveInventory,
          .Persistent = true,
          .Channels = {.Data = dataChannel, .Control = {}},
          .TargetID = incomingTargetID,
          .Database = {},
          .Collection = {},
          .ShardIndex = 0};
}

std::vector<TaskPredicate> receiveInventoryTaskFilter() {
  return {TaskPredicates::ByType(syncapi::TaskTypeReceiveInventory), TaskPredicates::ByTarget(incomingTargetID)};
}

}  // namespace

bool sourceReleasedTarget(const syncapi::SyncInfo& sourceStatus, const std::string& clusterID) {
  return !sourceStatus.GetOutgoingStatus(clusterID);
}

corvanesync::Status synchronizationService::retryOnClock(
    const Context& ctx, Duration bound, const std::function<corvanesync::Status(const Context&)>& attempt) {
  // The bound and the pauses between attempts are read on the service's
  // clock, as every other wait of the service.
  const ScopedContext bounded(WithTimeoutOn(ctx, bound, clock_));
  return retry::RetryWithContext(bounded.ctx(), attempt, bound);
}

corvanesync::Status synchronizationService::updateIncomingSynchronizationTasks(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  const auto [status, clusterID, cancellation] = readState([](const SynchronizationState& s) {
    return std::tuple(s.Incoming.Status, s.ClusterID, s.Incoming.Cancellation);
  });
  updateIncomingSynchronizationTasksCounterVec->WithLabelValues(status.String()).Inc();
  if (status.IsInactiveOrEmpty()) return Ok();
  log.Debug().Str("status", status.String()).Msg("updateIncomingSynchronizationTasks");
  struct doneLine {
    const logging::Logger& log;
    const syncapi::SyncStatus& status;
    ~doneLine() { log.Debug().Str("status", status.String()).Msg("updateIncomingSynchronizationTasks done"); }
  } done{log, status};

  if (status == syncapi::SyncStatusCancelling) return cancelIncomingSynchronization(ctx, log, clusterID, cancellation);
  if (status == syncapi::SyncStatusInitializing) {
    return initializeIncomingSynchronization(ctx, log, status, clusterID);
  }
  return Ok();
}

corvanesync::Status synchronizationService::initializeIncomingSynchronization(const Context& ctx,
                                                                              const logging::Logger& log,
                                                                              const syncapi::SyncStatus& status,
                                                                              const std::string& clusterID) {
  auto client = createIncomingMasterClient();
  if (!client) {
    log.Error().Err(client.error()).Msg("Failed to create master client");
    return Fail(client.error());
  }
  syncapi::API& source = **client;
  utils::Defer closing{[&] { (void)source.Close(); }};

  syncapi::VersionInfo version;
  std::string sourcePrefix;
  syncapi::MessageQueueConfigExt sourceQueue;
  auto learned = retryOnClock(ctx, outgoingMasterTimeout, [&](const Context& attempt) -> corvanesync::Status {
    if (auto st = source.SynchronizeMasterEndpoints(attempt); !st) {
      log.Debug().Err(st.error()).Msg("Failed to synchronize remote (source) master endpoints");
      return Fail(st.error());
    }
    auto v = source.Version(attempt);
    if (!v) {
      log.Debug().Err(v.error()).Msg("Failed to reach remote (source) master");
      return Fail(v.error());
    }
    auto prefix = source.Master()->ChannelPrefix(attempt);
    if (!prefix) {
      log.Debug().Err(prefix.error()).Msg("Failed to get channel prefix from remote (source) master");
      return Fail(prefix.error());
    }
    auto queue = source.Master()->CreateMessageQueueConfig(attempt);
    if (!queue) {
      log.Debug().Err(queue.error()).Msg("Failed to get MQ config from remote (source) master");
      return Fail(queue.error());
    }
    version = std::move(*v);
    sourcePrefix = std::move(*prefix);
    sourceQueue = std::move(*queue);
    return Ok();
  });
  if (!learned) {
    log.Error().Err(learned.error()).Msg("Failed to get information from remote (source) master");
    return learned;
  }
  log.Info().Msgf("Reached remote master, found version {} / {}, found channel prefix {}", version.Version,
                  version.Build, sourcePrefix);

  log.Debug().Msg("saving incoming synchronization state");
  const syncapi::Endpoint sourceEndpoints = source.Endpoint();
  auto saved = updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    IncomingSynchronizationState& in = s.Incoming;
    in.Source = sourceEndpoints;
    in.SourceChannelPrefix = sourcePrefix;
    in.TargetChannelPrefix = cfg_.myChannelPrefix;
    // No expiry: the source's token is renewed at the next chance.
    in.RemoteMessageQueueConfig = {};
    static_cast<syncapi::MessageQueueConfig&>(in.RemoteMessageQueueConfig) =
        static_cast<const syncapi::MessageQueueConfig&>(sourceQueue);
    return ShardChanges{};
  });
  if (!saved) {
    log.Error().Err(saved.error()).Msg("Failed to update synchronization state");
    return saved;
  }

  const auto local = cfg_.client->ClientV2();
  // Changes of the cluster carry no leadership condition of their own.
  const auto leading = [&] { return access::CheckConditions(ctx, cfg_.agencyController); };
  log.Info().Msg("Preparing system collections for synchronization");
  CS_CHECK(leading());
  if (auto st = access::PrepareSystemCollectionsForIncomingSync(ctx, log, *local); !st) {
    log.Error().Err(st.error()).Msg("Failed to prepare system collection for synchronization");
    return st;
  }
  log.Info().Msg("Prepared system collections for synchronization");
  CS_CHECK(leading());
  if (auto st = local->SetServerMode(ctx, driver::ServerModeReadOnly); !st) {
    log.Error().Err(st.error()).Msg("Couldn't enable readonly mode");
    return st;
  }

  if (cfg_.taskAPI.Tasks(receiveInventoryTaskFilter()).empty()) {
    log.Debug().Msg("creating channel for receive-inventory task");
    auto channel = cfg_.mqAPI.CreateMessageQueueTopic(ctx, cfg_.myChannelPrefix);
    if (!channel) {
      log.Error().Err(channel.error()).Msg("Failed to create data channel topic");
      return Fail(channel.error());
    }
    log.Debug().Msg("creating receive-inventory task");
    auto taskID = cfg_.taskAPI.RegisterTask(ctx, receiveInventoryTaskOf(*channel));
    if (!taskID) {
      log.Error().Err(taskID.error()).Msg("Failed to register receive-inventory task");
      return Fail(taskID.error());
    }
    log.Debug().Msg("waiting for assignment of receive-inventory task");
    // Bounded, and cut short once the synchronization no longer
    // initializes: a cancellation meanwhile is acted on by the next pass.
    waitForInventoryAssignment(ctx, *taskID, [&] {
      return readState([](const SynchronizationState& s) { return s.Incoming.Status; }) ==
             syncapi::SyncStatusInitializing;
    });
    log.Debug().Str("task", *taskID).Msg("Started receive-inventory task");
  }
  const auto tasks = cfg_.taskAPI.Tasks(receiveInventoryTaskFilter());
  if (tasks.empty() || !tasks.front().IsAssigned()) {
    log.Warn().Int("task-count", tasks.size()).Msg("Expected 1 assigned task");
    return Ok();
  }

  // One local configuration for every attempt: an attempt whose answer was
  // lost may have reached the source, which keeps the configuration of a
  // target it knows; the token recorded below is then still the one it
  // holds.
  std::optional<syncapi::MessageQueueConfigExt> localQueue;
  ClientTokenExpiration expiresAt;
  CS_CHECK(retryOnClock(ctx, outgoingMasterTimeout, [&](const Context& attempt) -> corvanesync::Status {
    if (!localQueue) {
      localQueue = CS_TRY(cfg_.mqAPI.CreateMessageQueueConfig(attempt));
      expiresAt = NewClientTokenExpiration(localQueue->TokenTTL, clock_);
    }
    syncapi::OutgoingSynchronizationRequest request;
    request.ID = clusterID;
    request.Target = cfg_.getMasterEndpoint(false);
    request.Channels.Inventory = tasks.front().Task.Channels.Data;
    request.MessageQueueConfig = static_cast<const syncapi::MessageQueueConfig&>(*localQueue);
    CS_CHECK(source.Master()->OutgoingSynchronization(attempt, request));
    // Memory only: the token handed to the source, and when it runs out.
    return updateStateIncoming(attempt, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.expiresAt = expiresAt;
      s.Incoming.handedToken = localQueue->Authentication.ClientToken;
      return ShardChanges{};
    });
  }));
  CS_CHECK_WRAP(changeIncomingStatus(ctx, status, syncapi::SyncStatusInitialSync, "initializing state finished"),
                "changeIncomingStatus failed");
  return Ok();
}

corvanesync::Status synchronizationService::cancelIncomingSynchronization(
    const Context& ctx, const logging::Logger& log, const std::string& clusterID,
    const SynchronizationStateCancellation& cancellation) {
  auto client = createIncomingMasterClient();
  if (!client) {
    log.Error().Err(client.error()).Msg("Failed to create master client");
    return Fail(client.error());
  }
  syncapi::API& source = **client;
  utils::Defer closing{[&] { (void)source.Close(); }};

  // CancelSynchronization always records a bound; a record without one
  // gets the bound of the other calls to the source.
  const Duration cancelTimeout = cancellation.OutgoingSynchronizationTimeout > Duration::zero()
                                     ? cancellation.OutgoingSynchronizationTimeout
                                     : outgoingMasterTimeout;
  log.Debug().Dur("timeout", cancelTimeout).Msg("Calling remote master to cancel outgoing synchronization...");
  Error aborted;
  const auto told = retryOnClock(ctx, cancelTimeout, [&](const Context& attempt) -> corvanesync::Status {
    if (auto st = source.SynchronizeMasterEndpoints(attempt); !st) {
      log.Debug().Err(st.error()).Msg("Failed to synchronize remote (source) master endpoints");
      return Fail(st.error());
    }
    auto st = source.Master()->CancelOutgoingSynchronization(attempt, clusterID, cancellation.SourceServerMode);
    // A source that does not know this cluster has nothing to cancel.
    if (!st && syncapi::IsNotFound(st.error())) return Ok();
    return st;
  });
  if (!told) {
    log.Error().Err(told.error()).Msg("Call to remote master to cancel outgoing synchronization failed");
    if (!cancellation.Force) return Fail(errors::Wrap(told.error(), "CancelOutgoingSynchronization failed"));
    log.Warn().Msg("Continuing to cancel synchronization without having updated the remote master");
    aborted = told.error();
  }

  const std::vector<TaskPredicate> incomingTasks = {TaskPredicates::ByTarget(incomingTargetID)};
  for (const auto& task : cfg_.taskAPI.Tasks(incomingTasks)) {
    if (auto st = cfg_.taskAPI.CancelTask(ctx, task.ID); !st) {
      log.Error().Err(st.error()).Str("task", task.ID).Msg("Failed to cancel task");
      return st;
    }
  }
  if (const auto left = cfg_.taskAPI.Tasks(incomingTasks); !left.empty()) {
    log.Warn().Int("tasks", left.size()).Msg("Still tasks left for incoming synchronization");
    return Ok();
  }

  if (told) {
    auto released =
        retryOnClock(ctx, kIncomingSourceInactiveTimeout, [&](const Context& attempt) -> corvanesync::Status {
          auto status = source.Master()->Status(attempt, syncapi::GetSyncStatusDetails("short"));
          if (!status) return Fail(errors::Wrap(status.error(), "failed to get source DC status"));
          if (sourceReleasedTarget(*status, clusterID)) return Ok();
          return Fail(errors::Newf(
              "source DC should be in \"{}\" state, but it is in \"{}\" state", syncapi::SyncStatusInactive.String(),
              status->GetOutgoingStatus(clusterID).value_or(syncapi::SyncStatusInactive).String()));
        });
    if (!released) {
      log.Warn()
          .Err(released.error())
          .Msg("Continuing to cancel synchronization without having correct source DC state");
      aborted = released.error();
    }
  }

  // A deposed leader's pass must not run beside its successor's (count,
  // truncate and copy interleaved): each change of the cluster first checks
  // the leadership, which the changes themselves do not carry.
  const auto leading = [&] { return access::CheckConditions(ctx, cfg_.agencyController); };
  const auto local = cfg_.client->ClientV2();
  CS_CHECK(leading());
  CS_CHECK_WRAP(local->SetServerMode(ctx, driver::ServerModeDefault), "can not set default server mode");
  log.Info().Msg("Restoring system collections for normal operations");
  CS_CHECK(leading());
  CS_CHECK_WRAP(access::RestoreSystemCollectionsAfterIncomingSync(ctx, log, *local),
                "failed to restore system collection after synchronization");
  log.Info().Msg("Restored system collections for normal operations");
  if (cancellation.TargetServerMode == driver::ServerModeReadOnly) {
    log.Info().Msg("Server mode is read-only on purpose after cancellation");
    CS_CHECK(leading());
    CS_CHECK_WRAP(local->SetServerMode(ctx, driver::ServerModeReadOnly), "can not set read-only server mode");
  }
  CS_CHECK_WRAP(updateStateIncoming(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      s.Incoming.Reset();
                                      s.Incoming.Cancellation.Aborted = static_cast<bool>(aborted);
                                      return ShardChanges{};
                                    }),
                "failed to cleanup synchronization state");
  log.Info().Msg("Cleaned incoming synchronization state");
  return Ok();
}

}  // namespace corvanesync::syncmaster
