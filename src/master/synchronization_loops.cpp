// The rebuild loop and the bodies of the keyed loops of the
// synchronization service.
#include <algorithm>
#include <optional>

#include "base/logging/service.h"
#include "master/synchronization_service.h"

namespace corvanesync::syncmaster {

namespace {

// Keeps a keyed update loop running for each piece of synchronization work and chooses the pause
// between its passes. RunSynchronizationLoop takes a snapshot of the state, and addMissingLoops
// adds the loops that the snapshot calls for and that do not exist yet. Nothing here stops a loop
// from outside: a body returns whether to go on and the next delay, and ends its own loop with
// false once its target or shard is gone. Target and shard bodies hold only IDs and look up the
// current state on each pass. The loops share updateTrigger_, which can wake them before their
// delay is over.
constexpr Duration kSyncLoopMinDelay = std::chrono::seconds(60);
constexpr Duration kSyncLoopMaxDelay = std::chrono::seconds(600);
constexpr Duration kSyncLoopErrorBase = std::chrono::seconds(5);
// 100 failures in a row add 25 s to the base of 5 s and so reach the maximum of 30 s.
constexpr Duration kSyncLoopErrorStep = std::chrono::milliseconds(250);
constexpr Duration kSyncLoopErrorMax = std::chrono::seconds(30);
// After a failed pass of a target driver.
constexpr Duration kTargetLoopErrorDelay = std::chrono::seconds(1);
// After a failed pass of the incoming driver.
constexpr Duration kIncomingLoopErrorDelay = std::chrono::seconds(5);
// Of a token loop or the source-endpoint loop: after a failure, and otherwise.
constexpr Duration kTokenLoopErrorDelay = std::chrono::seconds(60);
constexpr Duration kTokenLoopDelay = std::chrono::seconds(300);
constexpr Duration kMetricsLoopDelay = std::chrono::hours(1);
constexpr Duration kTLSExpirationLoopDelay = std::chrono::hours(24);

// Whether a loop that works at most once a minute works in this pass: more
// than synchronizationTokenLoopMinInterval since it last did, or never
// before. Takes the time when it does.
bool syncLoopWorkDue(std::optional<MonoTime>& last, MonoTime now) {
  // An elapsed time equal to the interval is still too early; the work is due only beyond it.
  if (last && now - *last <= synchronizationTokenLoopMinInterval) return false;
  // Taken before the work runs, so a failed attempt counts too, and a wake-up right after the
  // failure does not repeat it.
  last = now;
  return true;
}

}  // namespace

// Gives the pause after a successful pass that asked for none of its own. From 60 s it goes to 90
// s, 135 s and on to 455.625 s, whose next step of about 683 s is cut to 600 s.
Duration synchronizationUpdateLoopBackoff(Duration lastDelay) {
  // 1.5 × in whole nanoseconds, the fraction dropped.
  const Duration grown = lastDelay + lastDelay / 2;
  // The lower bound also restarts the growth: a last delay of 10 s grows to 15 s and is raised to
  // 60 s. Anything up to 40 s ends there.
  return std::clamp(grown, kSyncLoopMinDelay, kSyncLoopMaxDelay);
}

Duration synchronizationUpdateLoopErrorBackoff(int recentErrors) {
  // The count is capped before the multiplication, so a long run of failures cannot overflow the
  // duration. The cap changes no result, as 1000 steps are 250 s and far above the maximum. One
  // failure gives 5.25 s, 99 give 29.75 s.
  const Duration d = kSyncLoopErrorBase + kSyncLoopErrorStep * std::min(recentErrors, 1000);
  return std::clamp(d, kSyncLoopErrorBase, kSyncLoopErrorMax);
}

void synchronizationService::RunSynchronizationLoop(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, syncLog_);
  // Added before the first snapshot is taken, so this loop is already listed for updates that come
  // after the snapshot.
  const std::shared_ptr<trigger::Trigger> rebuildLoopsTrigger = updateTrigger_->Add();
  // The first pass runs at once, without waiting for the interval or a trigger.
  do {
    addMissingLoops(ctx, cloneState(), log);
  } while (trigger::WaitWithContextAndTrigger(ctx, synchronizationRebuildInterval, *rebuildLoopsTrigger, clock_) !=
           trigger::Action::ContextDone);
  // Reached only when the context is done, the loop's one regular exit; the trigger is not left
  // behind in updateTrigger_.
  updateTrigger_->Remove(rebuildLoopsTrigger);
}

