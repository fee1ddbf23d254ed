// The target's upkeep of its way to the source master while an incoming
// synchronization runs: the source masters' endpoint list followed, the
// source's queue token renewed before it lapses, both queue tokens made
// anew when one side refuses or forgets them, and the days left on the
// client certificate published. Every call to the source goes through
// runIncomingOperation or a client built from the state under the read
// lock; no remote call is made while the lock is held.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/certificates/tls_config.h"
#include "base/logging/service.h"
#include "base/utils/defer.h"
#include "base/utils/duration.h"
#include "master/metrics.h"
#include "master/synchronization_service.h"
#include "syncapi/client/http_client.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// Closes a client to the source on every way out.
struct incomingClientCloser {
  syncapi::API* client = nullptr;
  ~incomingClientCloser() {
    if (client) (void)client->Close();
  }
};

std::string incomingExpiryText(const json::Time& t) { return t.Format().value_or(""); }

// The local token to hand the source: the one handed last (or learned from
// the source's renewals), renewed, while the token service still holds it
// valid, for the source's tasks hold tokens cloned from it, which go when
// it goes; a new one only when none is known in this leadership or it has
// lapsed.
Result<syncapi::DirectMQToken> localTokenForSource(const Context& ctx, synchronizationMQAPI& mq,
                                                   const std::string& handed) {
  if (!handed.empty()) {
    auto renewed = mq.RenewDirectMQToken(ctx, handed);
    if (renewed) return renewed;
    if (!syncapi::IsNotFound(renewed.error()) && !syncapi::IsBadRequest(renewed.error())) {
      return Fail(errors::Wrap(renewed.error(), "failed to renew local MQ token"));
    }
  }
  const syncapi::MessageQueueConfigExt local =
      CS_TRY_WRAP(mq.CreateMessageQueueConfig(ctx), "failed to create local MQ config");
  return syncapi::DirectMQToken{.Token = local.Authentication.ClientToken, .TokenTTL = local.TokenTTL};
}

}  // namespace

void synchronizationService::RunUpdateMQConfig(const Context& ctx) {
  while (WaitAny({ctx.Done(), authTrigger_.Done()}) != 0) recreateTokensAfterAuthTrigger(ctx);
}

void synchronizationService::recreateTokensAfterAuthTrigger(const Context& ctx) {
  const utils::Defer counted{[&] { tokenPassesForTest_.fetch_add(1); }};
  const bool tokenless = tokenlessAsked_.exchange(false);
  const bool running =
      readState([](const SynchronizationState& s) { return s.Incoming.Status.IsInitialSyncOrRunning(); });
  if (!running) return;
  // However many requests arrive, without a token or with one refused, each
  // kind has the source asked at most once per interval, and a refused one
  // only when there is something to fetch or hand over.
  const MonoTime now = clock_.Monotonic();
  const auto recent = [&](const std::optional<MonoTime>& at) {
    return at && now - *at <= synchronizationTokenLoopMinInterval;
  };
  const bool rehand = tokenless && !recent(tokenlessHandedAt_);
  if (rehand) {
    tokenlessHandedAt_ = now;
  } else {
    if (recent(refusedAskedAt_) || !tokensToRecreate(false, false)) return;
    refusedAskedAt_ = now;
  }
  // The outcome is dropped: the next request tries again.
  (void)recreateTokens(ctx, false, rehand);
}

void synchronizationService::LocalTokenRenewed(const Context& ctx, const std::string& root) {
  if (root.empty()) return;
  // The source holds a token of ours after all: a token whose push failed
  // is no longer the one to hand it.
  {
    const std::lock_guard lock(unpushedLocalTokenMutex_);
    unpushedLocalToken_.clear();
  }
  const auto learned = [&](const SynchronizationState& s) {
    return s.Incoming.Status.IsInactiveOrEmpty() || s.Incoming.handedToken == root;
  };
  if (readState(learned)) return;
  // In memory only, as the token handed; the renewal stands whatever
  // becomes of this.
  (void)updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    if (learned(s)) return Fail(notChangedError());
    s.Incoming.handedToken = root;
    return ShardChanges{};
  });
}

