// The local cluster service as a sync worker and its tasks hold it
// (syncworker::Cluster): the JWT secret the master hands the worker is the
// one the service signs its requests with. The agent and the test
// harnesses make a worker's cluster here, and the task constructors take
// the service back out of it.
#pragma once

#include <memory>
#include <utility>

#include "cluster/service/cluster.h"
#include "worker/task_workers.h"

namespace corvanesync::syncmaster {

syncworker::ClusterPtr NewWorkerCluster(std::shared_ptr<cluster::Cluster> service);

// The service behind `cluster` when NewWorkerCluster made it; else null.
std::shared_ptr<cluster::Cluster> WorkerClusterService(const syncworker::ClusterPtr& cluster);

// `make` called with the service behind `cluster`; no task worker (which
// the worker reports as a failed start) when NewWorkerCluster did not make
// `cluster`.
template <class Make>
syncworker::TaskWorkerPtr WithWorkerClusterService(const syncworker::ClusterPtr& cluster, Make&& make) {
  auto service = WorkerClusterService(cluster);
  if (!service) return nullptr;
  return std::forward<Make>(make)(std::move(service));
}

}  // namespace corvanesync::syncmaster
