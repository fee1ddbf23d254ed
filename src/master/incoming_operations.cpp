// The operations with which a caller makes this master the target of a
// synchronization and steers it. Each validates, talks to the source where
// it must, records the outcome in the incoming record through updateState
// and fires the update trigger; the incoming drivers do the work.
//
// The request's credentials (client certificate and key, token, CA) reach
// only the client cache and the stored state: log lines name endpoints
// only, and no error built here quotes the authentication.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logging/service.h"
#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "master/compatibility.h"
#include "master/synchronization_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// The length of a cluster ID drawn for a new incoming synchronization.
constexpr size_t kIncomingClusterIDLength = 20;
// A forced cancellation must leave the source at least this long.
constexpr Duration kIncomingMinForceTimeout = std::chrono::seconds(15);
// What an unforced cancellation leaves the source.
constexpr Duration kIncomingDefaultOutgoingTimeout = std::chrono::seconds(120);
// How often waitForCancellation asks.
constexpr Duration kIncomingCancellationPollInterval = std::chrono::seconds(1);

// The standard error stays underneath the message, so syncapi::IsPreconditionFailed still
// recognizes the result. The text reads outward in: "synchronization is being cancelled" becomes
// "synchronization is being cancelled: precondition failed".
Error incomingPrecondition(std::string_view message) {
  return errors::WithMessage(syncapi::PreconditionFailedError(), message);
}

// "[a b]": how the stored source is quoted to a caller.
std::string incomingEndpointList(const syncapi::Endpoint& endpoints) {
  return fmt::format("[{}]", fmt::join(endpoints.Entries(), " "));
}

// The gate of both barrier operations. Cancelling, inactive and the empty status of a master that
// was never configured all count as not active.
bool incomingSyncActive(const syncapi::SyncStatus& status) {
  return status == syncapi::SyncStatusInitializing || status == syncapi::SyncStatusInitialSync ||
         status == syncapi::SyncStatusRunning;
}

// The outgoing target whose endpoint shares one with `source`, if any.
const OutgoingSynchronizationState* reverseIncomingTarget(const SynchronizationState& s,
                                                          const syncapi::Endpoint& source) {
  // Targets may be unset, which means that there is nothing to compare with.
  if (!s.Outgoing.Targets) return nullptr;
  for (const auto& [id, target] : *s.Outgoing.Targets) {
    // One shared endpoint is enough for a match; the lists need not be equal. The pointer returned
    // leads into `s`, so it must not be used after the state it was found in, which is why
    // Synchronize looks and logs inside its update callback.
    if (!target.Target.Intersection(source).IsEmpty()) return &target;
  }
  return nullptr;
}

}  // namespace

// Copies the incoming record within readState and builds the client from that copy afterwards. The
// client therefore reflects the source and credentials at the time of the call; a later change of
// the record does not reach it.
Result<std::shared_ptr<syncapi::API>> synchronizationService::createIncomingMasterClient() const {
  const IncomingSynchronizationState incoming =
      readState([](const SynchronizationState& s) { return s.Incoming.Clone(); });
  return CS_TRY_WRAP(incoming.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints),
                     "CreateMasterClient failed");
}

// A dry run of the checks in Synchronize: the record it fills is a local one, and nothing is
// stored or triggered. Incompatibilities are returned as data in the answer, while an error means
// that the comparison could not be made, with 503 when the source could not be reached. The switch
// that disallows incoming synchronization is not consulted here.
Result<syncapi::SyncCompatibility> synchronizationService::CheckCompatibility(
    const Context& ctx, syncapi::MasterAPI& targetMasters, const syncapi::SynchronizationRequest& request) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  CS_CHECK(request.Validate());
  IncomingSynchronizationState fresh;
  // The cast assigns just the request part of the record. The rest keeps its defaults, since a
  // record is needed here merely because CreateMasterClient is a method of it.
  static_cast<syncapi::SynchronizationRequest&>(fresh) = request;
  auto source = fresh.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints);
  if (!source) {
    return Fail(syncapi::NewStatusError(
        503, fmt::format("failed to create source master client: {}", source.error().Message())));
  }
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    return Fail(syncapi::NewStatusError(
        503, fmt::format("failed to synchronize source master endpoints: {}", synced.error().Message())));
  }
  compatibilityFindings found = CS_TRY(checkCompatibility(ctx, log, *(*source)->Master(), targetMasters, *cfg_.client));
  return syncapi::SyncCompatibility{.Errors = std::move(found.errors), .Warnings = std::move(found.warnings)};
}

