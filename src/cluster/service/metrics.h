// The cluster service's metrics, registered in the process-wide registry
// on first use ("corvanesync_<component>_<name>").
#pragma once

#include <memory>

#include "base/metrics/counter.h"
#include "base/metrics/gauge.h"
#include "base/metrics/vec.h"

namespace corvanesync::cluster {

struct Metrics {
  // "worker": by "tasktype"; tasks without a known shard master.
  std::shared_ptr<metrics::GaugeVec<1>> activeTaskWorkers;
  std::shared_ptr<metrics::Gauge> unknownShardMasterTasks;
  // "cluster": known agents and DB servers, and list updates by "result".
  std::shared_ptr<metrics::Gauge> agents;
  std::shared_ptr<metrics::Gauge> dbservers;
  std::shared_ptr<metrics::CounterVec<1>> agentsUpdates;
  std::shared_ptr<metrics::CounterVec<1>> dbserversUpdates;
  std::shared_ptr<metrics::CounterVec<1>> serversUpdates;
};

const Metrics& clusterMetrics();

}  // namespace corvanesync::cluster
