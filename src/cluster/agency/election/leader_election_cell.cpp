/*
 * Takes, renews, follows and gives up one agency key through conditional writes. Update reads the
 * cell, picks the precondition that fits and has tryBecomeLeader write. lastTTL_ and leading_
 * carry over between calls: the first is the expiry the next write must still find, the second
 * tells whether this process holds the cell under it.
 */
#include "cluster/agency/election/leader_election_cell.h"

#include <algorithm>

#include "base/trigger/trigger.h"
#include "driver/v1/errors.h"

namespace corvanesync::agency::election {
namespace {

using driver::agency::Key;

// Rounds down, so a stored expiry can fall short of the full lifetime by a fraction of a second:
// 100.7 s plus 30 s gives 130.
int64_t UnixSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

int64_t LeaderElectionCell::unixNow() const { return UnixSeconds(clock_.Now()); }

LeaderElectionCell::cell LeaderElectionCell::readCell(const Context& ctx, driver::agency::Agency& agency) const {
  ScopedContext limited(WithTimeout(ctx, cellCallTimeout));
  leaderStruct stored;
  if (auto st = agency.ReadKey(limited.ctx(), key_, stored); !st) return {"", 0, st.error()};
  return {stored.Data, stored.TTL, Error()};
}

Status LeaderElectionCell::tryBecomeLeader(const Context& ctx, driver::agency::Agency& agency, const std::string& value,
                                           condition c) {
  ScopedContext limited(WithTimeout(ctx, cellCallTimeout));
  // Computed before the write, so the time the agency call takes counts against the lease instead
  // of extending it.
  const int64_t expiry = UnixSeconds(clock_.Now() + ttl_);
  driver::Json stored = CS_TRY(driver::agency::ValueOf(leaderStruct{value, expiry}));
  driver::agency::Transaction tx;
  tx.AddKey(driver::agency::NewKeySet(key_, std::move(stored), Duration::zero()));
  if (c == condition::empty) {
    CS_CHECK(tx.AddCondition(key_, driver::agency::NewConditionOldEmpty(true)));
  } else {
    CS_CHECK(tx.AddCondition(key_.CreateSubKey({"ttl"}), driver::agency::NewConditionIfEqual(lastTTL_)));
  }
  // Through the driver's own hook, which keeps a refused precondition
  // recognisable to the driver's predicates.
  CS_CHECK(agency.WriteTransaction(limited.ctx(), tx), driver::WithStack);
  // Reached only after a successful write; a refused one leaves both fields as they were for
  // Update's next read to judge.
  lastTTL_ = expiry;
  leading_ = true;
  return Ok();
}

Result<UpdateResult> LeaderElectionCell::Update(const Context& ctx, driver::agency::Agency& agency,
                                                const std::string& value) {
  for (;;) {
    const cell current = readCell(ctx, agency);
    condition take = condition::unchangedExpiry;
    if (current.err && driver::agency::IsKeyNotFound(current.err)) {
      take = condition::empty;
    } else {
      const int64_t now = unixNow();
      // Strictly less: a cell with expiry 130 still holds during second 130 and can be taken from
      // 131.
      if (current.expiry < now) {
        lastTTL_ = current.expiry;
        leading_ = false;
      } else {
        // Before this process saw or wrote any expiry (a restart), a live
        // cell with its own value is its own.
        if (now < current.expiry && !leading_ && lastTTL_ == 0) {
          lastTTL_ = current.expiry;
          leading_ = current.value == value;
        }
        // Getting past this check means the process leads and the expiry is unchanged, so the
        // write below is a renewal.
        if (current.expiry != lastTTL_ || !leading_) {
          lastTTL_ = current.expiry;
          leading_ = false;
          const Duration until = WallTime(std::chrono::seconds(current.expiry)) - clock_.Now();
          return UpdateResult{current.value, false, std::max<Duration>(until, lostRacePause)};
        }
      }
    }
    auto written = tryBecomeLeader(ctx, agency, value, take);
    if (written) return UpdateResult{value, true, ttl_ / 2};
    // Only a refused precondition counts as a lost race; the next round reads the cell again and
    // follows whoever won.
    if (!driver::IsPreconditionFailed(written.error()) || ctx.Err()) return Fail(written.error());
    if (trigger::WaitWithContext(ctx, lostRacePause, clock_) == trigger::Action::ContextDone) {
      return Fail(errors::WithStack(ctx.Err()));
    }
  }
}

Result<std::string> LeaderElectionCell::Read(const Context& ctx, driver::agency::Agency& agency) {
  cell current = readCell(ctx, agency);
  if (!current.err) return std::move(current.value);
  if (driver::agency::IsKeyNotFound(current.err)) return std::string();
  return Fail(current.err);
}

Status LeaderElectionCell::Resign(const Context& ctx, driver::agency::Agency& agency) {
  if (!leading_) return Ok();
  // Cleared before the write, so a failed delete also ends leadership here. lastTTL_ stays set,
  // which keeps the restart rule in Update from reclaiming the cell while it is live.
  leading_ = false;
  ScopedContext limited(WithTimeout(ctx, cellCallTimeout));
  driver::agency::Transaction tx;
  tx.AddKey(driver::agency::NewKeyDelete(key_));
  CS_CHECK(tx.AddCondition(key_.CreateSubKey({"ttl"}), driver::agency::NewConditionIfEqual(lastTTL_)));
  auto st = agency.WriteTransaction(limited.ctx(), tx);
  if (!st && !driver::IsPreconditionFailed(st.error())) return st;
  return Ok();
}

// Compares the data and not the ttl, so a renewal does not break writes that carry this condition.
driver::agency::ConditionsMap LeaderElectionCell::GetLeaderCondition(const std::string& value) const {
  return {{driver::agency::createFullKey(key_.CreateSubKey({"data"})), driver::agency::NewConditionIfEqual(value)}};
}

}  // namespace corvanesync::agency::election