// Everything that needs the source (endpoints, compatibility, queue configuration) is fetched
// before updateStateIncoming, so a failing source leaves the stored state untouched. The callback
// then decides against the current state whether the request is new, a repeat or a conflict. A
// repeat of the configured synchronization succeeds without restarting anything.
corvanesync::Status synchronizationService::Synchronize(const Context& ctx, syncapi::MasterAPI& targetMasters,
                                                        const syncapi::SynchronizationRequest& request) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  // This comes before the validation, so an invalid request gets the same precondition error here
  // as a valid one.
  if (cfg_.incomingSyncDisallowed) {
    log.Info().Msg("Got Synchronize request, but sync is not allowed for this instance");
    return Fail(incomingPrecondition("incoming sync is not allowed for this instance"));
  }
  log.Info().Strs("endpoint", request.Source.Entries()).Msg("Configuring incoming synchronization");
  CS_CHECK(request.Validate());

  IncomingSynchronizationState fresh;
  static_cast<syncapi::SynchronizationRequest&>(fresh) = request;
  // The client comes from a temporary record built from the request, because the stored record
  // must not change until all checks have passed.
  auto source = fresh.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints);
  if (!source) {
    log.Warn().Err(source.error()).Msg("Failed to create remote (source) master client");
    return Fail(syncapi::NewStatusError(
        400, fmt::format("Failed to create remote master client: {}", source.error().Message())));
  }
  // The endpoint list read below is the one that gets stored, so it has to be brought up to date
  // from the source's masters first.
  if (auto synced = (*source)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Fail(syncapi::NewStatusError(
        412, fmt::format("Failed to synchronize remote master endpoints: {}", synced.error().Message())));
  }
  const syncapi::Endpoint endpoints = (*source)->Endpoint();
  // The sizes decide just about this log line. What is compared and stored further down is
  // `endpoints`, whatever the request listed.
  if (endpoints.size() != request.Source.size()) {
    log.Info()
        .Strs("requested-endpoint", request.Source.Entries())
        .Strs("synchronized-endpoint", endpoints.Entries())
        .Msg("Found other master endpoints");
  }

  auto found = checkCompatibility(ctx, log, *(*source)->Master(), targetMasters, *cfg_.client);
  if (!found) {
    log.Error().Err(found.error()).Msg("It is not possible to turn on synchronization");
    return Fail(found.error());
  }
  const syncapi::SyncCompatibility compatibility{.Errors = std::move(found->errors),
                                                 .Warnings = std::move(found->warnings)};
  // IsForce decides how warnings are treated: they stop a request whose Force is explicitly false,
  // while a request that leaves Force unset passes with them. The refusal carries the findings as
  // JSON text, such as one starting with {"warnings":[.
  if (auto incompatible = compatibility.ConvertToError(request.IsForce()); !incompatible) {
    return Fail(incomingPrecondition(incompatible.error().Message()));
  }

  // This configuration includes the token for the source's queue, so the log line below names the
  // endpoints and the token's lifetime and leaves the authentication out.
  auto mqConfig = (*source)->Master()->CreateMessageQueueConfig(ctx);
  if (!mqConfig) {
    log.Warn().Err(mqConfig.error()).Msg("Failed to get MQ config from remote (source) master");
    return Fail(syncapi::NewStatusError(
        412, fmt::format("Failed to fetch remote MQ configuration: {}", mqConfig.error().Message())));
  }
  log.Info()
      .Strs("endpoints", mqConfig->Endpoints.Entries())
      .Str("ttl", utils::FormatDuration(mqConfig->TokenTTL))
      .Msg("Fetched remote MQ config");

  // Set by the callback when a new synchronization was recorded, and read after the update
  // succeeded. A repeat or a mere change of endpoints leaves it false.
  bool trigger = false;
  CS_CHECK_WRAP(updateStateIncoming(
                    ctx,
                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                      // Resetting it here keeps the result right should the callback run more than
                      // once: a value from an earlier run must not survive into one that ends
                      // differently.
                      trigger = false;
                      IncomingSynchronizationState& in = s.Incoming;
                      // Checked before the comparison with the stored request, so even an
                      // identical request is refused during a cancellation instead of being
                      // answered as unchanged.
                      if (in.Status == syncapi::SyncStatusCancelling) {
                        log.Info().Msg("synchronization is being cancelled");
                        return Fail(incomingPrecondition("synchronization is being cancelled"));
                      }
                      // A fresh clone for this run of the callback. It is moved into the record
                      // below, which must not use up the caller's request.
                      syncapi::SynchronizationRequest wanted = request.Clone();
                      wanted.Source = endpoints;
                      // Sameness tolerates a source list that merely overlaps, but not another
                      // certificate. With [a b] stored, a request for [b a] is equal as a set and
                      // ends in notChangedError, which the caller sees as success without a write.
                      // A request for [b c] under the same credentials replaces the source and
                      // keeps the status and the queue configuration.
                      if (in.IsSame(wanted)) {
                        if (in.Source.Equals(endpoints)) return Fail(notChangedError());
                        in.Source = endpoints;
                        return ShardChanges{};
                      }
                      // Reaching this point means the request differs from the stored one. A
                      // configured source is not overwritten by it; the caller learns which source
                      // is in the way.
                      if (!in.Source.IsEmpty()) {
                        log.Info()
                            .Strs("existing-endpoint", in.Source.Entries())
                            .Strs("new-endpoint", endpoints.Entries())
                            .Msg("synchronization already configured");
                        return Fail(errors::WithMessagef(syncapi::PreconditionFailedError(),
                                                         "synchronization already configured to {}",
                                                         incomingEndpointList(in.Source)));
                      }
                      // The check uses the endpoints the source reported, not those requested, so
                      // a target is also found when the caller named the source by other
                      // addresses. Without it two clusters could be set to feed each other.
                      if (const auto* reverse = reverseIncomingTarget(s, endpoints)) {
                        log.Info()
                            .Str("target-id", reverse->ID)
                            .Strs("target-endpoint", reverse->Target.Entries())
                            .Strs("new-endpoint", endpoints.Entries())
                            .Msg("synchronization already configured");
                        return Fail(incomingPrecondition("synchronization already configured in reverse direction"));
                      }
                      // An existing ID is kept, because the source knows this cluster by it: it is
                      // passed along with the barrier calls and looked up in the source's status
                      // when waiting for a cancellation.
                      if (s.ClusterID.empty()) {
                        s.ClusterID = utils::RandomAlphanumeric(kIncomingClusterIDLength);
                      }
                      static_cast<syncapi::SynchronizationRequest&>(in) = std::move(wanted);
                      // The assignment below covers the base part only. Clearing the whole value
                      // first keeps fields that the stored type adds from surviving out of an
                      // earlier synchronization.
                      in.RemoteMessageQueueConfig = {};
                      static_cast<syncapi::MessageQueueConfig&>(in.RemoteMessageQueueConfig) =
                          static_cast<const syncapi::MessageQueueConfig&>(*mqConfig);
                      in.Status = syncapi::SyncStatusInitializing;
                      trigger = true;
                      return ShardChanges{};
                    }),
                "failed to update incoming sync");
  // Fired after the update has succeeded, so whoever reacts to the trigger finds the new record in
  // place.
  if (trigger) TriggerUpdate();
  return Ok();
}

