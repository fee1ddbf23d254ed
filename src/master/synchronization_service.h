// The leading master's synchronization service: it owns the synchronization
// state (synchronization_persistence.h) and keeps every synchronization
// moving in keyed update loops, one per piece of work the state implies.
//
//   synchronizationService sync({.clientCache = cache, .agencyController = cluster, ...}, log);
//   CS_CHECK(sync.Initialize(leaderCtx));       // each time the master begins to lead
//   group.Go([&](const Context& c) { sync.RunSynchronizationLoop(c); return Ok(); });
//
// The rebuild loop (synchronization_loops.cpp), every 5 s and whenever
// TriggerUpdate fires, starts the loops that are missing:
//   "incoming"                                 the incoming driver, always
//   "incoming-tls-expiration", "incoming-source-master-endpoints", "incoming-source-mq-token"
//                                              the incoming side's source upkeep
//   "metrics"                                  the outgoing and incoming gauges, hourly
//   "outgoing-<target>"                        the target driver, while the target exists
//   "outgoing-mq-token-<target>"               the renewal of its queue token
//   "outgoing-<target>-<db>:<col>:<index>"     the shard driver, while the target is active
//   "incoming-<db>:<col>:<index>"              the incoming shard driver, while the incoming side is active
// A loop ends at its first pass after its object left the state; its key
// is then free again. The outgoing operations (outgoing_operations.cpp)
// record what a target asks for, the drivers (outgoing_drivers.cpp,
// outgoing_token.cpp) make it true with tasks of the task service; so do
// the incoming operations (incoming_operations.cpp) and the incoming
// driver (incoming_driver.cpp) for this cluster as a target.
//
// Thread-safety: every method may be called from any task. Reads of the
// state take the persistence's read lock and copy out what they need;
// changes go through updateState. Destroying the service ends and joins
// its keyed loops; end RunSynchronizationLoop first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/loops/update_loop.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/semaphore.h"
#include "base/trigger/trigger.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/client.h"
#include "master/synchronization_apis.h"
#include "master/synchronization_persistence.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/handshake.h"
#include "syncapi/mq_config.h"
#include "syncapi/peer_api.h"
#include "syncapi/sync_info.h"
#include "syncapi/synchronization.h"

namespace corvanesync::syncmaster {

class serverModeSwitch;

// The delay after a successful pass of a target or shard loop: the last
// delay × 1.5 within [60 s, 600 s].
Duration synchronizationUpdateLoopBackoff(Duration lastDelay);
// The delay after a failed shard pass, `recentErrors` counting it:
// 5 s + 250 ms per error, at most 30 s.
Duration synchronizationUpdateLoopErrorBackoff(int recentErrors);

// How often the rebuild loop looks for missing loops without a trigger.
inline constexpr Duration synchronizationRebuildInterval = std::chrono::seconds(5);
// A token loop, and each loop of the incoming source upkeep, does work at
// most once in this time.
inline constexpr Duration synchronizationTokenLoopMinInterval = std::chrono::seconds(60);
// The target driver waits this long at most for the worker of a new
// inventory task, in slices after each of which it looks again whether
// its target still waits for one.
inline constexpr Duration outgoingAssignmentWaitLimit = std::chrono::seconds(60);
inline constexpr Duration outgoingAssignmentWaitSlice = std::chrono::seconds(1);
// The bound of each retried call to the source master while the incoming
// synchronization initializes.
inline constexpr Duration outgoingMasterTimeout = std::chrono::seconds(120);
// How long a server-mode switch whose update failed is tried to be taken
// back.
inline constexpr Duration serverModeTakeBackTimeout = std::chrono::seconds(60);
// While a barrier is stored, how often the leader makes sure that the
// cluster is read-only.
inline constexpr Duration serverModeCheckInterval = std::chrono::seconds(5);
// The target ID of the incoming side's tasks: ByTarget(incomingTargetID)
// selects exactly them.
inline const std::string incomingTargetID = {};

struct synchronizationServiceConfig {
  // Each reference must outlive the service.
  // REST clients of remote masters.
  syncapi::Cacher& clientCache;
  // The cluster service: loads and writes of the state.
  access::AgencyController& agencyController;
  // The local cluster: server-mode switches.
  std::shared_ptr<access::Client> client;
  synchronizationTaskAPI& taskAPI;
  synchronizationMQAPI& mqAPI;
  // Clients of remote masters keep the endpoints they were given.
  bool useFixedSourceEndpoints = false;
  // This master never becomes the target of a synchronization.
  bool incomingSyncDisallowed = false;
  // --- incoming target driver ---
  // The local masters' endpoints (internal: for the cluster's own
  // servers); the source is told the external ones.
  std::function<syncapi::Endpoint(bool internal)> getMasterEndpoint = {};
  // The prefix of the topics this master creates.
  std::string myChannelPrefix = {};
  // A secret every master of the cluster holds for longer than one
  // process (the cluster's JWT secret): the stored state's secrets are
  // sealed under a key derived from it (synchronization_secrets.h).
  std::string stateSecret = {};
};

class synchronizationService : public synchronizationPersistence {
 public:
  // `log` is "master.sync". Token expiries and the token loops' guard are
  // read on `clock`.
  synchronizationService(synchronizationServiceConfig cfg, logging::Logger log, Clock& clock = RealClock());
  ~synchronizationService() override;
  synchronizationService(const synchronizationService&) = delete;
  synchronizationService& operator=(const synchronizationService&) = delete;

