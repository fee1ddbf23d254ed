// What a worker and the task workers it runs expect of each other.
//
// A task worker does the work of one synchronization task. The worker
// makes it, calls Run once on a thread of its own, may ask it to stop at
// any time, renews its queue tokens now and then, and lets it clean up
// after it ended before the master is told of the end. A task worker uses
// its worker's TaskController for the few services that span tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "syncapi/task_data.h"

namespace corvanesync::syncapi {

// What an ended task still has to do. Thread-safe.
class TaskCleaner {
 public:
  virtual ~TaskCleaner() = default;
  // Releases what the task left behind; called after Run has returned and
  // before the end is reported, and again after a failure.
  virtual Status CleanUp(const Context& ctx) = 0;
};

// One task's work. Every operation is safe from any thread.
class TaskWorker : public TaskCleaner {
 public:
  // Renews the queue tokens the task holds.
  virtual Status RenewTokens(const Context& ctx) = 0;
  // The whole work; called once. Returns when the task is done, has failed
  // or was stopped; a stopped task returns an error caused by the
  // cancellation of a context.
  virtual Status Run() = 0;
  // Cancels the task's own context; with `waitUntilFinished` also blocks
  // until Run has returned.
  virtual void Stop(bool waitUntilFinished) = 0;
};

// The services a worker offers every task it runs. Thread-safe.
class TaskController {
 public:
  virtual ~TaskController() = default;
  // Whether the task may run its initial synchronization now; a task that
  // was admitted is admitted again.
  virtual bool AddTaskToInitialSyncQueue(const std::string& taskID) = 0;
  virtual Duration GetMessageTimeout() = 0;
  // Frees the task's place in the initial-sync queue; an unknown ID is
  // ignored.
  virtual void RemoveTaskFromInitialSyncQueue(const std::string& taskID) = 0;
  // Asks the master to synchronize the shard from scratch; retried up to
  // 120 s.
  virtual Status ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                           int64_t shardIndex) = 0;
  // No error while the master assigns the task to this worker.
  virtual Status Validate(const Context& ctx, const std::string& taskID) = 0;
};

// What every task worker is made with.
struct CommonConfig {
  std::string TaskID;
  std::shared_ptr<const syncapi::TaskData> TaskData;
  // The worker's task service; outlives every task worker it made.
  syncapi::TaskController* TaskController = nullptr;
  // Component "task.<type>" with the fields "task" and "target".
  logging::Logger Log;
  int64_t ServerID = 0;
  bool ExcludeRootUserSync = false;
};

}  // namespace corvanesync::syncapi
