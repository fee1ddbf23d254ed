// The leading master's table of synchronization tasks: every task the
// synchronization drivers registered, the worker that runs it, whether it
// was cancelled, and the message timeout handed to workers.
//
// The stored form (JSON, under taskRegistryKey, version "0.1"):
//   {"structureVersion": "0.1",
//    "tasks": {"<id>": {"id", "task" (TaskData), "assignment"
//                        {"worker_id", "created_at", "counter"}, "cancelled"}},
//    "messageTimeout": <nanoseconds, left out when 0>}
// The task service reads it whole and writes one sub-key at a time
// (tasks/<id>, messageTimeout, structureVersion).
//
// The queries never change the record: the changing ones return a changed
// copy of one entry, which the task service writes to the agency first and
// only then puts into memory, so memory never runs ahead of the agency.
//
// The channel cache (channel name -> IDs of the tasks that use it as data
// or control channel, each once, in the order the entries were saved) lives
// in memory only. It lets the direct-queue paths ask about one channel
// without looking at every task; it changes only when an entry is saved or
// removed, since an entry's task data never change.
//
// No lock of its own: the task service guards every call with its
// reader-writer lock. Copies share nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "json/record.h"
#include "master/worker_registration.h"
#include "syncapi/task_records.h"

namespace corvanesync::syncmaster {

// The version every registry this system writes carries.
inline constexpr std::string_view taskRegistryStructureVersion = "0.1";
// A message timeout of 0 stands for this.
inline constexpr Duration defaultTaskMessageTimeout = std::chrono::hours(1);
// No shorter message timeout is kept.
inline constexpr Duration minTaskMessageTimeout = std::chrono::minutes(5);
// How long a cancelled entry may wait for its worker before the cleanup
// loop removes it.
inline constexpr Duration cancelledTaskCleanupDelay = std::chrono::seconds(300);

// 0 becomes defaultTaskMessageTimeout, anything else below
// minTaskMessageTimeout (negative values too) becomes that minimum.
Duration normalizeMessageTimeout(Duration timeout);

struct TaskRegistryEntry {
  // 16 characters from A-Z, a-z, 0-9; equal to the entry's key in Tasks.
  std::string ID = {};
  syncapi::TaskData Task = {};
  syncapi::TaskAssignment Assignment = {};
  // A cancellation was requested; the entry waits to be removed.
  bool Cancelled = false;
  // When the cleanup loop first saw the entry cancelled, on the clock's
  // monotonic time; not stored.
  std::optional<MonoTime> cancelledSeenAt = {};

  // Assigned before and not persistent: such a task is never assigned
  // again once it lost its worker; its owner registers a fresh one.
  bool NeedsCleanup() const { return Assignment.Counter > 0 && !Task.Persistent; }
  syncapi::TaskInfo AsTaskInfo() const { return {.ID = ID, .Task = Task, .Assignment = Assignment}; }
};
CS_RECORD(TaskRegistryEntry, CS_FIELD(ID, "id"), CS_FIELD(Task, "task"), CS_FIELD(Assignment, "assignment"),
          CS_FIELD(Cancelled, "cancelled"))

using TaskPredicate = std::function<bool(const TaskRegistryEntry&)>;

// The filters with which the scheduler and the synchronization drivers
// select tasks. Strings compare byte for byte; an empty argument matches an
// empty field.
struct TaskPredicates {
  static TaskPredicate ByCollection(std::string collection);
  static TaskPredicate ByDatabase(std::string database);
  static TaskPredicate ByShardIndex(int shardIndex);
  static TaskPredicate ByTarget(std::string targetID);
  static TaskPredicate ByType(syncapi::TaskType type);
  static TaskPredicate ByWorker(std::string workerID);
  // No worker and not cancelled.
  static bool Unassigned(const TaskRegistryEntry& e);
  // Unassigned and not the entry's NeedsCleanup.
  static bool NeedsAssignment(const TaskRegistryEntry& e);
  // Unassigned with the entry's NeedsCleanup, or cancelled and first seen
  // so more than cancelledTaskCleanupDelay ago on `clock` (which must
  // outlive the predicate).
  static TaskPredicate NeedsCleanup(const Clock& clock);
};

struct TaskRegistry {
  std::string StructureVersion = {};
  std::map<std::string, TaskRegistryEntry> Tasks = {};
  Duration MessageTimeout{};
  // Channel name -> task IDs; absent until SetDefaults builds it.
  std::optional<std::map<std::string, std::vector<std::string>>> channelCache = {};

  // --- queries (change nothing) ---
  // The entry assigned to workerID, changed = true, when it has no worker
  // (the counter goes up, the time is now on `clock`); an empty entry and
  // false when it already runs there. Errors: the 404 status error "task
  // '<id>' not found"; "task '<id>' is already assigned to worker '<w>'";
  // "task '<id>' is cancelled" (a task whose cancellation raced the
  // assignment must not start on a worker after its entry was removed).
  Result<std::pair<TaskRegistryEntry, bool>> AssignTask(const std::string& taskID, const std::string& workerID,
                                                        const Clock& clock) const;
  // The entry without worker (counter kept), or an empty entry and false
  // when there is none or `precondition` (when given) rejects its
  // assignment.
  std::pair<TaskRegistryEntry, bool> UnassignTask(
      const std::string& taskID,
      const std::function<bool(const syncapi::TaskAssignment&)>& precondition = nullptr) const;
  // Every entry whose assignment `precondition` accepts, without worker.
  std::vector<TaskRegistryEntry> UnassignTasks(
      const std::function<bool(const syncapi::TaskAssignment&)>& precondition) const;
  // The entry marked cancelled; an empty entry and false when there is none.
  std::pair<TaskRegistryEntry, bool> CancelTask(const std::string& taskID) const;
  std::pair<syncapi::TaskInfo, bool> TasksByID(const std::string& taskID) const;
  // The entries that every predicate accepts (all, cancelled ones too,
  // without predicates), in ID order.
  std::vector<syncapi::TaskInfo> AllTasks(const std::vector<TaskPredicate>& predicates = {}) const;
  // The tasks using the channel, in the order they were saved.
  std::vector<syncapi::TaskInfo> TasksByChannel(const std::string& channel) const;
  bool IsTopicInUse(const std::string& channel) const;
  // Sorts `workers` in place by how many entries (cancelled ones too) are
  // assigned to each, fewest first; equal counts in no particular order.
  void SortWorkersByAssignments(std::vector<WorkerRegistration>& workers) const;

  // --- changes (memory only) ---
  // Normalises the message timeout, creates a missing task map and builds
  // a missing channel cache.
  void SetDefaults();
  // Stores the entry and adds it to the channel cache.
  void SaveTaskEntry(const TaskRegistryEntry& entry);
  // Takes the entry out of the channel cache and the task map.
  void removeTask(const TaskRegistryEntry& entry);
  // Stamps every cancelled entry not yet stamped with the clock's time.
  void markCanceledTimestamp(const Clock& clock);

 private:
  void saveToChannelCache(const TaskRegistryEntry& entry);
  void removeTaskFromCache(const TaskRegistryEntry& entry);
};
CS_RECORD(TaskRegistry, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(Tasks, "tasks"),
          CS_FIELD(MessageTimeout, "messageTimeout", omitempty))

}  // namespace corvanesync::syncmaster