  // At the start of each leadership term: a new pool of 4 × CPUs tokens and
  // a new loop group; the stored state loaded (retried for up to 60 s) and
  // made the live one.
  corvanesync::Status Initialize(const Context& ctx);
  // Ends the keyed loops and waits for them (the destructor does too): for
  // an owner whose parts they use and that end before the service.
  void StopLoops();
  // The rebuild loop; returns when ctx ends. Keyed loops run with ctx.
  void RunSynchronizationLoop(const Context& ctx);
  // Wakes the rebuild loop and every keyed loop.
  void TriggerUpdate() { updateTrigger_->Fire(); }
  // The trigger group behind TriggerUpdate.
  const std::shared_ptr<trigger::TriggerGroup>& UpdateTrigger() const { return updateTrigger_; }
  // Whether a keyed loop runs under `key` (false before Initialize).
  bool LoopExists(const std::string& key) const;

  // --- read-only operations (synchronization_service.cpp) ---
  // The status answer; `details` "short" leaves the shard lists out.
  syncapi::SyncInfo Status(const syncapi::GetSyncStatusDetails& details) const;
  // 412 "Incoming status: <s>" or "Outgoing status for <id>: <s>" unless
  // every synchronization runs.
  corvanesync::Status Health(const Context& ctx) const;
  // The shard whose control channel (incoming) or data channel (outgoing)
  // is `channelName`.
  std::pair<ShardSynchronizationState, bool> GetShardStateByChannel(const std::string& channelName,
                                                                    const std::string& db, const std::string& col,
                                                                    int64_t shard) const;
  // The queue configuration a task of the target is started with, its
  // client token cloned by the remote master so that every task holds its
  // own. "getMessageQueueConfig failed", "GetClient failed",
  // "CloneDirectMQToken failed".
  Result<syncapi::MessageQueueConfig> RemoteMessageQueueConfig(const Context& ctx, const std::string& targetID);
  bool IsTopicInUse(const std::string& topicName) const;
  // The incoming shards: above zero this master is the target of a
  // synchronization with shards, and only then is the source asked for
  // its side of a checksum.
  size_t incomingShardCount() const;
  // Whether some outgoing target exists.
  bool outgoingConfigured() const;
  // A client to the source master of the incoming synchronization, by the
  // recorded request; "CreateMasterClient failed".
  Result<std::shared_ptr<syncapi::API>> createIncomingMasterClient() const;

