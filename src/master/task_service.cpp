/*
 * Keeps the task registry in memory and in the agency, and lets the two change only in step. A
 * change is worked out against the current registry, written to the agency, and applied in memory
 * once that write has succeeded; updateRegistry does this under one exclusive lock. Registering,
 * cancelling, completing and unassigning are callbacks for it, while queries read the memory copy
 * under a shared lock. Initialize loads the stored registry and replaces the one in memory, so it
 * belongs before the other calls.
 */
#include "master/task_service.h"

#include <fmt/format.h>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/errors.h"
#include "driver/v1/agency/agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

using driver::agency::Key;

constexpr size_t taskIDLength = 16;
// How long CancelTask tries to reach the task's worker.
constexpr Duration cancelTaskOnWorkerTimeout = std::chrono::seconds(120);
// How often WaitUntilTaskAssigned looks again without being woken.
constexpr Duration waitUntilTaskAssignedPeriod = std::chrono::seconds(10);

void countTaskRegistryLoad(std::string_view result, std::string_view kind) {
  taskStorageCounters->WithLabelValues("load", result, kind).Inc();
}

// Each task has its own key below the tasks key, so changing one entry does not rewrite the
// others.
Key taskEntryKey(const std::string& taskID) { return taskRegistryKeyTasks.CreateSubKey({taskID}); }

Result<std::shared_ptr<const driver::agency::KeyChanger>> setTaskRegistryKey(const Key& key, const auto& value) {
  return driver::agency::NewKeySet(key, CS_TRY(driver::agency::ValueOf(value)), Duration::zero());
}

}  // namespace

taskService::taskService(taskServiceDependencies deps, logging::Logger log, Clock& clock)
    : dbServer_(deps.DBServer),
      agencyController_(deps.agencyController),
      workerAPI_(deps.workerAPI),
      listenerAPI_(deps.listenerAPI),
      getRemoteMessageQueueConfig_(std::move(deps.getRemoteMessageQueueConfig)),
      log_(std::move(log)),
      clock_(clock),
      saveNotifier_(access::NewAgencySaveNotify(taskStorageCounters, "Failed to change task registry entry")) {
  // Gives the service an empty registry with its defaults in place; the stored one arrives with
  // Initialize.
  registry_.SetDefaults();
}

taskService::~taskService() = default;

Status taskService::Initialize(const Context& ctx) {
  log_.Info().Msg("Loading existing task registry...");
  TaskRegistry loaded;
  // Each try fills the local copy. The shared registry is replaced after a load has succeeded, so
  // a failed Initialize leaves it as it was.
  CS_CHECK(retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        loaded = CS_TRY(loadTaskRegistry(attempt));
        return Ok();
      },
      agencyReadTimeout));
  // Has to be read before the registry is moved out of the local copy below.
  const bool stamped = loaded.StructureVersion == taskRegistryStructureVersion;
  {
    std::unique_lock lock(mutex_);
    registry_ = std::move(loaded);
  }
  if (stamped) return Ok();
  auto change = CS_TRY(setTaskRegistryKey(taskRegistryKeyStructureVersion, std::string(taskRegistryStructureVersion)));
  CS_CHECK_WRAP(access::UpdateAgencyRetry(
                    ctx, {change},
                    [this](const Context& c, const access::KeyChangers& k) { return updateAgencyTasksRegistry(c, k); }),
                "failed to write structure version for task registry");
  // The version is set in memory after the agency has accepted it. The lock is not held during
  // that write.
  std::unique_lock lock(mutex_);
  registry_.StructureVersion = taskRegistryStructureVersion;
  return Ok();
}