// Marks the incoming synchronization as cancelling, stores the options and leaves the actual work
// to be done after the trigger. Calling it again during a cancellation is allowed: the new options
// replace the old ones and the answer's Cancelling flag tells the caller that one was already
// under way.
Result<syncapi::CancelSynchronizationResponse> synchronizationService::CancelSynchronization(
    const Context& ctx, const syncapi::CancelSynchronizationRequest& request) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  log.Info().Msg("Cancelling incoming synchronization");
  syncapi::CancelSynchronizationResponse response;
  // The client is built before the state changes. Without a configured source the call already
  // fails here, with the client cache's error about missing endpoints. The client is also kept for
  // the wait at the end.
  auto source = CS_TRY_WRAP(createIncomingMasterClient(), "can not create source master client");

  CS_CHECK_WRAP(
      updateStateIncoming(ctx,
                          [&](SynchronizationState& s) -> Result<ShardChanges> {
                            IncomingSynchronizationState& in = s.Incoming;
                            // The answer is filled from the state this run of the callback sees,
                            // so it starts out empty each time.
                            response = {};
                            response.ClusterID = s.ClusterID;
                            response.Source = in.Source;
                            if (in.Source.IsEmpty()) {
                              return Fail(incomingPrecondition("no synchronization is configured"));
                            }
                            // Has to be read before the status is overwritten below; afterwards it
                            // would be true for a first cancellation as well.
                            response.Cancelling = in.Status == syncapi::SyncStatusCancelling;
                            // The three options are assigned unconditionally, so a second call
                            // that leaves one out resets it rather than keeping the earlier value.
                            in.Cancellation.Force = request.Force;
                            in.Cancellation.TargetServerMode = request.TargetServerMode;
                            in.Cancellation.SourceServerMode = request.SourceServerMode;
                            if (request.Force) {
                              // The bound itself is accepted: 15 seconds passes and 14 seconds is
                              // a bad request. The status is still unchanged at this point.
                              if (request.ForceTimeout < kIncomingMinForceTimeout) {
                                return Fail(errors::WithMessagef(syncapi::BadRequestError(),
                                                                 "timeout is too short. Must be longer than {}",
                                                                 utils::FormatDuration(kIncomingMinForceTimeout)));
                              }
                              in.Cancellation.OutgoingSynchronizationTimeout = request.ForceTimeout;
                            } else {
                              // A ForceTimeout sent without Force is ignored.
                              in.Cancellation.OutgoingSynchronizationTimeout = kIncomingDefaultOutgoingTimeout;
                            }
                            in.Status = syncapi::SyncStatusCancelling;
                            return ShardChanges{};
                          }),
      "updateStateIncoming failed");
  TriggerUpdate();
  log.Info()
      .Bool("force", request.Force)
      .Dur("force_timeout", request.ForceTimeout)
      .Bool("already_cancelled", response.Cancelling)
      .Str("source_server_mode", request.SourceServerMode)
      .Dur("timeout", request.WaitTimeout)
      .Str("target_server_mode", request.TargetServerMode)
      .Msg("The synchronization has been set to be inactive");

  // A zero WaitTimeout returns as soon as the cancellation is recorded. With a positive one the
  // call blocks until both sides are done or the time is up.
  if (request.WaitTimeout > Duration::zero()) {
    response.Message =
        "The field 'WaitTimeout' is deprecated and will be removed in the future. After cancelling request please "
        "use \"/_api/sync\" endpoint to fetch status and check if synchronization is cancelled";
    // A failed wait turns the answer into an error but undoes nothing: the cancellation is stored
    // and triggered by then, and goes on.
    auto waited = waitForCancellation(ctx, *source, request.WaitTimeout, [&](const Error* err, const std::string& m) {
      auto line = log.Info();
      if (err) line.Err(*err);
      line.Msg(m);
    });
    if (!waited) {
      if (syncapi::IsRequestTimeout(waited.error())) log.Warn().Msg("Synchronization did not became inactive in time.");
      return Fail(errors::Wrap(waited.error(), "WaitForCancellation failed"));
    }
    log.Info().Msg("Synchronization is now inactive.");
  }
  return response;
}

