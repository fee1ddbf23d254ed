// The task service's validation loop: reporting ended tasks to the master,
// following the master's task list, and stopping every task at shutdown.
#include <set>

#include <fmt/format.h>

#include "base/retry/retry.h"
#include "base/utils/duration.h"
#include "syncapi/errors.h"
#include "worker/task_service.h"

namespace corvanesync::syncworker {

// Records the outcome first and fires the trigger after the lock is released, so the validation
// loop it wakes finds the entry and need not wait for this thread to let go of the mutex. A second
// call for the same task replaces the earlier cleaner and error flag.
void taskService::addCompletedTask(const std::string& taskID, std::shared_ptr<syncapi::TaskCleaner> cleaner,
                                   bool withError) {
  {
    std::unique_lock lock(mutex_);
    completedTasks_.insert_or_assign(taskID, completedTask{std::move(cleaner), withError});
  }
  completedTasksTrigger_.Fire();
}

// Each round has two stages: ended tasks are reported first, and the master's list is compared
// only when no report is left over. Both ways out, the ended context and a task too long without a
// worker, go through shutdown.
Status taskService::RunTaskValidation(const Context& ctx) {
  Clock& clock = ctx.GetClock();
  // Waits for `d`, woken early by a completed task; false once ctx ended.
  auto wait = [&](Duration d) {
    return trigger::WaitWithContextAndTrigger(ctx, d, completedTasksTrigger_, clock) != trigger::Action::ContextDone;
  };
  const std::string nextTry = utils::FormatDuration(taskValidationRetryPeriod);
  for (Duration pause = taskValidationPeriod; wait(pause);) {
    // Assumes failure: the short period holds for the early continue below and is replaced by the
    // normal one only once every completed task is reported.
    pause = taskValidationRetryPeriod;
    if (const size_t left = notifyMasterAboutCompletedTasks(ctx); left > 0) {
      taskLog_.Info()
          .Int("tasks-to-complete", left)
          .Str("next-try", nextTry)
          .Msg("master is not notified about all completed tasks");
      continue;
    }
    pause = taskValidationPeriod;
    // Without an ID of its own the worker would take tasks assigned to it for another worker's and
    // stop them.
    if (getters_.getWorkerID().empty()) continue;
    // Taken before the fetch, so a task started while the request is under way is not judged by an
    // answer that may predate it.
    const std::vector<std::string> own = TaskIDs();
    auto masterTasks = master_->Tasks(ctx);
    if (!masterTasks) {
      taskLog_.Warn().Err(masterTasks.error()).Str("next-try", nextTry).Msg("Tasks cannot be fetched");
      pause = taskValidationRetryPeriod;
      continue;
    }
    // Returns only after its stops have finished, so the lookup of running tasks below sees their
    // result.
    if (!own.empty()) stopInvalidTasks(ctx, own, *masterTasks);

    const std::string workerID = getters_.getWorkerID();
    std::set<std::string> assigned;
    for (const syncapi::TaskInfo& task : *masterTasks) {
      if (task.Assignment.WorkerID != workerID) continue;
      assigned.insert(task.ID);
      bool running = false;
      {
        std::shared_lock lock(mutex_);
        running = tasks_.contains(task.ID);
      }
      if (running) {
        missingWorkers_.RemoveMissingWorker(task.ID);
      } else {
        missingWorkers_.AddMissingWorker(task.ID, clock.Monotonic());
      }
    }
    (void)missingWorkers_.Filter([&](const std::string& id) -> Result<bool> {
      // Goes by assignment, not existence: a task that is still on the list but now belongs to
      // another worker counts as gone here too.
      if (assigned.contains(id)) return false;
      taskLog_.Debug().Str("task-id", id).Msg("Task is no longer known to master");
      return true;
    });
    if (const size_t n = missingWorkers_.Len(); n > 0) {
      taskLog_.Warn().Int("missing-workers", n).Msg("Found tasks assigned to me for which I have no worker");
    }
    if (auto [tooOld, id] = missingWorkers_.HasEntriesOlderThan(missingWorkersTimeout, clock.Monotonic()); tooOld) {
      taskLog_.Error()
          .Str("task", id)
          .Msg(
              "Found one or more tasks assigned to me for which I have no worker. This problem takes too long. Killing "
              "the worker.");
      // The worker ends with this error: its tasks must not outlive it.
      shutdown();
      return Fail(errors::New(fmt::format("Task '{}' is assigned to me, but I have no worker for it", id)));
    }
  }
  // Reached when the context has ended, which is the ordinary end of the loop and hence no error.
  shutdown();
  return Ok();
}

size_t taskService::notifyMasterAboutCompletedTasks(const Context& ctx) {
  std::vector<std::jthread> reports;
  {
    std::shared_lock lock(mutex_);
    if (completedTasks_.empty()) return 0;
    for (const auto& [id, task] : completedTasks_) {
      // The ID and the task are copied, because a successful report removes the task while other
      // reports may still run. The context can be held by reference since the threads are joined
      // before this method returns.
      reports.emplace_back([this, &ctx, id, task] { notifyMaster(ctx, id, task); });
    }
  }
  reports.clear();  // joins every report
  std::shared_lock lock(mutex_);
  // Counts what is in the map now, so a task that completed while the reports ran also brings on
  // the short retry.
  return completedTasks_.size();
}

void taskService::notifyMaster(const Context& ctx, const std::string& taskID, const completedTask& task) {
  // Lives outside the retried function so that it outlasts an attempt: if the clean-up succeeds
  // and the call to the master fails, the second attempt goes straight to the master. The master
  // never hears of completion before the clean-up has succeeded.
  bool cleanedUp = false;
  Status st = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        if (!cleanedUp) {
          CS_CHECK_WRAP(task.cleaner->CleanUp(attempt), "CleanUp failed");
          cleanedUp = true;
        }
        return master_->TaskCompleted(attempt, taskID, {.Error = task.withError});
      },
      notifyCompletionTimeout);
  // The task stays recorded, so the next round reports it again. That round starts with a fresh
  // flag, so a cleaner must bear being run again after it has succeeded.
  if (!st) {
    taskLog_.Error().Err(st.error()).Str("task", taskID).Msg("Failed to notify master of task completion for task");
    return;
  }
  removeTask(taskID);
  taskLog_.Info().Str("task", taskID).Msg("master notified about task completion");
}

