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
// Used by one task at a time.
#pragma once

#include <memory>
#include <optional>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/client.h"
#include "driver/v1/server_info.h"

namespace corvanesync::syncmaster {

class serverModeSwitch {
 public:
  // Every switch is made only while the conditions of `leadership` (the
  // master's agency controller, which outlives the switch) still hold: a
  // deposed leader never touches the mode its successor keeps.
  serverModeSwitch(std::shared_ptr<access::Client> client, access::AgencyController& leadership)
      : client_(std::move(client)), leadership_(leadership) {}

  // Sets `mode`, on every call; the first switch remembers the mode the
  // cluster had. Errors: the cluster's, or a failed leadership check.
  Status Ensure(const Context& ctx, const driver::ServerMode& mode);
  // Takes back this switch, when it made one: the cluster goes to
  // "readonly" while `barrierHeld` (some target's barrier is committed),
  // else back to the mode it had before the first switch. Errors: the
  // cluster's, or a failed leadership check (the switch is then still
  // held).
  Status Release(const Context& ctx, bool barrierHeld);

 private:
  const std::shared_ptr<access::Client> client_;
  access::AgencyController& leadership_;
  std::optional<driver::ServerMode> previous_;  // set while a switch is held
  driver::ServerMode current_;
};

}  // namespace corvanesync::syncmaster
