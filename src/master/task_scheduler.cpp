// The task service's scheduler: the assignment loop with its per-task
// loops, and the cleanup loop.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/logging/service.h"
#include "base/loops/worker_pool.h"
#include "base/retry/retry.h"
#include "base/runtime/thread.h"
#include "cluster/access/errors.h"
#include "master/metrics.h"
#include "master/task_service.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

using namespace std::chrono_literals;

// The longest pause between two passes of the assignment loop; its trigger can end the wait
// earlier.
constexpr Duration assignmentTick = 1s;
constexpr Duration invalidWorkerCheckPeriod = 60s;
constexpr Duration startTaskTimeout = 60s;
constexpr Duration noUsableWorkerDelay = 5s;
constexpr Duration assignFailureMinDelay = 10ms;
constexpr Duration schedulerMaxDelay = 5s;
constexpr Duration cleanupBusyDelay = 10ms;
constexpr Duration cleanupIdleMinDelay = 100ms;
// Every this many passes in a row without workers the assignment loop warns.
constexpr int noWorkersWarningPasses = 5;

// last × 1.5, truncated to whole nanoseconds, within [low, high].
Duration growSchedulerDelay(Duration last, Duration low, Duration high) {
  // From 10 ms the delays run 15 ms, 22.5 ms and so on. A last delay of 0 gives the lower bound,
  // and 4 s would give 6 s but is held at a 5 s upper bound.
  const auto grown = Duration(static_cast<Duration::rep>(static_cast<double>(last.count()) * 1.5));
  return std::clamp(grown, low, high);
}

// A trigger of the group for as long as a loop runs.
class schedulerWakeUp {
 public:
  // Joins the group on construction and leaves it in the destructor, so a loop is deregistered on
  // whichever path it returns. The group is held by reference and must outlive this object.
  explicit schedulerWakeUp(trigger::TriggerGroup& group) : group_(group), trigger_(group.Add()) {}
  ~schedulerWakeUp() { group_.Remove(trigger_); }
  schedulerWakeUp(const schedulerWakeUp&) = delete;
  schedulerWakeUp& operator=(const schedulerWakeUp&) = delete;
  trigger::Trigger& get() { return *trigger_; }

 private:
  trigger::TriggerGroup& group_;
  const std::shared_ptr<trigger::Trigger> trigger_;
};

}  // namespace

Duration taskSchedulerAssignFailureBackoff(Duration last) {
  return growSchedulerDelay(last, assignFailureMinDelay, schedulerMaxDelay);
}

// Waits for the tick or the trigger, then gives each task that needs a worker its own loop in the
// group. The choice of worker and the start happen in those loops, so one slow worker does not
// hold up the pass over the other tasks. Ends when the context is done.
void taskService::RunAssignmentLoop(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  schedulerWakeUp wake(*assignmentTrigger_);
  // Counting the loop's start as a check means the first real one comes more than 60 s later, not
  // on the first pass.
  MonoTime lastInvalidWorkerCheck = clock_.Monotonic();
  // hardware_concurrency may return 0 when the number is unknown; the lower bound of 1 then still
  // gives 4 tokens.
  const int tokens = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto group = loops::NewUpdateLoopGroup(std::make_shared<loops::WorkerPool>(tokens));
  int passesWithoutWorkers = 0;
  while (trigger::WaitWithContextAndTrigger(ctx, assignmentTick, wake.get(), clock_) != trigger::Action::ContextDone) {
    if (clock_.Monotonic() - lastInvalidWorkerCheck > invalidWorkerCheckPeriod) {
      if (auto st = unassignTasksWithInvalidWorkers(ctx); !st) {
        log.Error().Err(st.error()).Msg("Failed to unassign tasks from invalid workers");
      }
      // Set after a failed check as well, so a failure is tried again after the next period rather
      // than on the next tick.
      lastInvalidWorkerCheck = clock_.Monotonic();
    }
    if (workerAPI_.WorkerCount() <= 0) {
      // Warns on the 5th, 10th, 15th pass in a row; a pass that finds a worker starts the count
      // again.
      if (++passesWithoutWorkers % noWorkersWarningPasses == 0) log.Warn().Msg("No workers available to run tasks");
      continue;
    }
    passesWithoutWorkers = 0;
    for (const syncapi::TaskInfo& task : Tasks({TaskPredicates::NeedsAssignment})) {
      // A task keeps matching NeedsAssignment while its loop is still looking for a worker, so
      // later passes meet it again and must not add a second loop.
      if (group->Exists(task.ID)) continue;
      // The time passed here is the start of this loop, not the registration of the task; the wait
      // for a preferred host is measured from it.
      auto st = group->Add(ctx, task.ID, createAssignmentFunc(task.ID, task.Task.TargetID, clock_.Monotonic()),
                           assignmentTrigger_);
      if (!st) log.Error().Err(st.error()).Str("task", task.ID).Msg("Failed to start task assignment loop");
    }
  }
  group->Close();
}

