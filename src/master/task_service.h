// The leading master's task service: it owns the task registry
// (task_registry.h), loads it when the master begins to lead, makes every
// change to it as an agency write followed by the same change in memory,
// answers every question about tasks, and schedules them: an assignment
// loop gives each task that needs a worker to a suitable one and starts it
// there, a cleanup loop removes the tasks that need cleanup
// (task_scheduler.cpp).
//
// Every write is one transaction of single sub-keys below taskRegistryKey
// (tasks/<id>, messageTimeout, structureVersion), conditioned on this
// master's leadership (the controller's conditions), retried for up to
// access::agencyWriteTimeout but not after a failed precondition; memory
// changes only after the write succeeded, so memory and agency never drift.
//
// Thread-safety: every method may be called from any task. One
// reader-writer lock guards the registry; updateRegistry holds its write
// lock across the agency write, retries included, so that memory changes
// in the order the agency saw. The listener is always called from a thread
// of its own, never under the lock; destroying the service joins those
// threads, and so does StopNotifications for a listener that ends first.
// Stop both loops before destroying the service.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/loops/update_loop.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/thread_set.h"
#include "base/trigger/trigger.h"
#include "cluster/access/agency_notify.h"
#include "cluster/access/agency_write.h"
#include "master/synchronization_apis.h"
#include "master/task_registry.h"
#include "master/worker_registration.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/mq_config.h"
#include "syncapi/task_records.h"

namespace corvanesync::syncmaster {

// The longest WaitUntilTaskAssigned waits; then it fails with a timeout
// error (errors::IsTimeout), which its callers read as "not yet".
inline constexpr Duration waitUntilTaskAssignedTimeout = std::chrono::seconds(60);
// How long a shard task waits for a worker on its leader's host before any
// worker without DB-server affinity may take it.
inline constexpr Duration preferredHostWait = std::chrono::seconds(60);

// The workers, as the worker service offers them to the task service.
class taskWorkerAPI {
 public:
  virtual ~taskWorkerAPI() = default;
  // The registered, unexpired, valid workers, in no fixed order.
  virtual std::vector<WorkerRegistration> GetWorkers() = 0;
  // A REST client of the worker; the 404 status error "worker '<id>' not
  // found" for one not registered or expired.
  virtual Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context& ctx, const std::string& workerID) = 0;
  // The registrations held, expired ones too.
  virtual int WorkerCount() = 0;
  // The IDs of GetWorkers.
  virtual std::vector<std::string> WorkerIDs() = 0;
};

// The task service, as the worker service uses it. The worker service
// calls it while holding its own lock: the worker service's lock comes
// before the task service's.
class workerTaskAPI {
 public:
  virtual ~workerTaskAPI() = default;
  virtual Duration MessageTimeout() const = 0;
  // Takes every assignment to the worker back; 400 "missing id".
  virtual Status RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) = 0;
};

// Told when tasks were cancelled, completed or removed.
class taskListenerAPI {
 public:
  virtual ~taskListenerAPI() = default;
  virtual void TasksCancelledOrStopped() = 0;
};

// The DB server that leads a shard, as far as the scheduler reads it.
struct ShardLeader {
  std::string ID = {};
  // A URL; its host (without port) names the preferred host.
  std::string Endpoint = {};
  std::string HostID = {};
};

// Finds a shard's leader DB server (the cluster service).
class DBServerController {
 public:
  virtual ~DBServerController() = default;
  virtual Result<ShardLeader> GetShardMaster(const Context& ctx, const std::string& database,
                                             const std::string& collection, int shardIndex) = 0;
};

// The delay after a failed assignment pass: last × 1.5 within [10 ms, 5 s].
Duration taskSchedulerAssignFailureBackoff(Duration last);

// The queue configuration a task of the target is started with.
using RemoteMessageQueueConfigGetter =
    std::function<Result<syncapi::MessageQueueConfig>(const Context& ctx, const std::string& targetID)>;

struct taskServiceDependencies {
  // Each must outlive the service.
  DBServerController& DBServer;
  access::AgencyController& agencyController;
  taskWorkerAPI& workerAPI;
  taskListenerAPI& listenerAPI;
  RemoteMessageQueueConfigGetter getRemoteMessageQueueConfig;
};

class taskService final : public workerTaskAPI, public synchronizationTaskAPI {
 public:
  // `log` is "master.tasks". Times (assignments, cancellations seen, the
  // loops' waits) are read on `clock`.
  taskService(taskServiceDependencies deps, logging::Logger log, Clock& clock = RealClock());
  ~taskService() override;
  taskService(const taskService&) = delete;
  taskService& operator=(const taskService&) = delete;

  // Loads the stored registry (retried for up to agencyReadTimeout) and
  // makes it the live one; stamps version "0.1" on a registry that has
  // another or none ("failed to write structure version for task
  // registry" around a failed write).
  Status Initialize(const Context& ctx);
  // One read of the stored registry, with defaults applied; an absent key
  // is an empty registry.
  Result<TaskRegistry> loadTaskRegistry(const Context& ctx);