void synchronizationService::updateIncomingSynchronizationTLSExpiration(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  const auto [status, auth] =
      readState([](const SynchronizationState& s) { return std::pair(s.Incoming.Status, s.Incoming.Authentication); });
  if (status.IsInactiveOrEmpty() || auth.ClientCertificate.empty()) return;
  const syncapi::TLSConfig tls{.InsecureSkipVerify = false, .TLSAuth = auth};
  const auto config = syncapi::BuildTLSClientConfig(&tls);
  if (!config) {
    log.Warn()
        .Err(config.error())
        .Msg("Failed to create TLS config from incoming synchronization (client authentication)");
    return;
  }
  const auto expiry = certificates::GetCertificateExpirationDate(&*config);
  if (!expiry) return;
  const Duration left = *expiry - clock_.Now();
  // Whole days, truncated toward zero: negative only a full day after expiry.
  incomingClientCertExpirationDaysGauge->Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::hours>(left).count() / 24));
  log.Debug().Msgf("Incoming synchronization client certificate will expire {}", utils::FormatRelativeDuration(left));
}

corvanesync::Status synchronizationService::updateIncomingSynchronizationMasterEndpoint(const Context& ctx) {
  if (cfg_.useFixedSourceEndpoints) return Ok();
  auto [status, source, client] = readState([&](const SynchronizationState& s) {
    // Inactive: no client is needed, and an empty source has none.
    auto c = s.Incoming.Status.IsInactiveOrEmpty()
                 ? Result<std::shared_ptr<syncapi::API>>(nullptr)
                 : s.Incoming.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints);
    return std::tuple(s.Incoming.Status, s.Incoming.Source, std::move(c));
  });
  if (status.IsInactiveOrEmpty()) return Ok();
  if (!client) return Fail(errors::Wrap(client.error(), "Failed to create incoming (source) master client"));
  const incomingClientCloser closing{client->get()};
  const bool changed = CS_TRY_WRAP((*client)->SynchronizeMasterEndpoints(ctx),
                                   "Failed to synchronize incoming (source) master endpoints");
  if (!changed) return Ok();
  const syncapi::Endpoint endpoints = (*client)->Endpoint();
  CS_CHECK_WRAP(updateStateIncoming(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      // Whoever changed the synchronization since it was read knows better.
                                      if (s.Incoming.Status != status || !s.Incoming.Source.Equals(source)) {
                                        return Fail(notChangedError());
                                      }
                                      s.Incoming.Source = endpoints;
                                      return ShardChanges{};
                                    }),
                "Failed to update incoming (source) master endpoints");
  logging::With(ctx, syncLog_)
      .Info()
      .Strs("endpoints", endpoints.Entries())
      .Msg("Incoming (source) master endpoints changed");
  return Ok();
}

corvanesync::Status synchronizationService::updateIncomingSynchronizationDirectMQToken(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  auto [status, remote, client] = readState([&](const SynchronizationState& s) {
    return std::tuple(s.Incoming.Status, s.Incoming.RemoteMessageQueueConfig,
                      s.Incoming.CreateDirectMQClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints));
  });
  const incomingClientCloser closing{client ? client->get() : nullptr};
  if (status.IsInactiveOrEmpty()) {
    log.Debug().Msg("Synchronization is inactive, no need to renew incoming direct MQ token");
    return Ok();
  }
  // A token that did not open on loading (sealed with another master's
  // secret) is empty, its expiry cleared: no renewal can show the source
  // what this master does not hold, and nothing else asks for a new one
  // while the source's own token for us still works.
  if (remote.Authentication.ClientToken.empty() && remote.IsExpired(clock_) && status.IsInitialSyncOrRunning()) {
    CS_CHECK_WRAP(recreateTokens(ctx, false), "Failed to recreate incoming direct MQ token");
    return Ok();
  }
  if (!remote.ClientTokenRenewalNeeded(clock_)) {
    log.Debug()
        .Str("expires-at", incomingExpiryText(remote.ClientTokenExpiresAt))
        .Msg("No need to renew incoming direct MQ token yet");
    return Ok();
  }
  if (!client) return Fail(errors::Wrap(client.error(), "Failed to create incoming (source) master client"));
  auto renewed = renewDirectMQToken(ctx, **client, remote.Authentication.ClientToken);
  if (!renewed) {
    if (syncapi::IsUnauthorized(renewed.error())) {
      // The source no longer knows the token: only a new configuration helps.
      CS_CHECK_WRAP(recreateTokens(ctx, true), "Failed to recreate incoming direct MQ token");
      return Ok();
    }
    return Fail(errors::Wrap(renewed.error(), "renewDirectMQToken failed for incoming synchronization service"));
  }
  CS_CHECK_WRAP(changeIncomingToken(ctx, *renewed), "changeIncomingToken failed");
  return Ok();
}

