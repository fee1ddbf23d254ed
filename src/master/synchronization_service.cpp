/*
 * Keeps the loops of a leader's term and answers questions about the synchronization state.
 * Initialize replaces the loop group and then loads and installs the state; StopLoops, which the
 * destructor calls too, takes the group away and joins it. The queries run a callback under
 * readState and hand out values built from the state, not references into it. The pointer to the
 * loop group has its own mutex, which is released before loops are joined. Only the queue
 * configuration for a peer and the token renewal make calls to another master.
 */
#include "master/synchronization_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/retry/retry.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// How long loading the state at the start of a term is retried.
constexpr Duration kSyncStateLoadTimeout = std::chrono::seconds(60);

}  // namespace

// The base class is initialized before the members, so it reads cfg and copies log before both are
// moved into this class's members.
synchronizationService::synchronizationService(synchronizationServiceConfig cfg, logging::Logger log, Clock& clock)
    : synchronizationPersistence(cfg.agencyController, cfg.stateSecret, log, clock),
      cfg_(std::move(cfg)),
      syncLog_(std::move(log)),
      clock_(clock) {}

// Joining in the destructor's body means that a pass still running finds the members and the base
// class intact.
synchronizationService::~synchronizationService() { StopLoops(); }

void synchronizationService::StopLoops() {
  std::shared_ptr<loops::UpdateLoopGroup> group;
  {
    std::lock_guard lock(loopsMutex_);
    // The move leaves updateLoops_ null: a second call joins nothing, and LoopExists answers false
    // until the next Initialize.
    group = std::move(updateLoops_);
  }
  // Ends the loops and joins them, outside the lock their passes may need.
  group.reset();
}

corvanesync::Status synchronizationService::Initialize(const Context& ctx) {
  // hardware_concurrency may return 0 when the count is unknown; the max then still gives 4
  // tokens, where 8 hardware threads give 32.
  const int tokens = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::shared_ptr<loops::UpdateLoopGroup> group = loops::NewUpdateLoopGroup(loops::NewWorkerPool(tokens));
  {
    std::lock_guard lock(loopsMutex_);
    // The new group is in place before the old one is joined, and it stays there even if loading
    // the state fails below.
    std::swap(updateLoops_, group);
  }
  // The last term's loops end with its context; joined here, unlocked.
  group.reset();
  syncLog_.Info().Msg("Loading synchronization state...");
  return retry::Retry(
      [&]() -> corvanesync::Status {
        // A failed load returns from the lambda before installState, so each attempt either
        // installs a whole loaded state or leaves the present one alone.
        installState(CS_TRY(loadSynchronizationState(ctx)));
        return Ok();
      },
      kSyncStateLoadTimeout, clock_);
}

bool synchronizationService::LoopExists(const std::string& key) const {
  std::lock_guard lock(loopsMutex_);
  // The pointer is null before the first Initialize and after StopLoops; no loop exists then.
  return updateLoops_ && updateLoops_->Exists(key);
}

syncapi::SyncInfo synchronizationService::Status(const syncapi::GetSyncStatusDetails& details) const {
  // Any value other than "short" includes the shards. The shard counts are filled in either way,
  // so a short answer still tells how many there are.
  const bool withShards = details.String() != "short";
  return readState([&](const SynchronizationState& s) {
    syncapi::SyncInfo info;
    info.Source = s.Incoming.Source;
    info.Status = s.Incoming.Status.Normalize();
    info.ShardsCount = static_cast<int>(s.Incoming.Shards.Entries().size());
    info.TotalShardsCount = static_cast<int>(s.Incoming.TotalShardsCount);
    info.CancellationAborted = s.Incoming.Cancellation.Aborted;
    if (withShards) {
      for (const auto& [key, shard] : s.Incoming.Shards.Entries()) info.Shards.push_back(shard.ClientStatus());
    }
    if (s.Outgoing.Targets) {
      for (const auto& [id, target] : *s.Outgoing.Targets) {
        syncapi::OutgoingSyncInfo out{.ID = id,
                                      .Endpoint = target.Target,
                                      .Status = target.Status,
                                      .Shards = {},
                                      .ShardsCount = static_cast<int>(target.Shards.Entries().size()),
                                      .ActiveBarrier = target.ActiveBarrier};
        if (withShards) {
          for (const auto& [key, shard] : target.Shards.Entries()) out.Shards.push_back(shard.ClientStatus());
        }
        info.Outgoing.push_back(std::move(out));
      }
    }
    return info;
  });
}

// An incoming synchronization that is inactive or was never set up counts as healthy, but every
// configured target must be running. With no incoming one and a target t1 still in its initial
// sync, the result is a failure naming t1. The first status that fails is the one reported,
// incoming before outgoing.
corvanesync::Status synchronizationService::Health(const Context&) const {
  return readState([](const SynchronizationState& s) -> corvanesync::Status {
    const syncapi::SyncStatus& incoming = s.Incoming.Status;
    if (!incoming.IsInactiveOrEmpty() && incoming != syncapi::SyncStatusRunning) {
      return Fail(errors::WithMessagef(syncapi::PreconditionFailedError(), "Incoming status: {}", incoming.String()));
    }
    if (!s.Outgoing.Targets) return Ok();
    for (const auto& [id, target] : *s.Outgoing.Targets) {
      if (target.Status != syncapi::SyncStatusRunning) {
        return Fail(errors::WithMessagef(syncapi::PreconditionFailedError(), "Outgoing status for {}: {}", id,
                                         target.Status.String()));
      }
    }
    return Ok();
  });
}

