// What the inventory tasks use of the local cluster service: its
// coordinators' client and mode, the number of its DB servers, and the
// wake-up that a change of the cluster's plan gives. Cluster implements
// it; tests give the tasks a cluster of their own making.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <memory>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/access/client.h"
#include "cluster/access/plan.h"

namespace corvanesync::cluster {

class InventoryTasksCluster {
 public:
  virtual ~InventoryTasksCluster() = default;
  // The client of the cluster's coordinators.
  virtual std::shared_ptr<access::Client> Client() const = 0;
  // "full" or "resilient-single" once detected; empty before.
  virtual access::ClusterMode Mode() const = 0;
  // The number of DB servers, at least 1; blocks on the cluster's health
  // when the list is not known yet.
  virtual Result<int> MaxReplicationFactor(const Context& ctx) = 0;
  // A trigger of the caller's own, fired at every plan-version change
  // after this call (several changes between two waits fold into one).
  virtual std::unique_ptr<trigger::GroupMember> GetAgencyInventoryChangeTrigger() = 0;
};

}  // namespace corvanesync::cluster