Result<TaskRegistry> taskService::loadTaskRegistry(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  TaskRegistry empty;
  empty.SetDefaults();
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(log, agency.error());
    countTaskRegistryLoad("failure", "client");
    return Fail(agency.error());
  }
  TaskRegistry stored;
  auto st = (*agency)->ReadKey(ctx, taskRegistryKey, stored);
  if (!st) {
    // A missing key is the normal state of a new installation: it counts as a successful load and
    // yields the empty registry. Other errors are returned, so that a failed read is not taken for
    // an empty registry.
    if (driver::agency::IsKeyNotFound(st.error())) {
      countTaskRegistryLoad("success", "empty");
      log.Debug().Msg("Read empty task registry");
      return empty;
    }
    access::AgencyTracker().Track(log, st.error());
    log.Error().Err(st.error()).Msg("Failed to read task registry");
    countTaskRegistryLoad("failure", "readkey");
    return Fail(st.error());
  }
  countTaskRegistryLoad("success", "non-empty");
  log.Debug().Msg("Read valid task registry");
  // The stored record has no channel cache and may have no message timeout; this fills in both
  // before the registry is used.
  stored.SetDefaults();
  return stored;
}

// The callback returns the agency changes together with a commit step for the memory copy. The
// exclusive lock is held from the callback through the agency write to the commit, so two updates
// cannot decide on the same old state. For the same reason a callback must use the registry it is
// given: calling Tasks or TasksByID from it would lock the mutex again on the same thread.
Status taskService::updateRegistry(const Context& ctx, const registryUpdate& update) {
  std::unique_lock lock(mutex_);
  registryChange change = CS_TRY(update(registry_));
  // An empty change means there is nothing to do, and it succeeds without touching the agency or
  // running a commit.
  if (change.changes.empty()) return Ok();
  CS_CHECK_WRAP(access::UpdateAgencyRetry(
                    ctx, change.changes,
                    [this](const Context& c, const access::KeyChangers& k) { return updateAgencyTasksRegistry(c, k); }),
                "updateAgencyTasksRegistry failed");
  // Reached only when the write succeeded. After a failed one memory still holds the old state.
  if (change.commit) change.commit(registry_);
  return Ok();
}

Status taskService::updateAgencyTasksRegistry(const Context& ctx, const access::KeyChangers& changes) {
  return access::WriteTransaction(ctx, changes, agencyController_, saveNotifier_.get(), access::AgencyTracker(),
                                  logging::With(ctx, log_));
}

// Turns entries into one key change each, to be written together. An entry that cannot be encoded
// fails the whole change before anything is written.
Result<taskService::registryChange> taskService::changeTaskEntries(std::vector<TaskRegistryEntry> entries) {
  registryChange change;
  for (const auto& entry : entries) change.changes.push_back(CS_TRY(setTaskRegistryKey(taskEntryKey(entry.ID), entry)));
  if (!entries.empty()) {
    // Replaces the entries directly and does not go through SaveTaskEntry, which maintains the
    // channel cache. That fits known entries whose channels stay the same; a new task must be
    // saved with SaveTaskEntry, as RegisterTask does.
    change.commit = [entries = std::move(entries)](TaskRegistry& m) {
      for (const auto& entry : entries) m.Tasks[entry.ID] = entry;
    };
  }
  return change;
}

Result<taskService::registryChange> taskService::changeTaskEntry(const TaskRegistryEntry& entry) {
  return changeTaskEntries({entry});
}

// An unknown ID gives an empty change, so removing a task twice succeeds. The commit holds its own
// copy of the entry, because removeTask needs the channels and the one in the map is about to go.
taskService::registryChange taskService::removeTaskEntry(const TaskRegistry& registry, const std::string& taskID) {
  auto it = registry.Tasks.find(taskID);
  if (it == registry.Tasks.end()) return {};
  return {{driver::agency::NewKeyDelete(taskEntryKey(taskID))},
          [entry = it->second](TaskRegistry& m) { m.removeTask(entry); }};
}

// Called after the registry change is complete. If the notification cannot be started this is
// logged, and the change stands.
void taskService::notifyListener() {
  if (Status st = notifications_.Start([this] { listenerAPI_.TasksCancelledOrStopped(); }); !st) {
    log_.Error().Err(st.error()).Msg("Failed to notify about cancelled or stopped tasks");
  }
}

Duration taskService::MessageTimeout() const {
  std::shared_lock lock(mutex_);
  return registry_.MessageTimeout;
}

Status taskService::SetMessageTimeout(const Context& ctx, Duration timeout) {
  // Normalized before the comparison, so a request that comes down to the current value writes
  // nothing.
  const Duration value = normalizeMessageTimeout(timeout);
  return updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> {
    if (r.MessageTimeout == value) return registryChange{};
    return registryChange{{CS_TRY(setTaskRegistryKey(taskRegistryKeyMessageTimeout, value))},
                          [value](TaskRegistry& m) { m.MessageTimeout = value; }};
  });
}