// Polls for two things in turn: this side's status must be inactive or empty, and then the source
// must no longer list this cluster as a target. The deadline is looked at after the checks, so a
// timeout of zero still gives one full attempt. With 3 seconds and quick answers the attempts fall
// at about 0, 1, 2 and 3 seconds.
corvanesync::Status synchronizationService::waitForCancellation(const Context& ctx, syncapi::API& source,
                                                                Duration timeout,
                                                                const cancellationProgress& progress) {
  // A monotonic clock keeps the elapsed time right when the wall clock is adjusted during the
  // wait.
  const MonoTime start = clock_.Monotonic();
  while (true) {
    // Read again in each round, since the status is changed elsewhere while this loop sleeps.
    // Status and cluster ID come from one read and so belong together.
    const auto [inactive, clusterID] = readState(
        [](const SynchronizationState& s) { return std::pair(s.Incoming.Status.IsInactiveOrEmpty(), s.ClusterID); });
    if (inactive) {
      // The source is left alone until this side is inactive. A failed answer does not end the
      // wait; it is reported through `progress` and the next round asks again.
      auto status = source.Master()->Status(ctx, syncapi::GetSyncStatusDetails("short"));
      std::string message;
      if (!status) {
        message = fmt::format("Can not get the status from the source data center: {}", status.error().Message());
      } else if (sourceReleasedTarget(*status, clusterID)) {
        return Ok();
      } else {
        message =
            "Synchronization is now inactive on the target data center. Waiting for the source data center to "
            "be disabled";
      }
      // The callback may be empty. It gets a null error when the source answered but still holds
      // this cluster as a target.
      if (progress) progress(status ? nullptr : &status.error(), message);
    }
    if (clock_.Monotonic() - start >= timeout) {
      return Fail(syncapi::NewStatusError(408, "Synchronization did not became inactive in time."));
    }
    Timer pause = clock_.NewTimer(kIncomingCancellationPollInterval);
    // Index 0 is the context, so a cancelled caller leaves at once with the context's error rather
    // than after the pause.
    if (WaitAny({ctx.Done(), pause.Done()}) == 0) {
      pause.Stop();
      return Fail(ctx.Err());
    }
  }
}

