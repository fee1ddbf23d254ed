/*
 * Starts, runs and stops the tasks of one worker and offers those tasks the controller calls they
 * need while running. StartTask builds a task worker, enters it in the task table and runs it on
 * its own thread, where runTask waits for the end and hands it on as a completed task. StopTask
 * signals the worker and drops the table entry, while the thread keeps its own copy of the state
 * and finishes alone. The table, the initial-sync places and the message timeout share one
 * reader-writer lock, and the threads are kept in a separate list under a second lock. Initialize
 * must run first, because the other methods use the pointers and getters it sets.
 */
#include "worker/task_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/metrics/register.h"
#include "base/retry/retry.h"
#include "base/runtime/thread.h"
#include "base/utils/duration.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"

namespace corvanesync::syncworker {

namespace {

const auto startTaskCounters =
    metrics::MustRegisterCounterVec("worker", "task_starts", "Number of StartTask requests", {"tasktype"});
const auto stopTaskCounters =
    metrics::MustRegisterCounterVec("worker", "task_stops", "Number of StopTask requests", {"tasktype"});
const auto taskPhaseGauge =
    metrics::MustRegisterGaugeVec("worker", "task_phase", "Number of tasks in a specific phase", {"phase"});
const auto errorTaskCounters =
    metrics::MustRegisterCounterVec("worker", "task_errors", "Number of tasks resulting in an error", {"tasktype"});

logging::Logger requestLogger(const logging::Logger& base, const syncapi::StartTaskRequest& r) {
  auto b = base.With()
               .Str("control-ch", r.Channels.Control)
               .Str("data-ch", r.Channels.Data)
               .Str("task", r.ID)
               .Str("type", r.Type);
  // Only shard tasks get the database, collection and shard fields, so log lines of inventory
  // tasks go without them.
  if (r.Type == syncapi::TaskTypeSendShard || r.Type == syncapi::TaskTypeReceiveShard) {
    b.Str("col", r.Collection).Str("db", r.Database).Int("shard", r.ShardIndex);
  }
  return b.Build();
}

// Whether the worker's creator gave a constructor for tasks of `type` (a
// known type): the agent's worker, a source only, runs no receiving task.
bool makesWorkersOf(const TaskWorkerConstructors& c, const syncapi::TaskType& type) {
  if (type == syncapi::TaskTypeSendShard) return static_cast<bool>(c.NewSendShardWorker);
  if (type == syncapi::TaskTypeReceiveShard) return static_cast<bool>(c.NewReceiveShardWorker);
  if (type == syncapi::TaskTypeSendInventory) return static_cast<bool>(c.NewSendInventoryWorker);
  // Whatever reaches this line is taken for a receive-inventory task, so the caller must turn away
  // unknown types before it asks.
  return static_cast<bool>(c.NewReceiveInventoryWorker);
}

}  // namespace

taskService::taskService(int maxInitialSyncTasks) : maxInitialSyncTasks_(maxInitialSyncTasks) {}

// The list is swapped out under the lock but destroyed after the lock is released, so the joins
// happen without holding runsMutex_. Joining does not stop a task: a worker whose Run has not been
// told to end blocks the destructor.
taskService::~taskService() {
  std::list<taskRun> runs;
  {
    std::lock_guard lock(runsMutex_);
    runs.swap(runs_);
  }
  // The jthreads join here.
}

void taskService::Initialize(logging::Service& logService, std::shared_ptr<queue::PublisherLog> plog,
                             std::shared_ptr<syncapi::API> masterClient, server::StatusAPI& statusAPI,
                             TaskServiceGetters getters, TaskWorkerConstructors constructors, Duration messageTimeout) {
  logService_ = &logService;
  plog_ = std::move(plog);
  taskLog_ = logService.MustGetLogger("worker.tasks");
  masterClient_ = std::move(masterClient);
  // Uses the member, not the parameter, which was emptied by the move on the line before.
  master_ = masterClient_->Master();
  statusAPI_ = &statusAPI;
  getters_ = std::move(getters);
  constructors_ = std::move(constructors);
  std::unique_lock lock(mutex_);
  messageTimeout_ = messageTimeout;
}

// The worker is built before the lock is taken, because building reaches into queues and getters.
// The price is that a repeated ID builds a second worker, which is dropped unused when the table
// turns out to hold the ID already.
Status taskService::StartTask(const Context& ctx, const syncapi::StartTaskRequest& request) {
  const logging::Logger log = requestLogger(taskLog_, request);
  if (request.ID.empty()) return Fail(syncapi::NewStatusError(400, "missing ID"));
  log.Info().Msgf("Creating task worker of type '{}'", request.Type);
  auto worker = createTaskWorker(ctx, request);
  // A constructor that cannot serve this worker's cluster makes none.
  if (worker && !*worker) {
    // A constructor may return a null pointer as success; it is turned into an error here so that
    // no null worker can enter the table.
    worker = Fail(errors::New(fmt::format("no task worker of type '{}' for this worker's cluster", request.Type)));
  }
  if (!worker) {
    log.Error().Err(worker.error()).Msg("Failed to created task worker");
    return Fail(worker.error());
  }
  // Held to the end of the method, so the checks for a known ID and for equal data and the
  // insertion form one step for concurrent callers.
  std::unique_lock lock(mutex_);
  if (tasks_.contains(request.ID)) {
    log.Warn().Msg("Worker for task already exists. Ignoring request");
    return Ok();
  }
  // Views the request as its TaskData part, which is what gets compared here and copied into the
  // table entry.
  const syncapi::TaskData& data = request;
  for (const auto& [id, state] : tasks_) {
    if (state.task->Equals(data)) {
      log.Warn()
          .Str("existing-task-id", id)
          .Msg("A worker for same task data (but other ID) already exists. Rejecting request");
      return Fail(syncapi::NewStatusError(412, "Duplicate task data"));
    }
  }
  // The stopping flag is shared by pointer: the table entry, the thread's copy and the copy made
  // in StopTask all see the same value.
  taskState state{std::make_shared<const syncapi::TaskData>(data), *worker, std::make_shared<std::atomic<bool>>(false)};
  tasks_.emplace(request.ID, state);
  {
    // Lock order is mutex_ first, then runsMutex_. Code that needs both must keep that order to
    // avoid a deadlock.
    std::lock_guard runsLock(runsMutex_);
    // Erasing a run joins its thread. Only runs with done set are picked, as those have left
    // runTask and need no lock; joining a thread that still waits for mutex_ to record its end
    // would deadlock, since this method holds it.
    std::erase_if(runs_, [](const taskRun& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The ID, state and logger are captured by value because the thread outlives this call and may
    // outlive the table entry too.
    auto thread = StartThread([this, id = request.ID, state, log, done] {
      runTask(id, state, log);
      done->store(true);
    });
    if (!thread) {
      log.Error().Err(thread.error()).Msg("Failed to start task worker");
      // Takes back the insertion made above; mutex_ has been held throughout, so no other caller
      // has seen the entry.
      tasks_.erase(request.ID);
      return Fail(thread.error());
    }
    runs_.push_back({std::move(*thread), done});
  }
  // Reached only when a thread was started, so repeated IDs and refused requests are not counted.
  startTaskCounters->WithLabelValues(request.Type).Inc();
  return Ok();
}

// Body of the task's thread; it blocks until the worker's Run returns and then decides whether
// that end is recorded. Ends during shutdown and requested ends of persistent tasks are dropped,
// while the rest go to addCompletedTask.
void taskService::runTask(const std::string& id, const taskState& state, const logging::Logger& log) {
  bool withError = false;
  if (Status st = state.worker->Run(); !st) {
    // Cancellation is a normal way to end: it is logged as information, leaves withError false and
    // does not raise the error counter.
    if (syncapi::IsCanceled(st.error())) {
      log.Info().Str("reason", st.error().Message()).Msg("Task ended");
    } else {
      log.Error().Err(st.error()).Msg("Task failed");
      errorTaskCounters->WithLabelValues(state.task->Type).Inc();
      withError = true;
    }
  } else {
    log.Info().Msg("Task ended");
  }
  if (shutdownInProgress_.load()) return;
  if (state.task->Persistent) {
    // A persistent task is meant to run until stopped, so an end without the stopping flag is
    // logged as an error and still recorded below.
    if (state.stopping->load()) return;
    log.Error().Msg("Persistent task has ended. This is a bug");
  }
  // The worker itself is passed on as the cleaner, which keeps it alive after StopTask has erased
  // the table entry.
  addCompletedTask(id, state.worker, withError);
}

// Checks run from the worker's own readiness to the request and then to the queues, and the first
// failure is the one returned. An unknown type sent before registration therefore yields "serverID
// == 0", not the 400. The constructor is called last, so no task worker exists when a check fails.
Result<TaskWorkerPtr> taskService::createTaskWorker(const Context& ctx, const syncapi::StartTaskRequest& request) {
  auto cluster = getters_.getCluster();
  if (!cluster) return Fail(errors::Wrap(cluster.error(), "getCluster failed"));
  const int64_t serverID = getters_.getServerID();
  if (serverID == 0) return Fail(errors::New("serverID == 0"));
  // Receive-inventory is the one known type that publishes nothing; for it the publisher pointer
  // stays null and is not passed on.
  const bool publishes = request.Type == syncapi::TaskTypeSendShard || request.Type == syncapi::TaskTypeReceiveShard ||
                         request.Type == syncapi::TaskTypeSendInventory;
  if (!publishes && request.Type != syncapi::TaskTypeReceiveInventory) {
    return Fail(syncapi::NewStatusError(400, fmt::format("unknown task type '{}'", request.Type)));
  }
  if (!makesWorkersOf(constructors_, request.Type)) {
    return Fail(syncapi::NewStatusError(400, fmt::format("task type '{}' is not run by this worker", request.Type)));
  }
  PublisherPtr publisher;
  if (publishes) {
    auto made = NewLocalPublisher(request);
    if (!made) return Fail(errors::Wrap(made.error(), "NewLocalPublisher failed"));
    publisher = std::move(*made);
  }
  syncapi::CommonConfig config{
      .TaskID = request.ID,
      .TaskData = std::make_shared<const syncapi::TaskData>(request),
      .TaskController = this,
      .Log = logService_->MustGetLogger(fmt::format("task.{}", request.Type))
                 .With()
                 .Str("task", request.ID)
                 .Str("target", request.TargetID)
                 .Build(),
      .ServerID = serverID,
      .ExcludeRootUserSync = getters_.getExcludeRootUserSync(),
  };
  // Returns before the remote queue is created, since sending inventory does not read from one and
  // must not fail for want of it.
  if (request.Type == syncapi::TaskTypeSendInventory) {
    return constructors_.NewSendInventoryWorker(std::move(config), *cluster, masterClient_, publisher);
  }
  auto remoteMQ = getters_.createRemoteMQ(ctx, request.RemoteMessageQueueConfig.Endpoints,
                                          request.RemoteMessageQueueConfig.Authentication);
  if (!remoteMQ) return Fail(errors::Wrap(remoteMQ.error(), "createRemoteMQ failed"));
  if (request.Type == syncapi::TaskTypeSendShard) {
    return constructors_.NewSendShardWorker(std::move(config), *cluster, *remoteMQ, *statusAPI_, publisher);
  }
  if (request.Type == syncapi::TaskTypeReceiveShard) {
    return constructors_.NewReceiveShardWorker(std::move(config), *cluster, *remoteMQ, *statusAPI_, publisher);
  }
  const auto [minRF, maxRF] = getters_.getReplicationFactorLimits();
  return constructors_.NewReceiveInventoryWorker(std::move(config), *cluster, *statusAPI_, *remoteMQ, masterClient_,
                                                 minRF, maxRF);
}

// Picks the topic by direction: senders publish on the data channel, and a shard receiver
// publishes on the control channel. With channels data-t1 and control-t1, a receive-shard task
// gets control-t1.
Result<PublisherPtr> taskService::NewLocalPublisher(const syncapi::StartTaskRequest& request) {
  auto mq = getters_.getLocalMQ();
  if (!mq) return Fail(errors::Wrap(mq.error(), "getLocalMQ failed"));
  std::string topic;
  if (request.Type == syncapi::TaskTypeReceiveShard) {
    topic = request.Channels.Control;
  } else if (request.Type == syncapi::TaskTypeSendShard || request.Type == syncapi::TaskTypeSendInventory) {
    topic = request.Channels.Data;
  } else {
    return Fail(errors::New(fmt::format("publisher not supported for data type \"{}\"", request.Type)));
  }
  auto publisher = CS_TRY(queue::NewPublisher(*mq, topic, plog_));
  return PublisherPtr(std::move(publisher));
}

// Works on a copy of the state, so Stop is called without holding mutex_ and the worker stays
// alive even if another call removes the entry meanwhile.
Status taskService::StopTask(const Context&, const std::string& taskID) {
  std::optional<taskState> state;
  {
    std::shared_lock lock(mutex_);
    if (auto it = tasks_.find(taskID); it != tasks_.end()) state = it->second;
  }
  if (!state) return Fail(syncapi::NewStatusError(404, fmt::format("task '{}' not found", taskID)));
  stopTaskCounters->WithLabelValues(state->task->Type).Inc();
  // Must be set before Stop: the run can return at once, and runTask would then report a
  // persistent task's requested end as a bug.
  state->stopping->store(true);
  state->worker->Stop(false);
  // The run may already have recorded its end: keep that for the report.
  removeTask(taskID, /*forgetCompletion=*/false);
  return Ok();
}

void taskService::removeTask(const std::string& taskID, bool forgetCompletion) {
  taskLog_.Info().Str("task", taskID).Msg("task is being removed");
  bool existed = false;
  // Starts as a success with zero topics, so an unknown ID logs no cleanup warning below.
  Result<size_t> removed = size_t{0};
  {
    std::unique_lock lock(mutex_);
    if (auto it = tasks_.find(taskID); it != tasks_.end()) {
      existed = true;
      // A failed cleanup does not keep the task: the entry is erased in either case and the error
      // is logged after the lock is released.
      removed = cleanUpTopicsForTask(*it->second.task);
      tasks_.erase(it);
    }
    if (forgetCompletion) completedTasks_.erase(taskID);
  }
  if (existed) {
    taskLog_.Info().Str("task", taskID).Int("removedTopics", removed ? *removed : 0).Msg("task has been removed");
  } else {
    taskLog_.Info().Str("task", taskID).Msg("task does not exist for removal");
  }
  if (!removed) taskLog_.Warn().Err(removed.error()).Msg("cleanupDirectMQTopics failed");
}

Result<size_t> taskService::cleanUpTopicsForTask(const syncapi::TaskData& task) {
  // Runs with mutex_ held by removeTask, so this getter must not call back into service methods
  // that take the lock.
  auto mq = getters_.getLocalMQ();
  if (!mq) return Fail(errors::Wrap(mq.error(), "failed to get local MQ"));
  auto* local = dynamic_cast<direct::DirectLocalMQ*>(mq->get());
  // Another kind of queue has no topics to clean up here, which counts as success with zero
  // removed.
  if (local == nullptr) return size_t{0};
  const std::string topics[] = {task.Channels.Data, task.Channels.Control};
  return local->CleanupTopics(topics);
}

// Admits a task if it already holds a place or one is free. With a capacity of 16 and 16 entries,
// a new ID is refused with attempts still 0, while a known ID is admitted and only its counter
// rises.
bool taskService::AddTaskToInitialSyncQueue(const std::string& taskID) {
  int attempts = 0;
  size_t current = 0;
  {
    std::unique_lock lock(mutex_);
    if (auto it = initialSyncTask_.find(taskID); it != initialSyncTask_.end()) {
      attempts = ++it->second;
    } else if (std::cmp_less(initialSyncTask_.size(), maxInitialSyncTasks_)) {
      initialSyncTask_.emplace(taskID, 1);
      taskPhaseGauge->WithLabelValues("incremental_sync").Inc();
      attempts = 1;
    }
    current = initialSyncTask_.size();
  }
  taskLog_.Debug()
      .Str("taskID", taskID)
      .Int("attempts", attempts)
      .Int("current", current)
      .Int("maxTasks", maxInitialSyncTasks_)
      .Msg(attempts > 0 ? "task can be started" : "task can not be started");
  return attempts > 0;
}

// One call frees the place however often the task was admitted, and an ID without a place is
// ignored, so the gauge drops once per entry removed.
void taskService::RemoveTaskFromInitialSyncQueue(const std::string& taskID) {
  int attempts = 0;
  size_t current = 0;
  {
    std::unique_lock lock(mutex_);
    auto it = initialSyncTask_.find(taskID);
    if (it == initialSyncTask_.end()) return;
    attempts = it->second;
    taskPhaseGauge->WithLabelValues("incremental_sync").Dec();
    initialSyncTask_.erase(it);
    current = initialSyncTask_.size();
  }
  taskLog_.Info()
      .Int("attempts", attempts)
      .Int("current", current)
      .Str("taskID", taskID)
      .Msg("task released from initial-sync queue");
}

Duration taskService::GetMessageTimeout() {
  std::shared_lock lock(mutex_);
  return messageTimeout_;
}

void taskService::SetMessageTimeout(Duration timeout) {
  timeout = std::max(timeout, minMessageTimeout);
  {
    std::unique_lock lock(mutex_);
    // Compared after the minimum is applied: with 300 s in force, a request for 60 s becomes 300 s
    // and returns without a log line.
    if (timeout == messageTimeout_) return;
    messageTimeout_ = timeout;
  }
  taskLog_.Info().Str("timeout", utils::FormatDuration(timeout)).Msg("Updated message timeout");
}

// Any failed attempt may be tried again, within the caller's context and a limit of 120 s; no
// error is marked permanent.
Status taskService::ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                              int64_t shardIndex) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        if (Status st = master_->ResetShardSynchronization(attempt, database, collection, shardIndex); !st) {
          return Fail(errors::Wrap(st.error(), "ResetShardSynchronization failed"));
        }
        return Ok();
      },
      resetTaskTimeout);
}

