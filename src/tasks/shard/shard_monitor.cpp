/*
 * Connects the cluster service's shard monitor to a task's state machine, on the caller's thread.
 */
#include "tasks/shard/shard_monitor.h"

#include <memory>
#include <utility>

namespace corvanesync::shard {

void monitorShardChanges(const Context& ctx, cluster::InventoryShardChannel& shardChannel, queue::Controller& machine,
                         Clock& clock) {
  cluster::CreateShardMonitor(
      ctx, shardChannel,
      [&machine](const Context& c, int index, const corvanedb::ShardID& shardID, const corvanedb::ServerID& serverID,
                 std::shared_ptr<access::Client> client) {
        // The machine's result goes back to the monitor, which offers the change again if it was
        // refused.
        return machine.OnShardChanged(c, index, shardID, serverID, std::move(client));
      },
      clock);
}

}  // namespace corvanesync::shard