// Asks the source to raise a barrier for this cluster. Nothing is stored on this side, so the
// outcome is entirely the source's answer.
corvanesync::Status synchronizationService::CreateSynchronizationBarrier(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  // Status, cluster ID and client are taken in one read, so that they describe the same
  // synchronization. The client may fail to be created when no source is set; the status is judged
  // first, so the caller then gets the precondition error and not the client's.
  const auto [active, clusterID, client] = readState([&](const SynchronizationState& s) {
    return std::tuple(incomingSyncActive(s.Incoming.Status), s.ClusterID,
                      s.Incoming.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints));
  });
  if (!active) {
    return Fail(
        incomingPrecondition("incoming synchronization should be active (running or initializing or initial-sync"));
  }
  if (!client) {
    log.Error().Err(client.error()).Msg("Failed to create master client");
    return Fail(client.error());
  }
  if (auto synced = (*client)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Fail(synced.error());
  }
  // The source keeps outgoing targets by cluster ID, which is how it knows whose barrier is meant.
  if (auto st = (*client)->Master()->CreateOutgoingSynchronizationBarrier(ctx, clusterID); !st) {
    log.Error().Err(st.error()).Msg("Failed to activate synchronization barrier in source cluster");
    return st;
  }
  return Ok();
}

// The counterpart of CreateSynchronizationBarrier, with the same gate and the same order of steps.
// Once the synchronization has left the active states, a barrier can no longer be lifted through
// this call.
corvanesync::Status synchronizationService::CancelSynchronizationBarrier(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  const auto [active, clusterID, client] = readState([&](const SynchronizationState& s) {
    return std::tuple(incomingSyncActive(s.Incoming.Status), s.ClusterID,
                      s.Incoming.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints));
  });
  if (!active) return Fail(incomingPrecondition("incoming synchronization is in invalid state"));
  if (!client) {
    log.Error().Err(client.error()).Msg("Failed to create master client");
    return Fail(client.error());
  }
  if (auto synced = (*client)->SynchronizeMasterEndpoints(ctx); !synced) {
    log.Warn().Err(synced.error()).Msg("Failed to synchronize remote (source) master endpoints");
    return Fail(synced.error());
  }
  if (auto st = (*client)->Master()->CancelOutgoingSynchronizationBarrier(ctx, clusterID); !st) {
    log.Error().Err(st.error()).Msg("Failed to cancel synchronization barrier in source cluster");
    return st;
  }
  return Ok();
}

// Combines two origins: the shard counts come from this master's own status, the read-only flag
// from whichever cluster acts as the source.
Result<syncapi::SynchronizationBarrierStatus> synchronizationService::GetSynchronizationBarrierStatus(
    const Context& ctx) {
  const syncapi::SyncInfo info = Status(syncapi::GetSyncStatusDetails("full"));
  syncapi::SynchronizationBarrierStatus barrier;
  for (const auto& shard : info.Shards) {
    // Both conditions are needed. A running shard that has not caught up counts as not in sync, as
    // does one in any other status.
    if (shard.Status == syncapi::SyncStatusRunning && shard.InSync) {
      ++barrier.InSyncShards;
    } else {
      ++barrier.NotInSyncShards;
    }
  }
  if (!info.Source.IsEmpty()) {
    // The source answers for its own server mode.
    CS_CHECK(runIncomingOperation(ctx, [&](syncapi::API& source) -> corvanesync::Status {
      const auto remote = CS_TRY(source.Master()->GetSynchronizationBarrierStatus(ctx));
      // Just this flag is taken from the source's answer; its own shard counts must not overwrite
      // the ones counted above.
      barrier.SourceServerReadonly = remote.SourceServerReadonly;
      return Ok();
    }));
    return barrier;
  }
  // Without a source this master serves as one: its own mode counts.
  const driver::ServerMode mode = CS_TRY(cfg_.client->ClientV2()->ServerMode(ctx));
  barrier.SourceServerReadonly = mode == driver::ServerModeReadOnly;
  return barrier;
}

}  // namespace corvanesync::syncmaster