corvanesync::Status synchronizationService::changeIncomingToken(const Context& ctx,
                                                                const syncapi::DirectMQToken& token) {
  const ClientTokenExpiration expiry = NewClientTokenExpiration(token.TokenTTL, clock_);
  CS_CHECK_WRAP(updateStateIncoming(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      auto& remote = s.Incoming.RemoteMessageQueueConfig;
                                      remote.Authentication.ClientToken = token.Token;
                                      remote.ClientTokenExpiresAt = expiry.ClientTokenExpiresAt;
                                      return ShardChanges{};
                                    }),
                "Failed to update incoming direct MQ token");
  logging::With(ctx, syncLog_)
      .Info()
      .Str("token-ttl", utils::FormatDuration(token.TokenTTL))
      .Msg("Renewed incoming MQ client token");
  return Ok();
}

bool synchronizationService::sourceMayHoldLocalToken(const std::string& handed) {
  std::vector<std::string> valid = cfg_.mqAPI.ValidTokensWithoutParent();
  if (!handed.empty()) return std::find(valid.begin(), valid.end(), handed) != valid.end();
  // Before the source renewed one here, any token handed out may be the
  // one it holds, as a leader before this one may have handed it; but not
  // the one made here whose push failed, or it would wait for a token
  // until that one lapsed.
  const std::string unpushed = unpushedLocalToken();
  std::erase(valid, unpushed);
  return !valid.empty();
}

std::string synchronizationService::unpushedLocalToken() {
  const std::lock_guard lock(unpushedLocalTokenMutex_);
  return unpushedLocalToken_;
}

bool synchronizationService::localTokenToBeHanded(bool rehand) {
  if (rehand) return true;
  const auto [localExpired, handed] = readState([&](const SynchronizationState& s) {
    return std::pair(s.Incoming.expiresAt.IsExpired(clock_), s.Incoming.handedToken);
  });
  return localExpired && !sourceMayHoldLocalToken(handed);
}

bool synchronizationService::tokensToRecreate(bool force, bool rehand) {
  const bool remoteExpired =
      readState([&](const SynchronizationState& s) { return s.Incoming.RemoteMessageQueueConfig.IsExpired(clock_); });
  return force || remoteExpired || localTokenToBeHanded(rehand);
}

corvanesync::Status synchronizationService::handLocalToken(const Context& ctx, syncapi::API& source, bool rehand) {
  // One hand-over at a time, decided anew once it is this pass's turn: two
  // passes at once would mint two tokens and might record another than the
  // one the source took last. A pass that finds one under way leaves the
  // source to it.
  if (handingLocalToken_.exchange(true)) return Ok();
  const utils::Defer done{[&] { handingLocalToken_.store(false); }};
  if (!localTokenToBeHanded(rehand)) return Ok();
  const auto [clusterID, handed] =
      readState([](const SynchronizationState& s) { return std::pair(s.ClusterID, s.Incoming.handedToken); });
  // A token made for the source whose push failed goes again, renewed,
  // rather than yet another one.
  const std::string unpushed = unpushedLocalToken();
  const syncapi::DirectMQToken local =
      CS_TRY(localTokenForSource(ctx, cfg_.mqAPI, unpushed.empty() ? handed : unpushed));
  const auto sent =
      source.Master()->UpdateMessageQueue(ctx, {.ID = clusterID, .Token = local.Token, .TokenTTL = local.TokenTTL});
  {
    const std::lock_guard lock(unpushedLocalTokenMutex_);
    unpushedLocalToken_ = sent ? "" : local.Token;
  }
  CS_CHECK_WRAP(sent, "failed to update remote MQ config");
  const ClientTokenExpiration pushed = NewClientTokenExpiration(local.TokenTTL, clock_);
  // Kept in memory only: the update writes nothing to the agency.
  return updateStateIncoming(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.expiresAt = pushed;
    s.Incoming.handedToken = local.Token;
    return ShardChanges{};
  });
}