// Builds one pass of a task's loop. The returned pair says whether to run again and after what
// delay. The IDs are captured by value because the loop outlives the list of tasks it was created
// from; the task itself is looked up afresh on each run.
loops::RunOnceFunc taskService::createAssignmentFunc(const std::string& taskID, const std::string& targetID,
                                                     MonoTime createdAt) {
  return [this, taskID, targetID, createdAt](const Context& ctx, Duration lastDelay) -> std::pair<bool, Duration> {
    // Prepared once for the failures below: run again after 1.5 times the last delay, between 10
    // ms and 5 s.
    const std::pair<bool, Duration> retryLater{true, taskSchedulerAssignFailureBackoff(lastDelay)};
    auto [task, found] = TasksByID(taskID);
    if (!found) return {false, Duration::zero()};
    // Cancelled meanwhile, or a non-persistent task whose start failed: it
    // is never assigned (again); the cleanup removes it.
    if (!needsAssignment(taskID)) return {false, Duration::zero()};
    logging::Logger log = logging::With(ctx, log_)
                              .With()
                              .Str("col", task.Task.Collection)
                              .Str("db", task.Task.Database)
                              .Int("shard", task.Task.ShardIndex)
                              .Str("target", targetID)
                              .Str("task", taskID)
                              .Str("type", task.Task.Type)
                              .Build();
    std::vector<WorkerRegistration> workers = workerAPI_.GetWorkers();
    if (workers.empty()) {
      log.Info().Msg("No workers available to assign task to");
      return {true, noUsableWorkerDelay};
    }
    // Until this wait is over getSuitableWorkers may return an empty list, which leads to another
    // try. Afterwards it may also offer workers on other hosts.
    const bool overridePreferredHost = clock_.Monotonic() - createdAt > preferredHostWait;
    auto suitable = getSuitableWorkers(ctx, workers, overridePreferredHost, task.Task, log);
    if (!suitable) {
      auto ev = access::IsDataSourceNotFound(suitable.error()) ? log.Info() : log.Error();
      ev.Err(suitable.error()).Msg("failed to assign task, could not find suitable worker");
      // Ends this loop instead of retrying here. While the entry still needs a worker, a later
      // pass of the assignment loop can add a new one, whose wait for the preferred host begins
      // again.
      return {false, Duration::zero()};
    }
    if (suitable->empty()) return retryLater;
    const bool onlyOne = suitable->size() == 1;
    if (!onlyOne) {
      // Sorting counts the assignments in the registry, so it needs the shared lock. With a single
      // candidate there is nothing to order and the lock is skipped.
      std::shared_lock lock(mutex_);
      registry_.SortWorkersByAssignments(*suitable);
    }
    const WorkerRegistration worker = suitable->front();
    log = log.With().Str("workerID", worker.ID).Build();
    log.Debug().Msg("assigning task to worker");

    // Asked only now that a worker is chosen: a task that waits for its
    // preferred host must not fetch (and so renew) its target's queue
    // configuration on every pass.
    auto remoteMQ = getRemoteMessageQueueConfig_(ctx, targetID);
    if (!remoteMQ) {
      log.Error().Err(remoteMQ.error()).Msg("failed to assign task, fetching remote MQ config for target");
      return retryLater;
    }
    // Fetching the configuration can take time, so the entry is read again before it is handed on.
    // A task that has gone meanwhile ends at the lookup on the next run.
    std::tie(task, found) = TasksByID(taskID);
    if (!found) {
      log.Error().Msg(fmt::format("failed to assign task, unknown task {}", taskID));
      return retryLater;
    }
    auto client = workerAPI_.WorkerClient(ctx, worker.ID);
    if (!client) {
      log.Error().Err(client.error()).Msg("failed to assign task, CreateWorkerClient failed");
      return retryLater;
    }
    // What happens after a failure is decided by needsAssignment on the next run. If the worker
    // refused the start, the counter has already gone up: a persistent task is tried again, a
    // non-persistent one ends here and is left to the cleanup. If the registry write failed, the
    // entry is unchanged and both kinds are tried again.
    if (auto st = assignTask(ctx, *(*client)->Worker(), worker.ID, task, *remoteMQ); !st) {
      log.Error().Err(st.error()).Msg("failed to assign task");
      return retryLater;
    }
    log = log.With()
              .Str("workerEndpoint", worker.Endpoint)
              .Str("workerDBServerAffinity", worker.DBServerAffinity)
              .Build();
    log.Info().Msg(onlyOne ? "the task is assigned to the only one suitable worker"
                           : "the task is assigned to the least occupied suitable worker");
    return {false, Duration::zero()};
  };
}

