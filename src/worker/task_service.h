// The worker's task service: the tasks running in this worker.
//
// The master asks the worker to start a task (StartTask) or to stop one
// (StopTask); the service makes the task worker of the task's type, wires
// it to the local queue (what it publishes) and to a remote queue (what it
// reads), runs it on a thread of its own and keeps it in its task table
// until it is stopped, or has ended and the master accepted the report of
// its end. To the tasks it offers the TaskController operations. Its two
// loops renew the tasks' queue tokens (RunRenewTokens) and keep the task
// table in step with the master's task list (RunTaskValidation); when the
// validation loop's context ends it stops every task and waits for each.
//
// Waits and retries run on the clock of the context they are given.
//
// Thread-safe. One reader-writer lock guards the task table, the completed
// tasks, the initial-sync queue and the message timeout; it is never held
// while a task is made, run, or waited for, nor over a call to the master.
// The destructor joins the tasks' threads: stop the tasks first (end the
// validation loop's context).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "queue/publisher_log.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/endpoint.h"
#include "syncapi/server/api.h"
#include "syncapi/task_records.h"
#include "syncapi/task_worker.h"
#include "syncapi/tls_authentication.h"
#include "worker/missing_workers.h"
#include "worker/task_workers.h"

namespace corvanesync::syncworker {

inline constexpr Duration defaultMessageTimeout = std::chrono::hours(1);
inline constexpr Duration minMessageTimeout = std::chrono::seconds(300);
inline constexpr Duration validateTaskAssignmentTimeout = std::chrono::seconds(120);
inline constexpr Duration resetTaskTimeout = std::chrono::seconds(120);
inline constexpr Duration renewTokensPeriod = std::chrono::seconds(300);
inline constexpr Duration renewTokensRetryPeriod = std::chrono::seconds(60);
inline constexpr Duration taskValidationPeriod = std::chrono::seconds(10);
inline constexpr Duration taskValidationRetryPeriod = std::chrono::seconds(5);
inline constexpr Duration notifyCompletionTimeout = std::chrono::seconds(60);
inline constexpr Duration missingWorkersTimeout = std::chrono::seconds(300);

// Creates a remote direct queue towards `endpoints`.
using funcRemoteMQCreator = std::function<Result<MessageQueuePtr>(const Context&, const syncapi::Endpoint& endpoints,
                                                                  const syncapi::TLSAuthentication&)>;

// What the service reads from its worker. Each is called from any thread.
struct TaskServiceGetters {
  // Empty and 0 before the worker's first accepted registration.
  std::function<std::string()> getWorkerID;
  std::function<int64_t()> getServerID;
  // 503 before the worker is configured.
  std::function<Result<ClusterPtr>()> getCluster;
  std::function<Result<MessageQueuePtr>()> getLocalMQ;
  funcRemoteMQCreator createRemoteMQ;
  // Minimum and maximum replication factor.
  std::function<std::pair<int64_t, int64_t>()> getReplicationFactorLimits;
  std::function<bool()> getExcludeRootUserSync;
};

class taskService final : public syncapi::TaskController {
 public:
  // `maxInitialSyncTasks` is the capacity of the initial-sync queue.
  explicit taskService(int maxInitialSyncTasks);
  ~taskService() override;
  taskService(const taskService&) = delete;
  taskService& operator=(const taskService&) = delete;

  // Called once, before any other call. `statusAPI` outlives the service.
  void Initialize(logging::Service& logService, std::shared_ptr<queue::PublisherLog> plog,
                  std::shared_ptr<syncapi::API> masterClient, server::StatusAPI& statusAPI, TaskServiceGetters getters,
                  TaskWorkerConstructors constructors, Duration messageTimeout);

  // Makes the task worker and runs it. The same ID again succeeds and
  // starts nothing; equal task data under another ID fails with 412
  // "Duplicate task data"; no ID with 400 "missing ID"; an unknown type
  // with 400 "unknown task type '<type>'"; before the first registration
  // with "serverID == 0". A task whose thread cannot start fails with
  // "cannot start a thread: ..." and leaves the table as it was.
  Status StartTask(const Context& ctx, const syncapi::StartTaskRequest& request);
  // Asks the task to stop (without waiting) and removes it from the table
  // with its topics; its end is reported to the master once its run
  // returns, unless it is persistent. 404 "task '<id>' not found".
  Status StopTask(const Context& ctx, const std::string& taskID);