  // --- outgoing operations (outgoing_operations.cpp), called through the master API ---
  Result<syncapi::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const syncapi::OutgoingSynchronizationRequest& request);
  corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& targetID,
                                                    const driver::ServerMode& sourceServerMode);
  corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& targetID);
  corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& targetID);
  corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& targetID, const std::string& db,
                                               const std::string& col, int64_t shardIndex,
                                               const syncapi::Channels& channels);
  corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& targetID,
                                                     const std::string& db, const std::string& col, int64_t shardIndex);
  corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& targetID,
                                                        const std::string& db, const std::string& col,
                                                        int64_t shardIndex, const syncapi::Channels& channels);
  corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx, const syncapi::ShardStatusEntries& entries);
  // A target's new client token for its queue; 404 for an unknown target,
  // all wrapped as "failed to update outgoing state".
  corvanesync::Status UpdateMessageQueue(const Context& ctx, const syncapi::UpdateMQConfigRequest& input);

  // --- incoming operations (incoming_operations.cpp), called through the master API ---
  // `targetMasters` reaches this cluster's masters; the compatibility
  // rules read this cluster's configuration through it. The request's
  // credentials appear in no log line and no answer.
  Result<syncapi::SyncCompatibility> CheckCompatibility(const Context& ctx, syncapi::MasterAPI& targetMasters,
                                                        const syncapi::SynchronizationRequest& request);
  corvanesync::Status Synchronize(const Context& ctx, syncapi::MasterAPI& targetMasters,
                                  const syncapi::SynchronizationRequest& request);
  Result<syncapi::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const syncapi::CancelSynchronizationRequest& request);
  // The barrier lives at the source; the local state does not change.
  corvanesync::Status CreateSynchronizationBarrier(const Context& ctx);
  corvanesync::Status CancelSynchronizationBarrier(const Context& ctx);
  Result<syncapi::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx);
  // Called with the error of a poll (or null) and what the wait waits for.
  using cancellationProgress = std::function<void(const Error* err, const std::string& message)>;
  // Polls once a second until this side is inactive and the source has
  // let go of this cluster (sourceReleasedTarget); 408 after `timeout`, the
  // context's error when ctx ends first.
  corvanesync::Status waitForCancellation(const Context& ctx, syncapi::API& source, Duration timeout,
                                          const cancellationProgress& progress);
  // --- incoming shard operations (incoming_shard_operations.cpp), called through the master API ---
  // A shard that failed, or is in initial sync or running, starts afresh on
  // new channels at the source and here; a shard in any other state, or
  // unknown, is left alone on both sides (success).
  corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& db, const std::string& col,
                                                int64_t shardIndex);
  // Adds the shard in "initializing"; a known shard succeeds unchanged, a
  // new one needs an active incoming synchronization (else 412).
  corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& db, const std::string& col,
                                       int64_t shardIndex);
  // Sets the shard "cancelling"; a backup collection name addresses its
  // collection's own; 404 for an unknown shard.
  corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& db, const std::string& col,
                                             int64_t shardIndex);
  // Stores the total number of shards while the synchronization is active.
  corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& request);
  // The local workers' reports on the incoming shards; every entry is
  // checked before any applies. Reports outside an active synchronization
  // change nothing; their delays are observed all the same.
  corvanesync::Status SynchronizeShardStatus(const Context& ctx, const syncapi::ShardStatusEntries& entries);
  // The gauges "synchronization_incoming" and "synchronization_incoming_shards".
  void updateIncomingSynchronizationMetrics() const;

  // --- incoming target driver (incoming_driver.cpp), one pass ---
  // Moves an "initializing" incoming synchronization to "initial-sync"
  // (source facts recorded, cluster prepared and read-only, the
  // receive-inventory task assigned, the source's outgoing side started),
  // and tears a "cancelling" one down to "inactive". Other statuses: nothing.
  corvanesync::Status updateIncomingSynchronizationTasks(const Context& ctx);
  // --- drivers (outgoing_drivers.cpp, outgoing_token.cpp), one pass each ---
  corvanesync::Status updateOutgoingSynchronizationTasks(const Context& ctx,
                                                         const OutgoingSynchronizationState& target);
  // The delay the pass asks for (zero: the loop's own) or the error.
  std::pair<Duration, corvanesync::Status> updateOutgoingSynchronizationShardTasks(
      const Context& ctx, const std::string& remoteID, const ShardSynchronizationState& shard);
  corvanesync::Status updateOutgoingSynchronizationDirectMQToken(const Context& ctx,
                                                                 const OutgoingSynchronizationState& target);
  // The gauges "synchronization_outgoing" and "synchronization_outgoing_shards".
  void updateOutgoingSynchronizationMetrics() const;
  // Until ctx ends, at once and then every serverModeCheckInterval:
  // checkServerModeUnderBarriers.
  void RunServerModeCheck(const Context& ctx);
  // While a barrier is committed, sets the cluster "readonly" when it is
  // not, unless another master leads; never any other mode. A mode set
  // late by a deposed leader, or by a take-back's call that the cluster
  // applied after its bound, is undone here. Waits for the operations
  // that switch the mode (each call bounded by serverModeCallTimeout); a
  // failure is logged, and the next pass tries again.
  void checkServerModeUnderBarriers(const Context& ctx);
  // The number of callers waiting for serverModeLock_.
  size_t ServerModeWaitersForTest() const { return serverModeLock_.Waiting(); }

  // --- incoming source upkeep (incoming_upkeep.cpp): keeps the target's way to its source usable ---
  // Fired when the leader was shown a bearer token that is no valid
  // direct-queue token: the source may hold a token of ours that lapsed.
  void TriggerAuth() { authTrigger_.Fire(); }
  // Fired when the leader was asked to renew no token at all: the source
  // holds none of ours (one of its masters could not open the stored one),
  // and no renewal of its own can bring one back.
  void TriggerTokenless() {
    tokenlessAsked_.store(true);
    authTrigger_.Fire();
  }
  // Until ctx ends: recreateTokensAfterAuthTrigger after each TriggerAuth
  // or TriggerTokenless.
  void RunUpdateMQConfig(const Context& ctx);
  // While the incoming status is "initial-sync" or "running",
  // recreateTokens without force, its outcome dropped. After a
  // TriggerTokenless, at most once per synchronizationTokenLoopMinInterval,
  // the source is handed the local token again (a new one only when the
  // one known has lapsed or none is known). After a TriggerAuth only when
  // something is to be fetched or handed over, and at most once per
  // synchronizationTokenLoopMinInterval. Called by one task at a time.
  void recreateTokensAfterAuthTrigger(const Context& ctx);
  // How many calls of recreateTokensAfterAuthTrigger have ended.
  int TokenPassesForTest() const { return tokenPassesForTest_.load(); }
  // A peer renewed at this leader a local token that descends from `root`
  // (directMQService::RootToken; empty: none known): while the incoming
  // synchronization is active, the source is taken to hold `root`, the
  // token it is handed again (memory only, as the token handed).
  void LocalTokenRenewed(const Context& ctx, const std::string& root);
  // Sets "synchronization_client_certificate_expiration_days" from the
  // incoming client certificate; leaves it alone while inactive, without
  // a certificate, or when none parses (a TLS configuration that cannot be
  // built is logged as a warning).
  void updateIncomingSynchronizationTLSExpiration(const Context& ctx);
  // Takes the source masters' endpoint list when its set changed, unless
  // the incoming status or source changed meanwhile. Nothing with fixed
  // source endpoints or while inactive.
  corvanesync::Status updateIncomingSynchronizationMasterEndpoint(const Context& ctx);
  // Renews the source's queue token once less than clientTokenRenewalMargin
  // is left; a refusal (401) recreates the tokens with force.
  corvanesync::Status updateIncomingSynchronizationDirectMQToken(const Context& ctx);
  // Stores a renewed source token, expiring now + its time to live.
  corvanesync::Status changeIncomingToken(const Context& ctx, const syncapi::DirectMQToken& token);
  // Only in "initial-sync" or "running" (else 412, nothing asked): a new
  // source queue configuration when forced or the stored one has expired,
  // and a local token pushed to the source with `rehand`, or when the
  // expiry of the last one pushed has passed (never pushed counts as
  // passed) and the source may hold no valid local token: the token known
  // to be the source's (handed or learned from its renewals) is no longer
  // valid, or, with none known in this leadership, no token handed out
  // without a parent is. The token pushed is the known one, renewed, while
  // the token service holds it valid, else a new one. One push at a time:
  // a recreation that finds one under way pushes nothing. A failed push records only the token pushed, in memory, which
  // counts as not held and is the one pushed (renewed) next.
  corvanesync::Status recreateTokens(const Context& ctx, bool force, bool rehand = false);
  // Fetches the source's queue configuration and stores it whole.
  corvanesync::Status createRemoteMQConfig(const Context& ctx, syncapi::API& source);
  // A call against the source master; `check` sees the state under the read
  // lock (its failure: 412 with its message in front). The client comes from
  // the incoming request through the cache, its endpoints synchronized
  // first; "Failed to create master client", "Failed to synchronize remote
  // (source) master endpoints". Returns the operation's result.
  using incomingSourceOperation = std::function<corvanesync::Status(syncapi::API& source)>;
  using incomingSourceCheck = std::function<corvanesync::Status(const SynchronizationState&)>;
  corvanesync::Status runIncomingOperation(const Context& ctx, const incomingSourceOperation& operation,
                                           const incomingSourceCheck& check = nullptr);
  // The bodies of the upkeep's keyed loops (synchronization_loops.cpp).
  loops::RunOnceFunc incomingTLSExpirationLoop();
  loops::RunOnceFunc incomingSourceEndpointsLoop();
  loops::RunOnceFunc incomingSourceTokenLoop();

  // --- the bodies of the keyed loops (synchronization_loops.cpp) ---
  loops::RunOnceFunc outgoingTargetLoop(const std::string& targetID);
  loops::RunOnceFunc outgoingTokenLoop(const std::string& targetID);
  loops::RunOnceFunc outgoingShardLoop(const std::string& targetID, const ShardKey& shardKey);
  loops::RunOnceFunc metricsLoop();
  loops::RunOnceFunc incomingLoop();

  // --- incoming shard driver (incoming_shard_driver.cpp), one pass ---
  // `recentErrors` counts the loop's failed passes before this one; from
  // six on, a cancellation passes over failures at the source and of task
  // cancellations. The delay the pass asks for (zero: the loop's own) or
  // the error.
  std::pair<Duration, corvanesync::Status> updateIncomingSynchronizationShardTasks(
      const Context& ctx, const ShardSynchronizationState& shard, int recentErrors);
  // The body of the shard's loop "incoming-<key>".
  loops::RunOnceFunc incomingShardLoop(const ShardKey& shardKey);
  // The shard, when the incoming synchronization is active and holds it.
  std::optional<ShardSynchronizationState> getIncomingShardState(const ShardKey& shardKey) const;

  // A deep copy of the target.
  std::optional<OutgoingSynchronizationState> cloneOutgoingTarget(const std::string& targetID) const;
  // The shard, when its target exists and is active.
  std::optional<ShardSynchronizationState> getOutgoingShardState(const std::string& targetID,
                                                                 const ShardKey& shardKey) const;
  // The target's "mq-config", or the incoming side's remote queue for the
  // empty ID; "unknown target '<id>'".
  Result<syncapi::MessageQueueConfig> getMessageQueueConfig(const std::string& targetID) const;

 private:
  // One rebuild pass over a copy of the state.
  void addMissingLoops(const Context& ctx, const SynchronizationState& state, const logging::Logger& log);
  void addLoop(const Context& ctx, const std::string& key, loops::RunOnceFunc body, const logging::Logger& log,
               std::string_view message);
  // Waits, in slices and for outgoingAssignmentWaitLimit at most (on the
  // service's clock), for the task's worker while `stillWaiting` says the
  // synchronization still waits for one; the outcome does not matter.
  void waitForInventoryAssignment(const Context& ctx, const std::string& taskID,
                                  const std::function<bool()>& stillWaiting);
  // Takes back `modeSwitch` after its update failed, as the committed
  // barriers call for; called with serverModeLock_ held. When the update
  // handed its change to the agency write (`written`), that write may
  // have been committed without an answer: the barriers stored are read
  // again and taken into memory first, and without that read the mode
  // stays as it is. Retried within serverModeTakeBackTimeout on a context
  // of its own, the caller's whatever it is, while this master leads; a
  // failure is logged.
  void releaseServerModeSwitch(serverModeSwitch& modeSwitch, bool written, const logging::Logger& log);
  // RetryWithContext within `bound` on the service's clock.
  corvanesync::Status retryOnClock(const Context& ctx, Duration bound,
                                   const std::function<corvanesync::Status(const Context&)>& attempt);
  // The parts of recreateTokens: whether the source may hold a valid local
  // token, with `handed` the one known to be its (empty: none known);
  // whether a local token is to be pushed; whether anything is to be
  // fetched or pushed (decided without asking the source); the push,
  // decided anew while no other runs.
  bool sourceMayHoldLocalToken(const std::string& handed);
  std::string unpushedLocalToken();
  bool localTokenToBeHanded(bool rehand);
  bool tokensToRecreate(bool force, bool rehand);
  corvanesync::Status handLocalToken(const Context& ctx, syncapi::API& source, bool rehand);
  // The two sequences of updateIncomingSynchronizationTasks.
  corvanesync::Status initializeIncomingSynchronization(const Context& ctx, const logging::Logger& log,
                                                        const syncapi::SyncStatus& status,
                                                        const std::string& clusterID);
  corvanesync::Status cancelIncomingSynchronization(const Context& ctx, const logging::Logger& log,
                                                    const std::string& clusterID,
                                                    const SynchronizationStateCancellation& cancellation);

  const synchronizationServiceConfig cfg_;
  const logging::Logger syncLog_;
  Clock& clock_;
  const std::shared_ptr<trigger::TriggerGroup> updateTrigger_ = std::make_shared<trigger::TriggerGroup>();
  trigger::Trigger authTrigger_;
  std::atomic<bool> tokenlessAsked_ = false;
  // When a peer without a token last had the source handed the local
  // token, and when a refused token last had the source asked; none:
  // never. Monotonic, so that a step of the wall clock neither holds back
  // nor hurries the next one. Only recreateTokensAfterAuthTrigger touches
  // them.
  std::optional<MonoTime> tokenlessHandedAt_;
  std::optional<MonoTime> refusedAskedAt_;
  // Set while a recreation pushes a local token to the source.
  std::atomic<bool> handingLocalToken_ = false;
  // The local token last made or renewed for the source whose push failed
  // (empty: none): known not to be the source's, and the one to push next.
  // Memory only; cleared by a push that succeeds and by LocalTokenRenewed.
  std::mutex unpushedLocalTokenMutex_;
  std::string unpushedLocalToken_;
  std::atomic<int> tokenPassesForTest_ = 0;

  mutable std::mutex loopsMutex_;
  std::shared_ptr<loops::UpdateLoopGroup> updateLoops_;  // guarded by loopsMutex_; replaced per term
  // One token, held by every operation that switches the cluster's server
  // mode, from its first switch to its release, so that the mode one reads
  // is not made stale by another's commit meanwhile; every change of a
  // barrier commits under it. A caller waits for it only as long as its
  // context lasts: a take-back may hold it for serverModeTakeBackTimeout.
  // Taken before persistenceMutex_.
  Semaphore serverModeLock_{1};
};

// Whether the source's status shows that it let go of the target
// `clusterID`: it lists no outgoing target with that ID. Other targets, or
// an incoming synchronization of its own, do not count.
bool sourceReleasedTarget(const syncapi::SyncInfo& sourceStatus, const std::string& clusterID);

// The remote master's endpoints synchronized, then `token` renewed there:
// the token and its time to live. "failed to synchronize master
// endpoints", "failed to renew direct MQ token".
Result<syncapi::DirectMQToken> renewDirectMQToken(const Context& ctx, syncapi::API& c, const std::string& token);

}  // namespace corvanesync::syncmaster