// Prefers workers on the host of the shard's leader. An empty result is not an error: it means no
// worker fits now, either because the preferred host has none and the wait is not over, or because
// the remaining workers are bound to specific DB servers.
Result<std::vector<WorkerRegistration>> taskService::getSuitableWorkers(const Context& ctx,
                                                                        const std::vector<WorkerRegistration>& workers,
                                                                        bool overridePreferredHost,
                                                                        const syncapi::TaskData& task,
                                                                        logging::Logger& log) {
  // Without a database or collection there is no shard to be close to, so the full list is
  // suitable.
  if (task.Database.empty() || task.Collection.empty()) return workers;
  const ShardLeader leader = CS_TRY_WRAP(dbServer_.GetShardMaster(ctx, task.Database, task.Collection, task.ShardIndex),
                                         "cannot find shard master");
  std::string hostName;
  if (auto parsed = boost::urls::parse_uri_reference(leader.Endpoint)) hostName = parsed->host_address();
  // The logger is the caller's own, passed by reference, so these two fields also appear in what
  // it logs later about this task.
  log = log.With().Str("preferredHostName", hostName).Str("preferredHostID", leader.HostID).Build();

  std::vector<WorkerRegistration> suitable;
  for (const auto& w : workers) {
    if (w.IsSameHost(hostName, leader.HostID)) suitable.push_back(w);
  }
  if (!suitable.empty()) {
    std::vector<std::string> affinities, endpoints;
    for (const auto& w : suitable) {
      if (w.IsDBServerAffinity()) affinities.push_back(w.DBServerAffinity);
      endpoints.push_back(w.Endpoint);
    }
    log.Info()
        .Strs("dbServerAffinities", affinities)
        .Strs("workerEndpoints", endpoints)
        .Msg("found suitable workers for the task");
    return suitable;
  }
  if (!overridePreferredHost) return suitable;
  tasksAssignedToUnpreferredWorkerCounter->Inc();
  for (const auto& w : workers) {
    // Workers with a DB server affinity stay out even when the preferred host is given up, since
    // they cannot serve a leader elsewhere.
    if (!w.IsDBServerAffinity()) suitable.push_back(w);
  }
  log.Info().Msg(suitable.empty()
                     ? "No worker is found on preferred host. All workers can only connect to the specific DB servers"
                     : "No worker is found on preferred host. Forced to schedule on another host");
  return suitable;
}

// Records the assignment first and starts the task second, so the registry already names the
// worker by the time the worker hears of the task. If the start fails, the record is taken back
// and the start's error is returned.
Status taskService::assignTask(const Context& ctx, syncapi::WorkerAPI& worker, const std::string& workerID,
                               const syncapi::TaskInfo& task, const syncapi::MessageQueueConfig& remoteMQ) {
  CS_CHECK_WRAP(updateRegistry(ctx,
                               [&](const TaskRegistry& r) -> Result<registryChange> {
                                 auto [assigned, changed] =
                                     CS_TRY_WRAP(r.AssignTask(task.ID, workerID, clock_), "AssignTask failed");
                                 // The task is already recorded for this same worker: nothing is
                                 // written, but the start request below is still sent.
                                 if (!changed) return registryChange{};
                                 return changeTaskEntry(assigned);
                               }),
                "updateRegistry failed");
  syncapi::StartTaskRequest request;
  // Copies the task's data into the base part of the request; the ID and the remote queue
  // configuration are separate fields and follow.
  static_cast<syncapi::TaskData&>(request) = task.Task;
  request.ID = task.ID;
  request.RemoteMessageQueueConfig = remoteMQ;
  auto started = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        CS_CHECK_WRAP(worker.StartTask(attempt, request), "StartTask failed");
        return Ok();
      },
      startTaskTimeout);
  if (started) {
    // Wakes WaitUntilTaskAssigned, which otherwise looks again only after its own period.
    assignmentUpdatesTrigger_.Fire();
    return Ok();
  }
  auto undone = updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> {
    auto [unassigned, changed] =
        r.UnassignTask(task.ID, [&](const syncapi::TaskAssignment& a) { return a.WorkerID == workerID; });
    if (!changed) return registryChange{};
    return changeTaskEntry(unassigned);
  });
  if (!undone) {
    return Fail(errors::Wrapf(started.error(),
                              "updateRegistry failed: failed to remove task assignment from worker: {}",
                              undone.error().Message()));
  }
  return started;
}