  Duration MessageTimeout() const override;
  // Normalised as normalizeMessageTimeout; an unchanged value writes nothing.
  Status SetMessageTimeout(const Context& ctx, Duration timeout);
  // The ID of the entry with exactly this task data (cancelled ones too:
  // the cancellation is withdrawn, assignment and counter kept), else of a
  // new entry. Wakes the scheduler.
  Result<std::string> RegisterTask(const Context& ctx, const syncapi::TaskData& task) override;
  // Marks the task cancelled, stops it on its worker (retried for up to
  // 120 s; a worker that is gone or does not know the task counts as
  // stopped), then removes the entry. 400 "missing id", 404 "unknown task
  // with id '<id>'". When the worker cannot be told, the entry stays,
  // cancelled, for the cleanup loop, and the error is returned.
  Status CancelTask(const Context& ctx, const std::string& taskID) override;
  // Returns once the task has a worker: the 404 status error "task '<id>'
  // not found" when it is or becomes unknown, the context's error when it
  // ends, a timeout error after waitUntilTaskAssignedTimeout.
  Status WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) override;
  std::vector<syncapi::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates = {}) const override;
  std::vector<syncapi::TaskInfo> TasksByChannel(const std::string& channel) const;
  std::pair<syncapi::TaskInfo, bool> TasksByID(const std::string& taskID) const;
  bool IsTopicInUse(const std::string& channel) const;
  // A worker's report of a task's end: a failed persistent task loses its
  // worker (and is assigned again), any other is removed. An unknown task
  // succeeds.
  Status TaskCompleted(const Context& ctx, const std::string& taskID, const syncapi::TaskCompletedRequest& request);
  Status RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) override;
  // Wakes the assignment loop, its per-task loops and the cleanup loop.
  void TriggerUpdate() { assignmentTrigger_->Fire(); }

  // --- the scheduler (task_scheduler.cpp) ---
  // Both run until the context ends.
  void RunAssignmentLoop(const Context& ctx);
  void RunCleanupLoop(const Context& ctx);
  // Waits for the listener calls under way and makes none from then on:
  // for a listener whose parts end before the service.
  void StopNotifications() { notifications_.Close(); }
  // The pass of the per-task loop of the task.
  loops::RunOnceFunc createAssignmentFunc(const std::string& taskID, const std::string& targetID, MonoTime createdAt);
  // The workers that may run the task: all for a task without database or
  // collection; else those on its shard leader's host, or, with
  // overridePreferredHost and none there, those without DB-server affinity.
  Result<std::vector<WorkerRegistration>> getSuitableWorkers(const Context& ctx,
                                                             const std::vector<WorkerRegistration>& workers,
                                                             bool overridePreferredHost, const syncapi::TaskData& task,
                                                             logging::Logger& log);
  // Records the assignment, then starts the task on the worker (retried for
  // up to 60 s, not after a 4xx answer); a failed start takes the
  // assignment back.
  Status assignTask(const Context& ctx, syncapi::WorkerAPI& worker, const std::string& workerID,
                    const syncapi::TaskInfo& task, const syncapi::MessageQueueConfig& remoteMQ);
  Status unassignTasksWithInvalidWorkers(const Context& ctx);
  Status cleanupTask(const Context& ctx, const std::string& taskID);

 private:
  // What an update of the registry writes, and how memory follows.
  struct registryChange {
    access::KeyChangers changes;
    std::function<void(TaskRegistry&)> commit;
  };
  using registryUpdate = std::function<Result<registryChange>(const TaskRegistry&)>;

  // The one way the registry changes: the update reads the registry under
  // the write lock; its changes are written in one transaction, and only
  // then committed to memory.
  Status updateRegistry(const Context& ctx, const registryUpdate& update);
  // The building blocks of updates. Writes the entry over the one under
  // its ID (the channel cache stays: task data never change).
  static Result<registryChange> changeTaskEntry(const TaskRegistryEntry& entry);
  // The same for each entry (no change for none).
  static Result<registryChange> changeTaskEntries(std::vector<TaskRegistryEntry> entries);
  // Deletes the entry; no change when there is none.
  static registryChange removeTaskEntry(const TaskRegistry& registry, const std::string& taskID);
  Status updateAgencyTasksRegistry(const Context& ctx, const access::KeyChangers& changes);
  // The task exists and TaskPredicates::NeedsAssignment holds for it.
  bool needsAssignment(const std::string& taskID) const;
  // Calls the listener on a thread of its own.
  void notifyListener();

  DBServerController& dbServer_;
  access::AgencyController& agencyController_;
  taskWorkerAPI& workerAPI_;
  taskListenerAPI& listenerAPI_;
  const RemoteMessageQueueConfigGetter getRemoteMessageQueueConfig_;
  const logging::Logger log_;
  Clock& clock_;
  const std::shared_ptr<access::AgencyMetricsNotifier> saveNotifier_;

  mutable std::shared_mutex mutex_;
  TaskRegistry registry_;  // guarded by mutex_

  const std::shared_ptr<trigger::TriggerGroup> assignmentTrigger_ = std::make_shared<trigger::TriggerGroup>();
  trigger::Trigger assignmentUpdatesTrigger_;

  ThreadSet notifications_;
};

}  // namespace corvanesync::syncmaster
