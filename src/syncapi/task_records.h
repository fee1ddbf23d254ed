// Task start and task listings between master and workers. Plain values.
#pragma once

#include <string>
#include <vector>

#include "json/record.h"
#include "json/time.h"
#include "syncapi/mq_config.h"
#include "syncapi/task_data.h"

namespace corvanesync::syncapi {

// Asks a worker to start a task. The task's keys stand at the top level,
// next to "id" and "remote-mq-config"; Equals and IsShardSpecific are the
// task description's.
struct StartTaskRequest : syncapi::TaskData {
  std::string ID;
  // The queue of the other cluster's side.
  MessageQueueConfig RemoteMessageQueueConfig;
};
CS_RECORD(StartTaskRequest, CS_FIELD(ID, "id"), CS_BASE(syncapi::TaskData),
          CS_FIELD(RemoteMessageQueueConfig, "remote-mq-config"))

struct TaskAssignment {
  // The worker that runs the task; empty when unassigned.
  std::string WorkerID;
  json::Time CreatedAt;
  // How many times the task has been assigned.
  int Counter = 0;
};
CS_RECORD(TaskAssignment, CS_FIELD(WorkerID, "worker_id"), CS_FIELD(CreatedAt, "created_at"),
          CS_FIELD(Counter, "counter", omitempty))

// A task with its current assignment; the description nests under "task".
struct TaskInfo {
  std::string ID;
  syncapi::TaskData Task;
  TaskAssignment Assignment;

  bool IsAssigned() const { return !Assignment.WorkerID.empty(); }
};
CS_RECORD(TaskInfo, CS_FIELD(ID, "id"), CS_FIELD(Task, "task"), CS_FIELD(Assignment, "assignment"))

struct TasksResponse {
  std::vector<TaskInfo> Tasks;
};
CS_RECORD(TasksResponse, CS_FIELD(Tasks, "tasks", omitempty))

struct TaskCompletedRequest {
  // The task ended with an error.
  bool Error = false;
};
CS_RECORD(TaskCompletedRequest, CS_FIELD(Error, "error", omitempty))

}  // namespace corvanesync::syncapi