  bool AddTaskToInitialSyncQueue(const std::string& taskID) override;
  Duration GetMessageTimeout() override;
  void RemoveTaskFromInitialSyncQueue(const std::string& taskID) override;
  Status ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                   int64_t shardIndex) override;
  Status Validate(const Context& ctx, const std::string& taskID) override;

  // Takes the master's timeout, never below 300 s.
  void SetMessageTimeout(Duration timeout);

  // Renews every task's tokens at once and then every 300 s (60 s after a
  // failure) until `ctx` ends.
  void RunRenewTokens(const Context& ctx);

  // Reports ended tasks, stops the tasks the master no longer assigns to
  // this worker, and fails with "Task '<id>' is assigned to me, but I have
  // no worker for it" when the master has assigned a task here without a
  // task worker for more than 300 s. When `ctx` ends it stops every task,
  // waits for each and returns no error; nothing is reported from then on.
  Status RunTaskValidation(const Context& ctx);

  // The IDs in the task table, sorted.
  std::vector<std::string> TaskIDs() const;

 private:
  struct taskState {
    std::shared_ptr<const syncapi::TaskData> task;
    TaskWorkerPtr worker;
    std::shared_ptr<std::atomic<bool>> stopping;
  };
  struct completedTask {
    std::shared_ptr<syncapi::TaskCleaner> cleaner;
    bool withError = false;
  };
  // A task's thread; `done` is set as its last step.
  struct taskRun {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Result<TaskWorkerPtr> createTaskWorker(const Context& ctx, const syncapi::StartTaskRequest& request);
  Result<PublisherPtr> NewLocalPublisher(const syncapi::StartTaskRequest& request);
  // Runs the task worker and records its end.
  void runTask(const std::string& id, const taskState& state, const logging::Logger& log);
  // Drops the task from the table with its topics and, unless told
  // otherwise, its recorded end.
  void removeTask(const std::string& taskID, bool forgetCompletion = true);
  // Takes mutex_ exclusively (held by the caller).
  Result<size_t> cleanUpTopicsForTask(const syncapi::TaskData& task);
  Status renewTokens(const Context& ctx);

  void addCompletedTask(const std::string& taskID, std::shared_ptr<syncapi::TaskCleaner> cleaner, bool withError);
  size_t notifyMasterAboutCompletedTasks(const Context& ctx);
  void notifyMaster(const Context& ctx, const std::string& taskID, const completedTask& task);
  void stopInvalidTasks(const Context& ctx, const std::vector<std::string>& ownTaskIDs,
                        const std::vector<syncapi::TaskInfo>& masterTasks);
  void shutdown();

  logging::Service* logService_ = nullptr;
  std::shared_ptr<queue::PublisherLog> plog_;
  logging::Logger taskLog_;
  std::shared_ptr<syncapi::API> masterClient_;
  std::shared_ptr<syncapi::MasterAPI> master_;
  server::StatusAPI* statusAPI_ = nullptr;
  TaskServiceGetters getters_;
  TaskWorkerConstructors constructors_;
  const int maxInitialSyncTasks_;

  mutable std::shared_mutex mutex_;
  std::map<std::string, taskState> tasks_;               // guarded by mutex_
  std::map<std::string, completedTask> completedTasks_;  // guarded by mutex_
  std::map<std::string, int> initialSyncTask_;           // guarded by mutex_
  Duration messageTimeout_ = defaultMessageTimeout;      // guarded by mutex_
  std::atomic<bool> shutdownInProgress_{false};
  trigger::Trigger completedTasksTrigger_;
  missingWorkerList missingWorkers_;

  std::mutex runsMutex_;
  std::list<taskRun> runs_;  // guarded by runsMutex_
};

}  // namespace corvanesync::syncworker
