// The client token of each target's queue, through which the local send
// tasks read the target's control messages: renewed by its token loop,
// replaced when the target pushes a new one; and the outgoing gauges.
#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/utils/duration.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

corvanesync::Status synchronizationService::updateOutgoingSynchronizationDirectMQToken(
    const Context& ctx, const OutgoingSynchronizationState& target) {
  const logging::Logger log = logging::With(ctx, syncLog_);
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
                                      if (!s.UpdateTarget(target.ID, [&](OutgoingSynchronizationState& t) {
                                            t.MessageQueueConfig.Authentication.ClientToken = renewed.Token;
                                            t.ClientTokenExpiresAt = expiry.ClientTokenExpiresAt;
                                          })) {
                                        return Fail(notChangedError());
                                      }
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
