// The send-inventory task: on the source side, publishes the inventory of
// every database of the local cluster on the task's data channel, again
// and again, for the receive-inventory task of the target side.
//
// A pass is cheap while nothing changes: the task keeps the hash of the
// last message it published and sends a ping instead of an unchanged full
// list, unless every outgoing shard the local master knows has settled
// ("running" or "failed") on a count other than the inventory's, which
// says that the receiver missed something. Passes follow each other after
// 5 s (not every collection ready, no database, a failure of the publisher
// or the master) up to 300 s (all ready), never longer than a quarter of
// the worker's message timeout, and a change of the cluster's plan cuts
// the wait short (the pass then follows one second later).
//
// Thread-safety: Run runs on one thread of its own and alone touches the
// remembered hash; Stop, RenewTokens and CleanUp may be called from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/runtime/clock.h"
#include "base/trigger/trigger.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/inventory_tasks_cluster.h"
#include "queue/publisher.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/task_worker.h"

namespace corvanesync::inventory {

class sendInventory final : public syncapi::TaskWorker {
 public:
  // Use NewSendInventoryWorker.
  sendInventory(syncapi::CommonConfig config, std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                std::shared_ptr<syncapi::API> masterClient, std::shared_ptr<queue::Publisher> dataPublisher,
                access::StatusTracker& coordinatorStatus, Clock& clock);

  // Passes until Stop; closes the data publisher when it ends. Never fails.
  Status Run() override;
  void Stop(bool waitUntilFinished) override;
  // Nothing to renew or to clean up.
  Status RenewTokens(const Context&) override { return Ok(); }
  Status CleanUp(const Context&) override { return Ok(); }

  struct passResult {
    // The next pass should follow soon.
    bool retrySoon = false;
    Error err;
  };
  // One pass: reads the inventory and publishes the full list or a ping.
  // Blocks on the cluster, the master and the publisher until `ctx` ends.
  passResult runOnce(const Context& ctx);

 private:
  const syncapi::CommonConfig config_;
  const logging::Logger log_;
  const std::shared_ptr<cluster::InventoryTasksCluster> cluster_;
  const std::shared_ptr<access::Client> client_;
  const std::shared_ptr<queue::Publisher> dataPublisher_;
  const std::shared_ptr<syncapi::API> masterClient_;
  access::StatusTracker& coordinatorStatus_;
  Clock& clock_;
  ScopedContext root_{WithCancel(Background())};
  trigger::Condition finished_;
  std::string lastMsgHash_;  // Run's thread only
};

// The task worker of a "send-inventory" task, publishing through
// `dataPublisher` on the task's data channel and asking `masterClient` (the
// local master) for its outgoing shards. Failed inventory reads are counted
// on the coordinators' tracker. Waits are measured on `clock`. No I/O.
std::shared_ptr<syncapi::TaskWorker> NewSendInventoryWorker(syncapi::CommonConfig config,
                                                            std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                                                            std::shared_ptr<syncapi::API> masterClient,
                                                            std::shared_ptr<queue::Publisher> dataPublisher,
                                                            Clock& clock = RealClock());

}  // namespace corvanesync::inventory
