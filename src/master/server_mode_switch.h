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
//     CS_CHECK(sw.Ensure(ctx, "readonly"));   // or sw.Release(ctx) when not wanted
//   });
//   if (!st) sw.Release(ctx);
//
// Used by one task at a time.
#pragma once

#include <memory>
#include <optional>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "cluster/access/client.h"
#include "driver/v1/server_info.h"

namespace corvanesync::syncmaster {

class serverModeSwitch {
 public:
  explicit serverModeSwitch(std::shared_ptr<access::Client> client) : client_(std::move(client)) {}

  // Sets `mode`, on every call; the first switch remembers the mode the
  // cluster had. Errors: the cluster's.
  Status Ensure(const Context& ctx, const driver::ServerMode& mode);
  // Puts back the mode the cluster had before the first switch, when this
  // switch made one. Errors: the cluster's (the switch is then still held).
  Status Release(const Context& ctx);

 private:
  const std::shared_ptr<access::Client> client_;
  std::optional<driver::ServerMode> previous_;  // set while a switch is held
  driver::ServerMode current_;
};

}  // namespace corvanesync::syncmaster