corvanesync::Status synchronizationService::recreateTokens(const Context& ctx, bool force, bool rehand) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  const incomingSourceOperation recreate = [&](syncapi::API& source) -> corvanesync::Status {
    const auto [clusterID, remoteExpired] = readState([&](const SynchronizationState& s) {
      return std::pair(s.ClusterID, s.Incoming.RemoteMessageQueueConfig.IsExpired(clock_));
    });
    if (force || remoteExpired) {
      log.Info()
          .Str("cluster-id", clusterID)
          .Bool("force", force)
          .Bool("expired", remoteExpired)
          .Msg("creating remote MQ config");
      CS_CHECK_WRAP(createRemoteMQConfig(ctx, source), "recreateRemoteMQConfig failed");
    }
    return handLocalToken(ctx, source, rehand);
  };
  return runIncomingOperation(ctx, recreate, [](const SynchronizationState& s) -> corvanesync::Status {
    if (s.Incoming.Status.IsInitialSyncOrRunning()) return Ok();
    return Fail(errors::New("recreate token works only on incoming DC with status running or initial-sync"));
  });
}

corvanesync::Status synchronizationService::createRemoteMQConfig(const Context& ctx, syncapi::API& source) {
  const syncapi::MessageQueueConfigExt config = CS_TRY_WRAP(source.Master()->CreateMessageQueueConfig(ctx),
                                                            "Failed to get MQ config from remote (source) master");
  const ClientTokenExpiration expiry = NewClientTokenExpiration(config.TokenTTL, clock_);
  std::string clusterID;
  CS_CHECK_WRAP(updateStateIncoming(ctx,
                                    [&](SynchronizationState& s) -> Result<ShardChanges> {
                                      clusterID = s.ClusterID;
                                      auto& remote = s.Incoming.RemoteMessageQueueConfig;
                                      static_cast<syncapi::MessageQueueConfig&>(remote) = config;
                                      remote.ClientTokenExpiresAt = expiry.ClientTokenExpiresAt;
                                      return ShardChanges{};
                                    }),
                "Failed to update synchronization state");
  logging::With(ctx, syncLog_)
      .Info()
      .Str("cluster-id", clusterID)
      .Strs("endpoints", config.Endpoints.Entries())
      .Str("expires-at", incomingExpiryText(expiry.ClientTokenExpiresAt))
      .Msg("remote MQ config recreated");
  return Ok();
}

corvanesync::Status synchronizationService::runIncomingOperation(const Context& ctx,
                                                                 const incomingSourceOperation& operation,
                                                                 const incomingSourceCheck& check) {
  auto client = CS_TRY(readState([&](const SynchronizationState& s) -> Result<std::shared_ptr<syncapi::API>> {
    if (check) {
      if (auto st = check(s); !st) {
        return Fail(errors::WithMessage(syncapi::PreconditionFailedError(), st.error().Message()));
      }
    }
    return CS_TRY_WRAP(s.Incoming.CreateMasterClient(cfg_.clientCache, cfg_.useFixedSourceEndpoints),
                       "Failed to create master client");
  }));
  const incomingClientCloser closing{client.get()};
  CS_CHECK_WRAP(client->SynchronizeMasterEndpoints(ctx), "Failed to synchronize remote (source) master endpoints");
  return operation(*client);
}

}  // namespace corvanesync::syncmaster
