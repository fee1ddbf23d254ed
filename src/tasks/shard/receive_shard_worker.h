// The receive-shard task: the target side of one shard's synchronization
// as the worker runs it. It owns the receive-shard state machine and runs
// four members around it in one error group: the machine's step loop, the
// subscription to the sender's data channel that feeds it, the shard
// monitor that tells it where the shard's leader is, and the status loop
// that reports it to the master (receive_shard_loops.h). The end of the
// machine, a subscription that must end the task, or Stop ends them all.
//
// A task configured to keep the root user out of the synchronization runs
// all of it under a context that says so (WithRootUserExcluded), so every
// restorer it makes leaves the root user alone.
//
// Thread-safety: Run is called once; Stop, RenewTokens and CleanUp may be
// called from other threads at any time (CleanUp after Run has returned).
#pragma once

#include <memory>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/service/inventory_monitor.h"
#include "queue/controller.h"
#include "queue/mqueue.h"
#include "queue/publisher.h"
#include "syncapi/server/api.h"
#include "syncapi/task_worker.h"
#include "tasks/shard/receive_shard_loops.h"

namespace corvanesync::cluster {
class Cluster;
}

namespace corvanesync::shard {

// The task of `config` with its machine on `cluster`: the machine
// publishes on `publisher` (the task's control channel in the worker's own
// queue) and the task reads the data channel through `remoteMQ`. The
// cluster and the status service outlive the task.
std::shared_ptr<syncapi::TaskWorker> NewReceiveShardWorker(syncapi::CommonConfig config,
                                                           std::shared_ptr<cluster::Cluster> cluster,
                                                           std::shared_ptr<queue::MessageQueue> remoteMQ,
                                                           server::StatusAPI& statusAPI,
                                                           std::shared_ptr<queue::Publisher> publisher);

class receiveShard final : public syncapi::TaskWorker {
 public:
  // `inventoryRegisterer` and `statusAPI` outlive the task.
  receiveShard(syncapi::CommonConfig config, std::shared_ptr<queue::Controller> stateMachine,
               cluster::InventoryMonitorRegisterer& inventoryRegisterer, std::shared_ptr<queue::MessageQueue> remoteMQ,
               server::StatusAPI& statusAPI, Clock& clock = RealClock());

  // Sends the machine's final status to the master now.
  Status CleanUp(const Context& ctx) override;
  Status RenewTokens(const Context& ctx) override;
  // Registers the shard with the inventory monitor (its failure is
  // returned at once), runs the four members until the first of them ends
  // the task, and unregisters. Returns "runSubscribeAndReceive failed"
  // around the subscription's error, or no error when the task was stopped
  // or its machine ended.
  Status Run() override;
  void Stop(bool waitUntilFinished) override;

  // The context every member runs under (for tests: its marker).
  const Context& rootContext() const { return root_.ctx(); }

 private:
  const syncapi::CommonConfig config_;
  const std::shared_ptr<queue::Controller> stateMachine_;
  cluster::InventoryMonitorRegisterer& inventoryRegisterer_;
  const std::shared_ptr<queue::MessageQueue> remoteMQ_;
  Clock& clock_;
  const logging::Logger log_;
  receiveShardLoops loops_;
  ScopedContext root_;
  trigger::Condition finished_;
};

}  // namespace corvanesync::shard
