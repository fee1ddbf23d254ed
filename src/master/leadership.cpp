// The election of the leading master and the watch that ends a run phase.
#include "base/backoff/exponential.h"
#include "base/utils/duration.h"
#include "cluster/access/status_tracker.h"
#include "cluster/agency/election/leader_election_cell.h"
#include "driver/v1/errors.h"
#include "master/agency_keys.h"
#include "master/sync_master.h"

namespace corvanesync::syncmaster {

namespace {

constexpr Duration kElectionNoAgencyDelay = std::chrono::seconds(1);
constexpr Duration kElectionUpdateRetryDelay = std::chrono::seconds(5);

Error noLongerLeaderError() { return driver::newCorvaneError(412, 0, "We're no longer the leader"); }

}  // namespace

void SyncMaster::runLeaderElection(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& interrupt) {
  agency::election::LeaderElectionCell cell(leaderIDKey, leaderTTL, clock_);
  cluster_.SetCondition(cell.GetLeaderCondition(serverID_));
  const logging::Logger log = logging::With(ctx, masterLog_).With().Str("serverID", serverID_).Build();
  log.Info().Msg("Trying to become leader...");
  // Never reset: after 15 minutes of failed resignations the next attempt
  // follows at once.
  backoff::ExponentialBackOff resignBackoff({}, clock_);

  MonoTime nextUpdate = clock_.Monotonic();
  // Set by an update that made this master leader, cleared by resigning:
  // a phase can only have run, and need its cell given up, in between.
  bool mayHaveLed = false;
  for (;;) {
    auto agency = cluster_.Agency(ctx);
    if (!agency) {
      access::AgencyTracker().Track(log, errors::Wrap(agency.error(), "get Agency failed"));
      if (trigger::WaitWithContext(ctx, kElectionNoAgencyDelay, clock_) == trigger::Action::ContextDone) return;
      continue;
    }
    trigger::Expiry expiry(nextUpdate, clock_);
    // The resign trigger comes before the leader check: of two firings at
    // once, the one not taken is lost, and only the check is repeated later.
    const int fired = expiry.Wait({ctx.Done(), resign.Done(), cluster_.GetAgencyLeaderTrigger()});
    if (fired == 0) return;
    if (fired == 1) {
      // A trigger that fires while it is waited on wakes its waiter once
      // more. Resigning again would only put off competing by another
      // leaderRetryDelay.
      if (!mayHaveLed) continue;
      mayHaveLed = false;
      log.Info().Msg("Resigning leadership");
      const bool runningWhenResigning = IsLeaderRunning();
      // Not the task's context: a phase that ends with the master must
      // still give the cell up.
      Status resigned = cell.Resign(Background(), **agency);
      access::AgencyTracker().Track(log, resigned ? Error{} : resigned.error());
      Duration delay = leaderRetryDelay;
      if (!resigned) {
        delay = std::max(resignBackoff.NextBackOff().value_or(Duration::zero()), Duration::zero());
        log.Error()
            .Err(resigned.error())
            .Msgf("Resigning leadership failed. Retrying in {}", utils::FormatDuration(delay));
      }
      nextUpdate = clock_.Monotonic() + delay;
      if (onResignForTest_) onResignForTest_(runningWhenResigning);
      continue;
    }
    if (fired == 2) log.Debug().Msg("agency leader check triggered");

    const std::string previous = getCurrLeaderServerID();
    const MonoTime started = clock_.Monotonic();
    auto update = cell.Update(ctx, **agency, serverID_);
    access::AgencyTracker().Track(log, update ? Error{} : update.error());
    if (!update) {
      if (ctx.Done().Signaled()) return;
      log.Error()
          .Err(update.error())
          .Msgf("Update leader election failed. Retrying in {}", utils::FormatDuration(kElectionUpdateRetryDelay));
      nextUpdate = clock_.Monotonic() + kElectionUpdateRetryDelay;
      continue;
    }
    // Timed from when the call began, as the lapse below is (the cell's
    // expiry counts from a little later): a slow write must not put the
    // next renewal off by its own length.
    nextUpdate = started + update->delay;
    mayHaveLed = mayHaveLed || update->isLeader;
    {
      std::unique_lock lock(leaderMutex_);
      currLeaderServerID_ = update->leader;
      // The cell was written after the call began, so it lives at least
      // this long.
      if (update->isLeader) leadershipLapses_ = started + leaderTTL;
    }
    if (update->leader != previous) interrupt.Fire();
  }
}

Status SyncMaster::returnIfLeadershipLost(const Context& ctx, trigger::Trigger& interrupt) {
  for (;;) {
    MonoTime lapses;
    {
      std::shared_lock lock(leaderMutex_);
      if (currLeaderServerID_ != serverID_) return Fail(noLongerLeaderError());
      lapses = leadershipLapses_;
    }
    // A leader cut off from the agency cannot renew: once its cell may have
    // passed to another master, its writes must stop even though no
    // election has named that master yet.
    if (lapses <= clock_.Monotonic()) {
      masterLog_.Warn().Msg("Leadership lapsed without renewal");
      return Fail(noLongerLeaderError());
    }
    trigger::Expiry expiry(lapses, clock_);
    if (expiry.Wait({ctx.Done(), interrupt.Done()}) == 0) return Fail(ctx.Err());
  }
}

}  // namespace corvanesync::syncmaster
