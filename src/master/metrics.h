// The sync master's metrics, all in the component "master" (exposed as
// "corvanesync_master_<name>"), registered in the process-wide registry
// during static initialisation, in the order below, before any master
// service runs. The handles never change; the metrics themselves are safe
// from any thread. Do not use them from another file's static initialiser:
// their order across files is not fixed.
//
// The storage counters carry the labels "op", "result" and "kind":
//   load/success/empty       the key is absent
//   load/success/non-empty   the record was read
//   load/failure/client      no agency client could be had
//   load/failure/readkey     the read failed otherwise
//   save|delete/success/""   and   save|delete/failure/client|writekey|deletekeys
// (the write side is counted by the notifiers of cluster/access/agency_notify.h).
// The "status" label holds a synchronization state.
#pragma once

#include <memory>

#include "base/metrics/counter.h"
#include "base/metrics/gauge.h"
#include "base/metrics/summary.h"
#include "base/metrics/vec.h"
#include "cluster/access/agency_notify.h"

namespace corvanesync::syncmaster {

extern const std::shared_ptr<access::AgencyWriteCounters> directMQStorageCounters;  // direct_mq_storage
extern const std::shared_ptr<access::AgencyWriteCounters> mqStorageCounters;        // mq_storage
extern const std::shared_ptr<metrics::Gauge>
    incomingClientCertExpirationDaysGauge;  // synchronization_client_certificate_expiration_days
extern const std::shared_ptr<metrics::GaugeVec<1>>
    incomingSynchronizationPerStatusGaugeVec;  // synchronization_incoming
extern const std::shared_ptr<metrics::GaugeVec<1>>
    incomingShardSynchronizationPerStatusGaugeVec;                         // synchronization_incoming_shards
extern const std::shared_ptr<metrics::Summary> incomingShardDelaySummary;  // synchronization_incoming_shards_delay
extern const std::shared_ptr<metrics::CounterVec<1>>
    updateIncomingSynchronizationTasksCounterVec;  // synchronization_update_incoming_tasks
extern const std::shared_ptr<metrics::CounterVec<1>>
    updateIncomingSynchronizationShardTasksCounterVec;  // synchronization_update_incoming_shard_tasks
extern const std::shared_ptr<metrics::GaugeVec<1>>
    outgoingSynchronizationPerStatusGaugeVec;  // synchronization_outgoing
extern const std::shared_ptr<metrics::GaugeVec<1>>
    outgoingShardSynchronizationPerStatusGaugeVec;                         // synchronization_outgoing_shards
extern const std::shared_ptr<metrics::Summary> outgoingShardDelaySummary;  // synchronization_outgoing_shards_delay
extern const std::shared_ptr<metrics::CounterVec<1>>
    updateOutgoingSynchronizationTasksCounterVec;  // synchronization_update_outgoing_tasks
extern const std::shared_ptr<metrics::CounterVec<1>>
    updateOutgoingSynchronizationShardTasksCounterVec;  // synchronization_update_outgoing_shard_tasks
extern const std::shared_ptr<access::AgencyWriteCounters> syncStorageCounters;  // synchronization_storage
extern const std::shared_ptr<metrics::Counter> syncUpdateStatsCounter;          // synchronization_update_state
extern const std::shared_ptr<metrics::Counter>
    tasksAssignedToUnpreferredWorkerCounter;                                      // task_assigned_to_unpreferred_worker
extern const std::shared_ptr<access::AgencyWriteCounters> taskStorageCounters;    // task_storage
extern const std::shared_ptr<metrics::Gauge> workersGauge;                        // workers
extern const std::shared_ptr<metrics::Counter> registerCounter;                   // worker_registrations
extern const std::shared_ptr<metrics::Counter> unregisterCounter;                 // worker_unregistrations
extern const std::shared_ptr<access::AgencyWriteCounters> workerStorageCounters;  // worker_storage
extern const std::shared_ptr<access::AgencyWriteCounters> workerCACounters;       // worker_ca
extern const std::shared_ptr<metrics::CounterVec<2>> workerRegistrations;         // worker_registration

}  // namespace corvanesync::syncmaster