void taskService::stopInvalidTasks(const Context& ctx, const std::vector<std::string>& ownTaskIDs,
                                   const std::vector<syncapi::TaskInfo>& masterTasks) {
  const std::string workerID = getters_.getWorkerID();
  // Declared after workerID, so on return the threads are joined before the string they refer to
  // is destroyed. One thread per task keeps a slow stop from delaying the others.
  std::vector<std::jthread> stops;
  for (const std::string& id : ownTaskIDs) {
    stops.emplace_back([&, id] {
      const auto it =
          std::find_if(masterTasks.begin(), masterTasks.end(), [&](const syncapi::TaskInfo& t) { return t.ID == id; });
      if (it != masterTasks.end()) {
        if (it->Assignment.WorkerID == workerID) return;
        taskLog_.Warn()
            .Str("workerID", workerID)
            .Str("task", id)
            .Str("assigned-workerID", it->Assignment.WorkerID)
            .Msg("Task no longer assigned to me, stopping it");
      } else {
        taskLog_.Warn().Str("task", id).Msg("Task no longer exists, stopping it");
      }
      // The task may have gone meanwhile.
      (void)StopTask(ctx, id);
    });
  }
}

void taskService::shutdown() {
  std::vector<std::pair<std::string, TaskWorkerPtr>> running;
  {
    // The flag and the copy of the task list are made under one exclusive lock, so no task can
    // slip in between them. The copied pointers keep each worker alive even if its task is removed
    // before its turn.
    std::unique_lock lock(mutex_);
    shutdownInProgress_.store(true);
    for (auto& [id, state] : tasks_) {
      state.stopping->store(true);
      running.emplace_back(id, state.worker);
    }
  }
  // Without the lock: a task winding down uses the controller operations,
  // which take it.
  for (const auto& [id, worker] : running) {
    taskLog_.Info().Str("task", id).Msg("Stopping task");
    // Waits for each task in turn, so the whole shutdown takes as long as the individual stops
    // added together.
    worker->Stop(true);
  }
}

}  // namespace corvanesync::syncworker