Status taskService::unassignTasksWithInvalidWorkers(const Context& ctx) {
  const std::vector<std::string> valid = workerAPI_.WorkerIDs();
  size_t unassigned = 0;
  CS_CHECK_WRAP(updateRegistry(ctx,
                               [&](const TaskRegistry& r) -> Result<registryChange> {
                                 auto entries = r.UnassignTasks([&](const syncapi::TaskAssignment& a) {
                                   // Without the test for an empty ID, tasks that have no worker
                                   // would match too, since an empty ID is not in the valid list.
                                   // They would be written again and counted in the warning.
                                   return !a.WorkerID.empty() &&
                                          std::find(valid.begin(), valid.end(), a.WorkerID) == valid.end();
                                 });
                                 unassigned = entries.size();
                                 return changeTaskEntries(std::move(entries));
                               }),
                "updateRegistry for UnassignTasks failed");
  if (unassigned > 0) {
    logging::With(ctx, log_)
        .Warn()
        .Int("unassigned", unassigned)
        .Msg("Removed task assignments for non-existing workers");
  }
  return Ok();
}

// Removes stale entries, one thread per entry, and waits for them before the next pass. The wait
// comes at the end, so the first pass runs at once. After a pass with work the next one follows in
// 10 ms; idle passes move apart from 100 ms up to 5 s.
void taskService::RunCleanupLoop(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  schedulerWakeUp wake(*assignmentTrigger_);
  std::atomic<uint32_t> failures = 0;
  Duration delay = 1ms;
  while (true) {
    // Takes the failures of the pass before and resets the counter for this one. Both numbers are
    // needed below, as the delay grows only when two passes in a row had failures.
    const uint32_t previousFailures = failures.exchange(0);
    {
      // Marking changes the registry, hence the exclusive lock. It has to precede the query:
      // NeedsCleanup measures a cancelled entry's age from this mark, and without a mark the entry
      // would stay.
      std::unique_lock lock(mutex_);
      registry_.markCanceledTimestamp(clock_);
    }
    const auto stale = Tasks({TaskPredicates::NeedsCleanup(clock_)});
    if (!stale.empty()) {
      const auto cleanup = [&](const std::string& id) {
        // Ends with the leader's phase: the removal is one conditional
        // write, which a master that no longer leads cannot make, and which
        // the next leader's cleanup makes again.
        if (auto st = cleanupTask(ctx, id); !st) {
          log.Error().Err(st.error()).Str("task", id).Msg("Failed to cleanup task");
          failures.fetch_add(1);
        }
      };
      // The threads work with locals of this function through references, so they have to be
      // joined before the pass goes on; the failure count is also complete only then.
      std::vector<std::jthread> running;
      for (const auto& task : stale) {
        auto thread = StartThread(cleanup, task.ID);
        if (thread) {
          running.push_back(std::move(*thread));
        } else {
          // No thread could be started, so the entry is cleaned up on this one, and the pass takes
          // longer but skips nothing.
          cleanup(task.ID);
        }
      }
      running.clear();  // joins them all
      // With failures in each pass the delays run 10 ms, 15 ms, 22.5 ms up to 5 s. One pass
      // without failures brings it back to 10 ms.
      delay = previousFailures > 0 && failures.load() > 0
                  ? growSchedulerDelay(delay, cleanupBusyDelay, schedulerMaxDelay)
                  : cleanupBusyDelay;
    } else {
      delay = growSchedulerDelay(delay, cleanupIdleMinDelay, schedulerMaxDelay);
    }
    if (trigger::WaitWithContextAndTrigger(ctx, delay, wake.get(), clock_) == trigger::Action::ContextDone) return;
  }
}

// Looks at the registry entry itself because the predicate needs its assignment and cancellation
// state together, read under one lock. An unknown task needs no assignment.
bool taskService::needsAssignment(const std::string& taskID) const {
  std::shared_lock lock(mutex_);
  auto it = registry_.Tasks.find(taskID);
  return it != registry_.Tasks.end() && TaskPredicates::NeedsAssignment(it->second);
}

Status taskService::cleanupTask(const Context& ctx, const std::string& taskID) {
  if (taskID.empty()) return Fail(errors::Wrap(syncapi::BadRequestError(), "missing id"));
  // Already removed, for instance by CancelTask or TaskCompleted, counts as done and the listener
  // is not notified again. removeTaskEntry repeats the lookup under the lock.
  if (!TasksByID(taskID).second) return Ok();
  CS_CHECK_WRAP(
      updateRegistry(ctx, [&](const TaskRegistry& r) -> Result<registryChange> { return removeTaskEntry(r, taskID); }),
      "updateRegistry for RemoveTask failed");
  notifyListener();
  return Ok();
}

}  // namespace corvanesync::syncmaster
