/*
 * Builds one set of gauges and counters for the cluster service and gives every caller a reference
 * to it, so updates made in different places add up in the same metrics.
 */
#include "cluster/service/metrics.h"

#include "base/metrics/register.h"

namespace corvanesync::cluster {

const Metrics& clusterMetrics() {
  // Each array holds one label name, matching the one-label vectors in Metrics; callers therefore
  // pass exactly one value, as in WithLabelValues("failed").
  static constexpr std::string_view kTaskType[] = {"tasktype"};
  static constexpr std::string_view kResult[] = {"result"};
  // A function-local static is initialised once, even when several threads make the first call
  // together, so no metric is registered twice. The initialisers must keep the order of the fields
  // in Metrics.
  static const Metrics m{
      .activeTaskWorkers =
          metrics::MustRegisterGaugeVec("worker", "active_task_workers", "Number of active task workers", kTaskType),
      .unknownShardMasterTasks = metrics::MustRegisterGauge("worker", "unknown_shard_master_tasks",
                                                            "Number of tasks without a known shard master"),
      .agents =
          metrics::MustRegisterGauge("cluster", "agents", "Number of known agents in the local CorvaneDB cluster"),
      .dbservers = metrics::MustRegisterGauge("cluster", "dbservers",
                                              "Number of known dbservers in the local CorvaneDB cluster"),
      .agentsUpdates = metrics::MustRegisterCounterVec("cluster", "agents_updates",
                                                       "Number of times agents list has been updated", kResult),
      .dbserversUpdates = metrics::MustRegisterCounterVec(
          "cluster", "dbservers_updates", "Number of times the DB servers list has been updated", kResult),
      .serversUpdates = metrics::MustRegisterCounterVec(
          "cluster", "servers_updates", "The total number of times the servers list have been fetched", kResult),
  };
  return m;
}

}  // namespace corvanesync::cluster
