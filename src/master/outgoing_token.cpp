// The client token of each target's queue, through which the local send
// tasks read the target's control messages: renewed by its token loop,
// replaced when the target pushes a new one, asked for again when this
// master holds none; and the outgoing gauges.
#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/utils/duration.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// A token that did not open on loading (sealed with another master's
// secret) is empty here, and no renewal can show the target a token this
// master does not hold. A renewal of no token, sent without any, tells the
// target's leader that its source holds none, and the leader pushes a new
// one (UpdateMessageQueue). Each endpoint is asked on its own, as only
// the leader acts on it; every answer is a refusal.
void askTargetForToken(const Context& ctx, syncapi::Cacher& cache, const OutgoingSynchronizationState& target,
                       const logging::Logger& log) {
  for (const std::string& url : target.MessageQueueConfig.Endpoints.Entries()) {
    auto client = cache.GetClient(syncapi::NewExternalEndpoints(syncapi::Endpoint{url}, true),
                                  syncapi::NewAuthentication(target.MessageQueueConfig.Authentication, ""), false);
    if (!client) {
      log.Debug().Err(client.error()).Str("endpoint", url).Msg("Failed to create outgoing master client");
      continue;
    }
    const auto answer = (*client)->Master()->RenewDirectMQToken(ctx, "");
    (void)(*client)->Close();
    log.Debug().Err(answer ? Error{} : answer.error()).Str("endpoint", url).Msg("Asked target for a queue token");
  }
  log.Info().Str("target", target.ID).Msg("Outgoing direct MQ token missing, asked the target for a new one");
}

}  // namespace

corvanesync::Status synchronizationService::updateOutgoingSynchronizationDirectMQToken(
    const Context& ctx, const OutgoingSynchronizationState& target) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  if (target.MessageQueueConfig.Authentication.ClientToken.empty() && target.Status.IsActive()) {
    askTargetForToken(ctx, cfg_.clientCache, target, log);
    return Ok();
  }
  if (!target.ClientTokenRenewalNeeded(clock_)) {
    log.Debug()
        .Str("expires-at", target.ClientTokenExpiresAt.Format().value_or(""))
        .Msg("No need to renew outgoing direct MQ token yet");
    return Ok();
  }
  auto client = CS_TRY_WRAP(target.CreateDirectMQClient(cfg_.clientCache), "Failed to create outgoing master client");
  struct closeClient {
    syncapi::API& c;
    ~closeClient() { (void)c.Close(); }
  } closing{*client};
  const syncapi::DirectMQToken renewed =
      CS_TRY_WRAP(renewDirectMQToken(ctx, *client, target.MessageQueueConfig.Authentication.ClientToken),
                  "the MQ parent token is unauthorized");
  const ClientTokenExpiration expiry = NewClientTokenExpiration(renewed.TokenTTL, clock_);
  CS_CHECK_WRAP(updateStateOutgoing(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      // A target replaced meanwhile (another inventory channel) is
                                      // another synchronization: the old queue's token is not its.
                                      bool same = false;
                                      s.UpdateTarget(target.ID, [&](OutgoingSynchronizationState& t) {
                                        if (t.Channels.Inventory != target.Channels.Inventory) return;
                                        same = true;
                                        t.MessageQueueConfig.Authentication.ClientToken = renewed.Token;
                                        t.ClientTokenExpiresAt = expiry.ClientTokenExpiresAt;
                                      });
                                      if (!same) return Fail(notChangedError());
                                      return ShardChanges{};
                                    }),
                "Failed to update outgoing direct MQ token");
  log.Info()
      .Str("target", target.ID)
      .Str("token-ttl", utils::FormatDuration(renewed.TokenTTL))
      .Msg("Renewed outgoing MQ client token");
  return Ok();
}

corvanesync::Status synchronizationService::UpdateMessageQueue(const Context& ctx,
                                                               const syncapi::UpdateMQConfigRequest& input) {
  const ClientTokenExpiration expiry = NewClientTokenExpiration(input.TokenTTL, clock_);
  CS_CHECK_WRAP(updateStateOutgoing(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      if (!s.UpdateTarget(input.ID, [&](OutgoingSynchronizationState& t) {
                                            t.MessageQueueConfig.Authentication.ClientToken = input.Token;
                                            t.ClientTokenExpiresAt = expiry.ClientTokenExpiresAt;
                                          })) {
                                        return Fail(errors::WithMessagef(
                                            syncapi::NotFoundError(),
                                            "no synchronization is configured for target \"{}\"", input.ID));
                                      }
                                      return ShardChanges{};
                                    }),
                "failed to update outgoing state");
  logging::With(ctx, syncLog_)
      .Info()
      .Str("cluster-id", input.ID)
      .Str("duration", utils::FormatDuration(input.TokenTTL))
      .Msg("token updated");
  return Ok();
}

void synchronizationService::updateOutgoingSynchronizationMetrics() const {
  readState([](const SynchronizationState& s) {
    for (const syncapi::SyncStatus& status : syncapi::ValidSyncStatusValues) {
      int targets = 0;
      int shards = 0;
      if (s.Outgoing.Targets) {
        for (const auto& [id, target] : *s.Outgoing.Targets) {
          if (target.Status.Normalize() == status) ++targets;
          for (const auto& [key, shard] : target.Shards.Entries()) {
            if (shard.Status.Normalize() == status) ++shards;
          }
        }
      }
      outgoingSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Set(targets);
      outgoingShardSynchronizationPerStatusGaugeVec->WithLabelValues(status.String()).Set(shards);
    }
  });
}

}  // namespace corvanesync::syncmaster
