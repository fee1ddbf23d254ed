// Switches the local cluster's server mode on behalf of one state update.
//
// The update functions of the synchronization state may run twice (a
// second time on a fresh copy when another update was committed in
// between), and the agency write that follows them may fail. A switch made
// inside them goes through one of these, so that a second run switches
// again (the update committed in between may have switched the other
// way), a second run that no longer wants the switch takes it back, and a
// failed write takes it back too: the cluster is never left read-only (or
// writable) without the state saying so.
//
//   serverModeSwitch sw(client);
//   Status st = updateStateOutgoing(ctx, [&](SynchronizationState& s) -> Result<ShardChanges> {
//     ...
//     CS_CHECK(sw.Ensure(ctx, "readonly"));   // or sw.Release(ctx, s.HasActiveBarriers())
//   });
//   if (!st) sw.Release(ctx, <whether the committed state holds a barrier>);
//
// A mode read before the first switch may be stale by the time the switch
// is taken back (another target's barrier committed meanwhile): the
// committed barriers decide, not that mode alone.
//
// Each call ends within serverModeCallTimeout, leadership check included,
// whatever its context says: a second run of an update function switches
// while every other update waits for it, and a coordinator that takes the
// call and never answers must not hold them all. A call that ended without
// an answer may have switched all the same: the switch then counts as
// held, in an unknown mode, and a release sets the mode it wants.
//
// Used by one task at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/client.h"
#include "driver/v1/server_info.h"

namespace corvanesync::syncmaster {

// The bound of each Ensure and Release.
inline constexpr Duration serverModeCallTimeout = std::chrono::seconds(10);

class serverModeSwitch {
 public:
  // Every switch is made only while the conditions of `leadership` (the
  // master's agency controller, which outlives the switch) still hold: a
  // deposed leader never touches the mode its successor keeps. The bound
  // of each call is read on `clock`.
  serverModeSwitch(std::shared_ptr<access::Client> client, access::AgencyController& leadership, Clock& clock)
      : client_(std::move(client)), leadership_(leadership), clock_(clock) {}

  // Sets `mode`, on every call; the first switch remembers the mode the
  // cluster had. Errors: the cluster's (a deadline past the bound among
  // them), or a failed leadership check.
  Status Ensure(const Context& ctx, const driver::ServerMode& mode);
  // Takes back this switch, when it made one (or one went unanswered):
  // the cluster goes to "readonly" while `barrierHeld` (some target's
  // barrier is committed), else back to the mode it had before the first
  // switch. Errors: the cluster's, or a failed leadership check (the
  // switch is then still held).
  Status Release(const Context& ctx, bool barrierHeld);

 private:
  const std::shared_ptr<access::Client> client_;
  access::AgencyController& leadership_;
  Clock& clock_;
  std::optional<driver::ServerMode> previous_;  // set while a switch is held
  std::optional<driver::ServerMode> current_;   // none: a call went unanswered
};

}  // namespace corvanesync::syncmaster
