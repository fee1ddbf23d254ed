// A leader-election cell in the agency: one key holding the leader's value
// and the cell's expiry, {"data": <value>, "ttl": <Unix seconds>}. The
// leader renews the expiry before it passes; anyone may take the cell once
// it is missing or has expired. Every change is one conditional agency
// write (on the cell being empty, or on its "ttl" still being the expiry
// this process last saw or wrote), so two processes never both succeed.
//
//   LeaderElectionCell cell({"corvanedb", "corvanesync", "leadership"}, 30s);
//   auto r = CS_TRY(cell.Update(ctx, agency, serverID));
//   // r.isLeader: lead, and call again after r.delay (ttl / 2); else follow
//   // r.leader and call again after r.delay (when its expiry is due).
//   auto conditions = cell.GetLeaderCondition(serverID);  // for every write
//   cell.Resign(ctx, agency);
//
// A process that restarts recognises a live cell holding its own value and
// goes on leading it. Times (now, expiries and the 0.5 s pause after a lost
// race) are read from the clock given; each agency call is limited to 10 s.
//
// One task uses a cell at a time; it has no lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "driver/v1/agency/agency.h"

namespace corvanesync::agency::election {

// The stored cell.
struct leaderStruct {
  std::string Data;
  int64_t TTL = 0;  // the expiry, Unix seconds
};
CS_RECORD(leaderStruct, CS_FIELD(Data, "data", omitempty), CS_FIELD(TTL, "ttl", omitempty))

inline constexpr Duration cellCallTimeout = std::chrono::seconds(10);
inline constexpr Duration lostRacePause = std::chrono::milliseconds(500);

struct UpdateResult {
  std::string leader;  // the value in the cell
  bool isLeader = false;
  // When to call Update again.
  Duration delay{};
};

class LeaderElectionCell {
 public:
  LeaderElectionCell(driver::agency::Key key, Duration ttl, Clock& clock = RealClock())
      : key_(std::move(key)), ttl_(ttl), clock_(clock) {}

  // Takes or renews the cell, or follows the process that holds it. A write
  // that loses a race is retried after 0.5 s for as long as ctx lasts;
  // another failure of the write (or ctx's end) is returned. A read that
  // fails other than on a missing key counts as an expired cell.
  Result<UpdateResult> Update(const Context& ctx, driver::agency::Agency& agency, const std::string& value);
  // The value in the cell; "" when there is no cell.
  Result<std::string> Read(const Context& ctx, driver::agency::Agency& agency);
  // Gives the cell up when this process leads: deletes it on condition that
  // its expiry is still the one written. A cell meanwhile taken or removed
  // is no error. Leaves the cell not leading whatever the outcome.
  Status Resign(const Context& ctx, driver::agency::Agency& agency);
  // The condition that ties a write to this process still holding the
  // cell: "/<key>/data" equal to value.
  driver::agency::ConditionsMap GetLeaderCondition(const std::string& value) const;

 private:
  struct cell {
    std::string value;
    int64_t expiry = 0;
    Error err;
  };
  enum class condition { empty, unchangedExpiry };

  cell readCell(const Context& ctx, driver::agency::Agency& agency) const;
  Status tryBecomeLeader(const Context& ctx, driver::agency::Agency& agency, const std::string& value, condition c);
  int64_t unixNow() const;

  const driver::agency::Key key_;
  const Duration ttl_;
  Clock& clock_;
  int64_t lastTTL_ = 0;
  bool leading_ = false;
};

}  // namespace corvanesync::agency::election