// The bool tells whether a shard was found; without it the state is a default one. The incoming
// side is asked first, and if it is active and has the shard, its answer is final: a different
// channel name there gives "not found" without a look at the targets.
std::pair<ShardSynchronizationState, bool> synchronizationService::GetShardStateByChannel(
    const std::string& channelName, const std::string& db, const std::string& col, int64_t shard) const {
  const ShardKey key = NewShardKey(db, col, shard);
  return readState([&](const SynchronizationState& s) -> std::pair<ShardSynchronizationState, bool> {
    if (s.Incoming.Status.IsActive()) {
      if (const auto* in = s.Incoming.Shards.Find(key)) {
        // An incoming shard is read on its control channel only.
        if (in->Channels.Control == channelName) return {*in, true};
        return {};
      }
    }
    if (!s.Outgoing.Targets) return {};
    for (const auto& [id, target] : *s.Outgoing.Targets) {
      if (!target.Status.IsActive()) continue;
      const auto* out = target.Shards.Find(key);
      // Several targets may hold the same shard key, so the data channel decides which target's
      // state is meant.
      if (out && out->Channels.Data == channelName) return {*out, true};
    }
    return {};
  });
}

// Gives the configuration with a cloned token in place of the stored one. The clone is requested
// from the master at the configuration's own endpoints, once readState has returned, so the remote
// call does not run inside the state's callback.
Result<syncapi::MessageQueueConfig> synchronizationService::RemoteMessageQueueConfig(const Context& ctx,
                                                                                     const std::string& targetID) {
  syncapi::MessageQueueConfig config = CS_TRY_WRAP(getMessageQueueConfig(targetID), "getMessageQueueConfig failed");
  // Without a token there is nothing to clone and no master is contacted. A stored token that did
  // not open when the state was loaded is empty here as well.
  if (config.Authentication.ClientToken.empty()) return config;
  auto client = CS_TRY_WRAP(
      cfg_.clientCache.GetClient(syncapi::NewExternalEndpoints(config.Endpoints, cfg_.useFixedSourceEndpoints),
                                 syncapi::NewAuthentication(config.Authentication, ""), false),
      "GetClient failed");
  syncapi::DirectMQToken cloned = CS_TRY_WRAP(
      client->Master()->CloneDirectMQToken(ctx, config.Authentication.ClientToken), "CloneDirectMQToken failed");
  // Changes only the local copy; the state keeps the token that the clone was made from.
  config.Authentication.ClientToken = std::move(cloned.Token);
  return config;
}

bool synchronizationService::IsTopicInUse(const std::string& topicName) const {
  return readState([&](const SynchronizationState& s) { return s.IsTopicInUse(topicName); });
}

size_t synchronizationService::incomingShardCount() const {
  return readState([](const SynchronizationState& s) { return s.Incoming.Shards.Entries().size(); });
}

bool synchronizationService::outgoingConfigured() const {
  // An empty target map counts as not configured, just as a missing one does.
  return readState([](const SynchronizationState& s) { return s.Outgoing.Targets && !s.Outgoing.Targets->empty(); });
}

// Returns the target whatever its status, unlike getOutgoingShardState, which hides inactive ones.
std::optional<OutgoingSynchronizationState> synchronizationService::cloneOutgoingTarget(
    const std::string& targetID) const {
  return readState([&](const SynchronizationState& s) -> std::optional<OutgoingSynchronizationState> {
    if (!s.Outgoing.Targets) return std::nullopt;
    auto it = s.Outgoing.Targets->find(targetID);
    if (it == s.Outgoing.Targets->end()) return std::nullopt;
    return it->second.Clone();
  });
}

std::optional<ShardSynchronizationState> synchronizationService::getOutgoingShardState(const std::string& targetID,
                                                                                       const ShardKey& shardKey) const {
  return readState([&](const SynchronizationState& s) -> std::optional<ShardSynchronizationState> {
    if (!s.Outgoing.Targets) return std::nullopt;
    auto it = s.Outgoing.Targets->find(targetID);
    // An inactive target looks the same to the caller as an unknown target or an unknown shard.
    if (it == s.Outgoing.Targets->end() || !it->second.Status.IsActive()) return std::nullopt;
    const auto* shard = it->second.Shards.Find(shardKey);
    if (!shard) return std::nullopt;
    return *shard;
  });
}

// The incoming configuration is cut down to its base part, so fields that only the derived type
// has are not returned. An ID that is not in the map is an error, not an empty configuration,
// which RemoteMessageQueueConfig would otherwise pass on as one without a token.
Result<syncapi::MessageQueueConfig> synchronizationService::getMessageQueueConfig(const std::string& targetID) const {
  return readState([&](const SynchronizationState& s) -> Result<syncapi::MessageQueueConfig> {
    // The empty ID names the incoming synchronization.
    if (targetID.empty()) return static_cast<const syncapi::MessageQueueConfig&>(s.Incoming.RemoteMessageQueueConfig);
    if (s.Outgoing.Targets) {
      auto it = s.Outgoing.Targets->find(targetID);
      if (it != s.Outgoing.Targets->end()) return it->second.MessageQueueConfig;
    }
    return Fail(errors::New(fmt::format("unknown target '{}'", targetID)));
  });
}

// The endpoints are synchronized first, and a failure there ends the call before any renewal is
// asked for. The new token is only returned, not stored here.
Result<syncapi::DirectMQToken> renewDirectMQToken(const Context& ctx, syncapi::API& c, const std::string& token) {
  CS_CHECK_WRAP(c.SynchronizeMasterEndpoints(ctx), "failed to synchronize master endpoints");
  return CS_TRY_WRAP(c.Master()->RenewDirectMQToken(ctx, token), "failed to renew direct MQ token");
}

}  // namespace corvanesync::syncmaster