// Only adds, and may be called with the same state again and again, since addLoop skips keys that
// exist. The first five loops do not depend on the state; the others follow its shards and
// targets.
void synchronizationService::addMissingLoops(const Context& ctx, const SynchronizationState& state,
                                             const logging::Logger& log) {
  addLoop(ctx, "incoming", incomingLoop(), log, "Adding sync update loop");
  // The incoming side's source upkeep; idle while nothing is incoming.
  addLoop(ctx, "incoming-tls-expiration", incomingTLSExpirationLoop(), log, {});
  addLoop(ctx, "incoming-source-master-endpoints", incomingSourceEndpointsLoop(), log, {});
  addLoop(ctx, "incoming-source-mq-token", incomingSourceTokenLoop(), log, {});
  addLoop(ctx, "metrics", metricsLoop(), log, {});
  // The incoming shard drivers.
  if (state.Incoming.Status.IsActive()) {
    for (const auto& [key, shard] : state.Incoming.Shards.Entries()) {
      // The shard key makes the loop key unique, as in "incoming-db:col:0".
      addLoop(ctx, "incoming-" + key, incomingShardLoop(key), log, "Adding sync update loop");
    }
  }
  if (!state.Outgoing.Targets) return;
  for (const auto& [id, target] : *state.Outgoing.Targets) {
    // Added whatever the target's status is: a target being cancelled still needs its driver to
    // finish the teardown and remove it.
    addLoop(ctx, "outgoing-" + id, outgoingTargetLoop(id), log, "Adding sync update loop");
    addLoop(ctx, "outgoing-mq-token-" + id, outgoingTokenLoop(id), log, "Adding renew direct MQ token update loop");
    // An inactive target gets no new shard loops; those it already has end by themselves when
    // their shard lookup comes back empty.
    if (!target.Status.IsActive()) continue;
    for (const auto& [key, shard] : target.Shards.Entries()) {
      addLoop(ctx, "outgoing-" + id + "-" + key, outgoingShardLoop(id, key), log, "Adding sync update loop");
    }
  }
}

void synchronizationService::addLoop(const Context& ctx, const std::string& key, loops::RunOnceFunc body,
                                     const logging::Logger& log, std::string_view message) {
  std::shared_ptr<loops::UpdateLoopGroup> group;
  {
    // The lock covers only the copy of the pointer. The copy keeps the group alive while Exists
    // and Add run without loopsMutex_.
    std::lock_guard lock(loopsMutex_);
    group = updateLoops_;
  }
  if (!group || group->Exists(key)) return;
  if (!message.empty()) log.Debug().Str("key", key).Msg(message);
  // A failure is logged and not returned, so the remaining loops are still added; the rebuild loop
  // comes back to this key on its next pass.
  if (auto st = group->Add(ctx, key, std::move(body), updateTrigger_); !st) {
    log.Error().Err(st.error()).Str("key", key).Msg("Failed to start sync update loop");
  }
}

loops::RunOnceFunc synchronizationService::outgoingTargetLoop(const std::string& targetID) {
  return [this, targetID](const Context& ctx, Duration lastDelay) -> std::pair<bool, Duration> {
    const auto target = cloneOutgoingTarget(targetID);
    // The target is gone: false ends the loop, and the delay beside it has no meaning.
    if (!target) return {false, {}};
    if (auto st = updateOutgoingSynchronizationTasks(ctx, *target); !st) {
      logging::With(ctx, syncLog_)
          .Error()
          .Err(st.error())
          .Str("target", targetID)
          .Msg("Failed to update outgoing synchronization tasks");
      // After this 1 s the next success starts again at 60 s, since 1.5 s lies below the lower
      // bound.
      return {true, kTargetLoopErrorDelay};
    }
    return {true, synchronizationUpdateLoopBackoff(lastDelay)};
  };
}

loops::RunOnceFunc synchronizationService::outgoingTokenLoop(const std::string& targetID) {
  // When the loop last did work; empty: never.
  auto last = std::make_shared<std::optional<MonoTime>>();
  return [this, targetID, last](const Context& ctx, Duration) -> std::pair<bool, Duration> {
    // The guard comes before the lookup, so the loop of a removed target lives on until its work
    // is next due. Wake-ups in between cost no more than this check.
    if (!syncLoopWorkDue(*last, clock_.Monotonic())) return {true, kTokenLoopDelay};
    const auto target = cloneOutgoingTarget(targetID);
    if (!target) return {false, {}};
    if (auto st = updateOutgoingSynchronizationDirectMQToken(ctx, *target); !st) {
      logging::With(ctx, syncLog_)
          .Error()
          .Err(st.error())
          .Str("target", targetID)
          .Msg("Failed to update outgoing direct MQ token");
      return {true, kTokenLoopErrorDelay};
    }
    return {true, kTokenLoopDelay};
  };
}