// Succeeds only while the master assigns the task to this worker. A missing task or another
// worker's ID is a final answer and ends the retries, whereas other errors are retried for up to
// 120 s.
Status taskService::Validate(const Context& ctx, const std::string& taskID) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        auto info = master_->Task(attempt, taskID);
        if (!info) {
          if (syncapi::IsNotFound(info.error())) return Fail(retry::Permanent(info.error()));
          return Fail(info.error());
        }
        if (info->Assignment.WorkerID == getters_.getWorkerID()) return Ok();
        return Fail(retry::Permanent(errors::New(fmt::format("task {} no longer assigned to me", taskID))));
      },
      validateTaskAssignmentTimeout);
}

Status taskService::renewTokens(const Context& ctx) {
  std::vector<TaskWorkerPtr> workers;
  {
    std::shared_lock lock(mutex_);
    // Copies the worker pointers so that RenewTokens runs without the lock, and a task removed
    // meanwhile stays valid until the loop is done.
    for (const auto& [id, state] : tasks_) workers.push_back(state.worker);
  }
  errors::AggregateError failures;
  for (const TaskWorkerPtr& worker : workers) {
    // One worker's failure does not keep the rest from being renewed; the errors are gathered
    // instead.
    if (Status st = worker->RenewTokens(ctx); !st) failures = failures.Add(st.error());
  }
  if (failures.errors().empty()) return Ok();
  if (failures.errors().size() == 1) return Fail(failures.errors().front());
  return Fail(failures.AsError());
}

void taskService::RunRenewTokens(const Context& ctx) {
  for (;;) {
    Duration wait = renewTokensPeriod;
    if (Status st = renewTokens(ctx); !st) {
      taskLog_.Error().Err(st.error()).Msg("Renew tokens failed");
      wait = renewTokensRetryPeriod;
    }
    // Waits on the context's own clock, and a context that ends during the wait ends the loop.
    if (trigger::WaitWithContext(ctx, wait, ctx.GetClock()) == trigger::Action::ContextDone) return;
  }
}

// The order comes from the map, which sorts by ID.
std::vector<std::string> taskService::TaskIDs() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, state] : tasks_) ids.push_back(id);
  return ids;
}

}  // namespace corvanesync::syncworker