// Registering the same task data again returns the existing ID and clears a cancellation, instead
// of adding a second entry.
Result<std::string> taskService::RegisterTask(const Context& ctx, const syncapi::TaskData& task) {
  std::string id;
  CS_CHECK(updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> {
    // Search and insertion happen in one update under the lock, so two callers registering equal
    // data at the same time end up with one entry.
    for (const auto& [existingID, entry] : r.Tasks) {
      if (!entry.Task.Equals(task)) continue;
      TaskRegistryEntry revived = entry;
      revived.Cancelled = false;
      id = existingID;
      return changeTaskEntry(revived);
    }
    TaskRegistryEntry fresh{.ID = utils::RandomAlphanumeric(taskIDLength), .Task = task};
    id = fresh.ID;
    return registryChange{{CS_TRY(setTaskRegistryKey(taskEntryKey(fresh.ID), fresh))},
                          [fresh](TaskRegistry& m) { m.SaveTaskEntry(fresh); }};
  }));
  // Comes after the commit, so that a loop woken by it finds the new entry.
  TriggerUpdate();
  return id;
}

// Works in three steps: mark the entry cancelled, stop the task on its worker, remove the entry.
// The mark comes first because AssignTask refuses cancelled tasks, so no other worker can get the
// task while the old one is being stopped.
Status taskService::CancelTask(const Context& ctx, const std::string& taskID) {
  const logging::Logger log = logging::With(ctx, log_).With().Str("task", taskID).Build();
  if (taskID.empty()) return Fail(errors::Wrap(syncapi::BadRequestError(), "missing id"));
  log.Debug().Msg("cancelling task...");
  std::string workerID;
  CS_CHECK(updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> {
    auto [cancelled, found] = r.CancelTask(taskID);
    if (!found) {
      return Fail(errors::WithMessage(syncapi::NotFoundError(), fmt::format("unknown task with id '{}'", taskID)));
    }
    // Read in the same update that sets the mark, so it is the worker in charge at that moment.
    // Empty means the task was not assigned and there is no worker to call.
    workerID = cancelled.Assignment.WorkerID;
    return changeTaskEntry(cancelled);
  }));
  if (!workerID.empty()) {
    log.Debug().Str("worker", workerID).Msg("calling worker to cancel task");
    auto st = retry::RetryWithContext(
        ctx,
        [&](const Context& attempt) -> Status {
          // The registry's write was tied to the leadership, the worker's
          // stop is not: a deposed leader leaves it to its successor.
          if (auto leading = access::CheckConditions(attempt, agencyController_); !leading) {
            // Lost leadership will not come back by trying again, so the retry ends here. Other
            // errors from the check are returned as they are and may be retried.
            if (access::IsPreconditionFailed(leading.error())) return Fail(retry::Permanent(leading.error()));
            return leading;
          }
          auto client = workerAPI_.WorkerClient(attempt, workerID);
          if (!client) {
            if (syncapi::IsNotFound(client.error())) return Ok();  // the worker is gone
            return Fail(client.error());
          }
          auto stopped = (*client)->Worker()->StopTask(attempt, taskID);
          // A worker that does not know the task has nothing to stop, so this counts as success
          // and the entry can go.
          if (!stopped && syncapi::IsNotFound(stopped.error())) {
            log.Warn().Str("worker", workerID).Msg("Task not found on worker");
            return Ok();
          }
          return stopped;
        },
        cancelTaskOnWorkerTimeout);
    // Returns before the removal. The entry stays marked as cancelled, and the cleanup loop
    // removes it more than 300 s after first seeing the mark.
    if (!st) {
      log.Error().Err(st.error()).Str("worker", workerID).Msg("Failed to cancel task in worker");
      return st;
    }
  }
  CS_CHECK(
      updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> { return removeTaskEntry(r, taskID); }));
  notifyListener();
  return Ok();
}

