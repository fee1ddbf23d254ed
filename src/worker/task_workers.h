// How the worker makes the task worker of each task type. The worker's
// creator supplies the constructors of the types it runs (a task of a type
// without one is refused); each is given the task's common configuration
// and the services its type uses, and does not fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "queue/mqueue.h"
#include "queue/publisher.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/api.h"
#include "syncapi/task_worker.h"
#include "worker/cluster.h"

namespace corvanesync::syncworker {

using TaskWorkerPtr = std::shared_ptr<syncapi::TaskWorker>;
using ClusterPtr = std::shared_ptr<Cluster>;
using MessageQueuePtr = std::shared_ptr<queue::MessageQueue>;
using PublisherPtr = std::shared_ptr<queue::Publisher>;

// The status API outlives every task worker. A constructor that returns
// no task worker fails the task's start.
struct TaskWorkerConstructors {
  // Publishes on the data channel, reads the remote queue.
  std::function<TaskWorkerPtr(syncapi::CommonConfig, ClusterPtr, MessageQueuePtr remoteMQ, server::StatusAPI&,
                              PublisherPtr)>
      NewSendShardWorker = nullptr;
  // Publishes on the control channel, reads the remote queue.
  std::function<TaskWorkerPtr(syncapi::CommonConfig, ClusterPtr, MessageQueuePtr remoteMQ, server::StatusAPI&,
                              PublisherPtr)>
      NewReceiveShardWorker = nullptr;
  // Publishes on the data channel; no remote queue.
  std::function<TaskWorkerPtr(syncapi::CommonConfig, ClusterPtr, std::shared_ptr<syncapi::API> master, PublisherPtr)>
      NewSendInventoryWorker = nullptr;
  // Reads the remote queue; publishes nothing.
  std::function<TaskWorkerPtr(syncapi::CommonConfig, ClusterPtr, server::StatusAPI&, MessageQueuePtr remoteMQ,
                              std::shared_ptr<syncapi::API> master, int64_t minReplicationFactor,
                              int64_t maxReplicationFactor)>
      NewReceiveInventoryWorker = nullptr;
};

}  // namespace corvanesync::syncworker
