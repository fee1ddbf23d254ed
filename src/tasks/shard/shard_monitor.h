// The shard monitor both shard tasks run: every change of their shard's
// leader (or of the shard itself) that the cluster service's inventory
// monitor reports goes to the task's state machine.
#pragma once

#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/service/inventory_monitor.h"
#include "queue/controller.h"

namespace corvanesync::shard {

// Blocks until `ctx` ends or the channel is closed; a change the machine
// refuses is offered again every second on `clock`.
void monitorShardChanges(const Context& ctx, cluster::InventoryShardChannel& shardChannel, queue::Controller& machine,
                         Clock& clock);

}  // namespace corvanesync::shard