// Looks at the task, then waits for an assignment update, until the task has a worker, is gone, or
// the time is up. The trigger does not say which task changed, so the entry is looked up again
// after each wake-up.
Status taskService::WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) {
  const MonoTime giveUpAt = clock_.Monotonic() + waitUntilTaskAssignedTimeout;
  while (true) {
    auto [task, found] = TasksByID(taskID);
    if (!found) return Fail(errors::WithMessage(syncapi::NotFoundError(), fmt::format("task '{}' not found", taskID)));
    if (task.IsAssigned()) return Ok();
    const Duration left = giveUpAt - clock_.Monotonic();
    if (left <= Duration::zero()) {
      return Fail(errors::Wrapf(errors::DeadlineExceeded(), "task '{}' is not assigned after {}", taskID,
                                utils::FormatDuration(waitUntilTaskAssignedTimeout)));
    }
    // Waits no longer than the time left: with 4 s to go it waits 4 s, not 10. The loop then looks
    // at the task once more before giving up.
    const auto action = trigger::WaitWithContextAndTrigger(ctx, std::min(left, waitUntilTaskAssignedPeriod),
                                                           assignmentUpdatesTrigger_, clock_);
    if (action == trigger::Action::ContextDone) return Fail(ctx.Err());
  }
}

// Returns a list made under the shared lock, which may be out of date once the lock is released.
// Code that changes a task has to decide again inside its updateRegistry callback.
std::vector<syncapi::TaskInfo> taskService::Tasks(const std::vector<TaskPredicate>& predicates) const {
  std::shared_lock lock(mutex_);
  return registry_.AllTasks(predicates);
}

std::vector<syncapi::TaskInfo> taskService::TasksByChannel(const std::string& channel) const {
  std::shared_lock lock(mutex_);
  return registry_.TasksByChannel(channel);
}

std::pair<syncapi::TaskInfo, bool> taskService::TasksByID(const std::string& taskID) const {
  std::shared_lock lock(mutex_);
  return registry_.TasksByID(taskID);
}

bool taskService::IsTopicInUse(const std::string& channel) const {
  std::shared_lock lock(mutex_);
  return registry_.IsTopicInUse(channel);
}

Status taskService::TaskCompleted(const Context& ctx, const std::string& taskID,
                                  const syncapi::TaskCompletedRequest& request) {
  const logging::Logger log = logging::With(ctx, log_).With().Str("task", taskID).Build();
  if (request.Error) {
    log.Error().Msg("Task has failed, removing/unassigning it");
  } else {
    log.Debug().Msg("task has been completed, removing it");
  }
  auto [task, found] = TasksByID(taskID);
  // A report for a task that is already gone succeeds, so a worker may send it twice.
  if (!found) {
    log.Debug().Msg("TaskCompleted of non-existing task");
    return Ok();
  }
  CS_CHECK(updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> {
    // Only a persistent task that failed keeps its entry. It loses its worker, so the assignment
    // loop picks it up again. A completed task and a failed non-persistent one are removed.
    if (task.Task.Persistent && request.Error) {
      log.Info().Msg("Persistent task has failed, unassigning it");
      auto [unassigned, changed] = r.UnassignTask(taskID);
      if (!changed) return registryChange{};
      return changeTaskEntry(unassigned);
    }
    return removeTaskEntry(r, taskID);
  }));
  notifyListener();
  return Ok();
}

Status taskService::RemoveTaskAssignmentsTo(const Context& ctx, const std::string& workerID) {
  // Tasks without a worker have an empty worker ID, so an empty argument would match them all.
  if (workerID.empty()) return Fail(errors::Wrap(syncapi::BadRequestError(), "missing id"));
  CS_CHECK_WRAP(updateRegistry(ctx,
                               [&](const TaskRegistry& r) -> Result<registryChange> {
                                 // A persistent task returned here gets a new worker from the
                                 // assignment loop; a non-persistent one that had been assigned is
                                 // left to the cleanup. If no task matches, the change is empty
                                 // and nothing is written.
                                 auto entries = r.UnassignTasks(
                                     [&](const syncapi::TaskAssignment& a) { return a.WorkerID == workerID; });
                                 return changeTaskEntries(std::move(entries));
                               }),
                "updateRegistry for UnassignTasks failed");
  return Ok();
}

}  // namespace corvanesync::syncmaster
