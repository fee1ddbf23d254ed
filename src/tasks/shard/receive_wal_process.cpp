// The receive-shard machine's application of one complete batch of
// write-ahead-log events (called from its 5010 handling, mu_ held).
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/receive_wal_apply.h"

namespace corvanesync::shard {

corvanesync::Status receiveStateMachine::processLoggerEvents(const Context& ctx, walGrouping& events,
                                                             bool databaseReadOnly, std::size_t msgSize) {
  log_.Debug().Int("state", state_.current).Msg("processing write-ahead-log events");
  Result<access::Collection> col = openCollection(ctx);
  if (!col) return Fail(col.error());
  const bool inSync = isInSync(events.events(), databaseReadOnly);
  const auto changeInSync = [this](bool value) {
    state_.inSync = value;
    notifyState();
  };
  if (!inSync && state_.inSync) changeInSync(false);
  auto restorer = deps_.getRestorer(ctx, *col);
  if (!restorer) {
    log_.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Fail(restorer.error());
  }
  const std::vector<walGroup> groups = events.finish();
  // The apply may take long; the status shows this message meanwhile.
  publishStatus();
  // A group that cannot be applied fails the shard; the message still
  // counts as processed, so the machine does not restart.
  const ShardTruncater truncate = [&](const Context& c) { return truncateShard(c, **restorer, *col); };
  if (auto reason =
          applyLoggerEventGroups(ctx, groups, msgSize, **restorer, *col, truncate, *deps_.coordinatorStatus, log_)) {
    fail(*reason);
    return Ok();
  }
  if (inSync && !state_.inSync) changeInSync(true);
  return Ok();
}

}  // namespace corvanesync::shard