loops::RunOnceFunc synchronizationService::outgoingShardLoop(const std::string& targetID, const ShardKey& shardKey) {
  // Shared by the copies of the body, so the count of failures in a row carries over from pass to
  // pass.
  auto recentErrors = std::make_shared<int>(0);
  return [this, targetID, shardKey, recentErrors](const Context& ctx, Duration lastDelay) -> std::pair<bool, Duration> {
    const auto shard = getOutgoingShardState(targetID, shardKey);
    if (!shard) return {false, {}};
    auto [requested, st] = updateOutgoingSynchronizationShardTasks(ctx, targetID, *shard);
    // Incremented first, so the first failure already counts as 1 and waits 5.25 s.
    if (!st) return {true, synchronizationUpdateLoopErrorBackoff(++*recentErrors)};
    *recentErrors = 0;
    // A delay the driver asks for is used as it is, even 1 ms, outside the 60 s to 600 s bounds of
    // the backoff.
    if (requested > Duration::zero()) return {true, requested};
    return {true, synchronizationUpdateLoopBackoff(lastDelay)};
  };
}

loops::RunOnceFunc synchronizationService::incomingShardLoop(const ShardKey& shardKey) {
  auto recentErrors = std::make_shared<int>(0);
  return [this, shardKey, recentErrors](const Context& ctx, Duration lastDelay) -> std::pair<bool, Duration> {
    const auto shard = getIncomingShardState(shardKey);
    if (!shard) return {false, {}};
    // The driver is told the failures before this pass.
    auto [requested, st] = updateIncomingSynchronizationShardTasks(ctx, *shard, *recentErrors);
    // On the third failure in a row the driver was told 2, while the delay is worked out from 3:
    // 5.75 s.
    if (!st) return {true, synchronizationUpdateLoopErrorBackoff(++*recentErrors)};
    *recentErrors = 0;
    if (requested > Duration::zero()) return {true, requested};
    return {true, synchronizationUpdateLoopBackoff(lastDelay)};
  };
}

loops::RunOnceFunc synchronizationService::incomingLoop() {
  return [this](const Context& ctx, Duration lastDelay) -> std::pair<bool, Duration> {
    // No lookup comes first and no path returns false, so this loop stays while nothing is
    // incoming.
    if (auto st = updateIncomingSynchronizationTasks(ctx); !st) {
      logging::With(ctx, syncLog_).Error().Err(st.error()).Msg("Failed to update incoming synchronization tasks");
      return {true, kIncomingLoopErrorDelay};
    }
    return {true, synchronizationUpdateLoopBackoff(lastDelay)};
  };
}

loops::RunOnceFunc synchronizationService::incomingTLSExpirationLoop() {
  auto last = std::make_shared<std::optional<MonoTime>>();
  return [this, last](const Context& ctx, Duration) -> std::pair<bool, Duration> {
    // The delay is the same whether or not the check ran; the guard keeps frequent wake-ups from
    // repeating it within the minimum interval.
    if (syncLoopWorkDue(*last, clock_.Monotonic())) updateIncomingSynchronizationTLSExpiration(ctx);
    return {true, kTLSExpirationLoopDelay};
  };
}

loops::RunOnceFunc synchronizationService::incomingSourceEndpointsLoop() {
  auto last = std::make_shared<std::optional<MonoTime>>();
  return [this, last](const Context& ctx, Duration) -> std::pair<bool, Duration> {
    // The same guard as in the token loops: endpoints are refreshed at most once per minimum
    // interval, however often the trigger fires.
    if (!syncLoopWorkDue(*last, clock_.Monotonic())) return {true, kTokenLoopDelay};
    if (auto st = updateIncomingSynchronizationMasterEndpoint(ctx); !st) {
      logging::With(ctx, syncLog_).Error().Err(st.error()).Msg("Failed to update incoming master endpoints");
      return {true, kTokenLoopErrorDelay};
    }
    return {true, kTokenLoopDelay};
  };
}

loops::RunOnceFunc synchronizationService::incomingSourceTokenLoop() {
  auto last = std::make_shared<std::optional<MonoTime>>();
  return [this, last](const Context& ctx, Duration) -> std::pair<bool, Duration> {
    if (!syncLoopWorkDue(*last, clock_.Monotonic())) return {true, kTokenLoopDelay};
    // A failure shortens the next delay from 300 s to 60 s and leaves the loop running.
    if (auto st = updateIncomingSynchronizationDirectMQToken(ctx); !st) {
      logging::With(ctx, syncLog_).Error().Err(st.error()).Msg("Failed to update incoming MQ token");
      return {true, kTokenLoopErrorDelay};
    }
    return {true, kTokenLoopDelay};
  };
}

loops::RunOnceFunc synchronizationService::metricsLoop() {
  // Has no syncLoopWorkDue guard, so a pass brought on by the trigger updates the metrics too; the
  // hour is only the longest pause.
  return [this](const Context&, Duration) -> std::pair<bool, Duration> {
    updateOutgoingSynchronizationMetrics();
    updateIncomingSynchronizationMetrics();
    return {true, kMetricsLoopDelay};
  };
}

}  // namespace corvanesync::syncmaster
