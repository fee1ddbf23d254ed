/*
 * Defines the metric handles by registering each one with a component, a name, a help text and,
 * where it has them, label names. Other code reaches the metrics through these handles alone,
 * picking a child by label values where there are labels. The names, types, help texts and label
 * names are repeated in the table of metrics_test.cpp, so a change here needs the same change
 * there.
 */
#include "master/metrics.h"

#include <string_view>

#include "base/metrics/register.h"

namespace corvanesync::syncmaster {

namespace {
// Becomes part of each exposed name: "workers" is served as corvanesync_master_workers.
constexpr std::string_view kComponent = "master";
// Label values are matched to these names by position: WithLabelValues("load", "success", "empty")
// means op=load, result=success, kind=empty. Reordering the names would silently mislabel the
// counts of every caller.
constexpr std::string_view kStorageLabels[] = {"op", "result", "kind"};
// A single name, matching the one label value that GaugeVec<1> and CounterVec<1> take.
constexpr std::string_view kStatusLabel[] = {"status"};
// Two names, matching CounterVec<2>. There is no "kind" here, so these values cannot be passed to
// a storage counter.
constexpr std::string_view kRegistrationLabels[] = {"op", "result"};
}  // namespace

const std::shared_ptr<access::AgencyWriteCounters> directMQStorageCounters = metrics::MustRegisterCounterVec(
    kComponent, "direct_mq_storage", "Number of times direct MQ info is stored, loaded into/from the agency",
    kStorageLabels);
// Loads are counted by countMQRegistryLoad in mq_service.cpp, saves by the notifier that mqService
// builds from this handle.
const std::shared_ptr<access::AgencyWriteCounters> mqStorageCounters = metrics::MustRegisterCounterVec(
    kComponent, "mq_storage", "Number of times message queue info is stored, loaded into/from the agency",
    kStorageLabels);
// Has no labels, so it is exposed without anyone first creating a child.
const std::shared_ptr<metrics::Gauge> incomingClientCertExpirationDaysGauge =
    metrics::MustRegisterGauge(kComponent, "synchronization_client_certificate_expiration_days",
                               "Number of days until master client certificate expiration");
// Each status has a gauge of its own. Setting one leaves the others as they were, so a change of
// status has to update the old child as well as the new one.
const std::shared_ptr<metrics::GaugeVec<1>> incomingSynchronizationPerStatusGaugeVec = metrics::MustRegisterGaugeVec(
    kComponent, "synchronization_incoming",
    "Number of incoming synchronization configurations (always 0 or 1) (per status)", kStatusLabel);
const std::shared_ptr<metrics::GaugeVec<1>> incomingShardSynchronizationPerStatusGaugeVec =
    metrics::MustRegisterGaugeVec(kComponent, "synchronization_incoming_shards",
                                  "Number of shards configured for incoming synchronization (per status)",
                                  kStatusLabel);
// No quantiles are given here, so the defaults of the summary type apply. Observations must be in
// seconds, as the help text promises.
const std::shared_ptr<metrics::Summary> incomingShardDelaySummary =
    metrics::MustRegisterSummary(kComponent, "synchronization_incoming_shards_delay",
                                 "Delay (in sec) of shards configured for incoming synchronization");
// Counts checks, not tasks: it keeps growing even when the number of tasks does not change.
const std::shared_ptr<metrics::CounterVec<1>> updateIncomingSynchronizationTasksCounterVec =
    metrics::MustRegisterCounterVec(
        kComponent, "synchronization_update_incoming_tasks",
        "Number of times tasks are checked for an incoming synchronization configuration (per status)", kStatusLabel);
// The test compares help texts letter for letter, spelling included.
const std::shared_ptr<metrics::CounterVec<1>> updateIncomingSynchronizationShardTasksCounterVec =
    metrics::MustRegisterCounterVec(
        kComponent, "synchronization_update_incoming_shard_tasks",
        "Number of times tasks are checked for shards configurated for incoming synchronization (per status)",
        kStatusLabel);
const std::shared_ptr<metrics::GaugeVec<1>> outgoingSynchronizationPerStatusGaugeVec = metrics::MustRegisterGaugeVec(
    kComponent, "synchronization_outgoing", "Number of outgoing synchronization targets (per status)", kStatusLabel);
const std::shared_ptr<metrics::GaugeVec<1>> outgoingShardSynchronizationPerStatusGaugeVec =
    metrics::MustRegisterGaugeVec(kComponent, "synchronization_outgoing_shards",
                                  "Number of shards configured for outgoing synchronization (per status)",
                                  kStatusLabel);
// The test reads the quantiles of this summary and expects 0.5, 0.9 and 0.99.
const std::shared_ptr<metrics::Summary> outgoingShardDelaySummary =
    metrics::MustRegisterSummary(kComponent, "synchronization_outgoing_shards_delay",
                                 "Delay (in sec) of shards configured for outgoing synchronization");
const std::shared_ptr<metrics::CounterVec<1>> updateOutgoingSynchronizationTasksCounterVec =
    metrics::MustRegisterCounterVec(
        kComponent, "synchronization_update_outgoing_tasks",
        "Number of times tasks are checked for an outgoing synchronization target (per status)", kStatusLabel);
const std::shared_ptr<metrics::CounterVec<1>> updateOutgoingSynchronizationShardTasksCounterVec =
    metrics::MustRegisterCounterVec(
        kComponent, "synchronization_update_outgoing_shard_tasks",
        "Number of times tasks are checked for a shard configured for outgoing synchronization (per status)",
        kStatusLabel);
const std::shared_ptr<access::AgencyWriteCounters> syncStorageCounters = metrics::MustRegisterCounterVec(
    kComponent, "synchronization_storage",
    "Number of times synchronization info is stored, loaded into/from the agency", kStorageLabels);
// The exposed name ends in "state" although the handle says Stats; dashboards have to use the
// exposed name.
const std::shared_ptr<metrics::Counter> syncUpdateStatsCounter = metrics::MustRegisterCounter(
    kComponent, "synchronization_update_state", "Number of times synchronization info is updated");
const std::shared_ptr<metrics::Counter> tasksAssignedToUnpreferredWorkerCounter =
    metrics::MustRegisterCounter(kComponent, "task_assigned_to_unpreferred_worker",
                                 "Number of times a task is assigned to a worker that is not on the preferred host");
const std::shared_ptr<access::AgencyWriteCounters> taskStorageCounters = metrics::MustRegisterCounterVec(
    kComponent, "task_storage", "Number of times task info is stored, loaded into/from the agency", kStorageLabels);
// A gauge, since the number of workers can fall as well as rise.
const std::shared_ptr<metrics::Gauge> workersGauge =
    metrics::MustRegisterGauge(kComponent, "workers", "Current number of registered workers");
// Counts calls, so a worker that registers twice adds two. The current number of workers is in
// workersGauge.
const std::shared_ptr<metrics::Counter> registerCounter = metrics::MustRegisterCounter(
    kComponent, "worker_registrations", "Total number of registration calls made by workers");
const std::shared_ptr<metrics::Counter> unregisterCounter = metrics::MustRegisterCounter(
    kComponent, "worker_unregistrations", "Total number of unregistration calls made by workers");
const std::shared_ptr<access::AgencyWriteCounters> workerStorageCounters = metrics::MustRegisterCounterVec(
    kComponent, "worker_storage", "Number of times worker registration info is stored, loaded into/from the agency",
    kStorageLabels);
const std::shared_ptr<access::AgencyWriteCounters> workerCACounters = metrics::MustRegisterCounterVec(
    kComponent, "worker_ca", "Number of times workers' CA info is stored/loaded into/from the agency", kStorageLabels);
// Not to be confused with worker_registrations above: this one is singular and split by op and
// result, for example register/success.
const std::shared_ptr<metrics::CounterVec<2>> workerRegistrations = metrics::MustRegisterCounterVec(
    kComponent, "worker_registration", "Number of times worker registration info is registered, updated, unregistered",
    kRegistrationLabels);

}  // namespace corvanesync::syncmaster
