/*
 * Implements an in-memory table of tasks and the filters that pick entries from it. Assigning,
 * unassigning and cancelling work on a copy of an entry and leave the table as it was; the change
 * takes hold only when the caller hands that copy to SaveTaskEntry. Saving and removing keep an
 * index from channel name to task IDs in step with the table, and the channel queries start from
 * that index. A registry read from storage needs SetDefaults before its first save, because the
 * index is not among the stored fields.
 */
#include "master/task_registry.h"

#include <fmt/format.h>
#include <algorithm>

#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

Duration normalizeMessageTimeout(Duration timeout) {
  // Zero has to be caught before the clamp, which would turn it into five minutes instead of an
  // hour. One minute and minus one second both become five minutes; two hours stay.
  if (timeout == Duration::zero()) return defaultTaskMessageTimeout;
  return std::max(timeout, Duration(minTaskMessageTimeout));
}

TaskPredicate TaskPredicates::ByCollection(std::string collection) {
  return [collection = std::move(collection)](const TaskRegistryEntry& e) { return e.Task.Collection == collection; };
}
TaskPredicate TaskPredicates::ByDatabase(std::string database) {
  return [database = std::move(database)](const TaskRegistryEntry& e) { return e.Task.Database == database; };
}
TaskPredicate TaskPredicates::ByShardIndex(int shardIndex) {
  return [shardIndex](const TaskRegistryEntry& e) { return e.Task.ShardIndex == shardIndex; };
}
TaskPredicate TaskPredicates::ByTarget(std::string targetID) {
  return [targetID = std::move(targetID)](const TaskRegistryEntry& e) { return e.Task.TargetID == targetID; };
}
TaskPredicate TaskPredicates::ByType(syncapi::TaskType type) {
  return [type = std::move(type)](const TaskRegistryEntry& e) { return e.Task.Type == type; };
}
TaskPredicate TaskPredicates::ByWorker(std::string workerID) {
  return [workerID = std::move(workerID)](const TaskRegistryEntry& e) { return e.Assignment.WorkerID == workerID; };
}
bool TaskPredicates::Unassigned(const TaskRegistryEntry& e) { return e.Assignment.WorkerID.empty() && !e.Cancelled; }
bool TaskPredicates::NeedsAssignment(const TaskRegistryEntry& e) { return Unassigned(e) && !e.NeedsCleanup(); }
TaskPredicate TaskPredicates::NeedsCleanup(const Clock& clock) {
  return [&clock](const TaskRegistryEntry& e) {
    // A non-persistent task that lost its worker is due at once. Cancelled entries fail
    // Unassigned, so they always take the timed test below.
    if (Unassigned(e) && e.NeedsCleanup()) return true;
    // Until markCanceledTimestamp has stamped it, a cancelled entry is not due. The comparison is
    // strict: at exactly 300 seconds it still stays.
    return e.Cancelled && e.cancelledSeenAt && clock.Monotonic() - *e.cancelledSeenAt > cancelledTaskCleanupDelay;
  };
}

Result<std::pair<TaskRegistryEntry, bool>> TaskRegistry::AssignTask(const std::string& taskID,
                                                                    const std::string& workerID,
                                                                    const Clock& clock) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) {
    return Fail(errors::WithMessage(syncapi::NotFoundError(), fmt::format("task '{}' not found", taskID)));
  }
  const TaskRegistryEntry& current = it->second;
  // Tested before the cancellation, so repeating an assignment to the same worker succeeds without
  // a change even on a cancelled task.
  if (current.Assignment.WorkerID == workerID) return std::pair{TaskRegistryEntry{}, false};
  if (!current.Assignment.WorkerID.empty()) {
    return Fail(
        errors::New(fmt::format("task '{}' is already assigned to worker '{}'", taskID, current.Assignment.WorkerID)));
  }
  if (current.Cancelled) {
    return Fail(errors::WithMessage(syncapi::PreconditionFailedError(), fmt::format("task '{}' is cancelled", taskID)));
  }
  TaskRegistryEntry changed = current;
  changed.Assignment.WorkerID = workerID;
  changed.Assignment.CreatedAt = json::Time::FromWall(clock.Now());
  // The first assignment raises the counter from 0 to 1. From then on a non-persistent task that
  // loses its worker is up for cleanup, not for another assignment.
  ++changed.Assignment.Counter;
  return std::pair{std::move(changed), true};
}

std::pair<TaskRegistryEntry, bool> TaskRegistry::UnassignTask(
    const std::string& taskID, const std::function<bool(const syncapi::TaskAssignment&)>& precondition) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end() || (precondition && !precondition(it->second.Assignment))) return {};
  TaskRegistryEntry changed = it->second;
  changed.Assignment.WorkerID.clear();
  changed.Assignment.CreatedAt = {};
  return {std::move(changed), true};
}

std::vector<TaskRegistryEntry> TaskRegistry::UnassignTasks(
    const std::function<bool(const syncapi::TaskAssignment&)>& precondition) const {
  std::vector<TaskRegistryEntry> out;
  for (const auto& [id, entry] : Tasks) {
    // Called without a test for emptiness, unlike in UnassignTask, so the caller must pass a real
    // function.
    if (!precondition(entry.Assignment)) continue;
    TaskRegistryEntry changed = entry;
    changed.Assignment.WorkerID.clear();
    changed.Assignment.CreatedAt = {};
    out.push_back(std::move(changed));
  }
  return out;
}

std::pair<TaskRegistryEntry, bool> TaskRegistry::CancelTask(const std::string& taskID) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) return {};
  TaskRegistryEntry changed = it->second;
  changed.Cancelled = true;
  return {std::move(changed), true};
}

std::pair<syncapi::TaskInfo, bool> TaskRegistry::TasksByID(const std::string& taskID) const {
  auto it = Tasks.find(taskID);
  if (it == Tasks.end()) return {};
  return {it->second.AsTaskInfo(), true};
}

std::vector<syncapi::TaskInfo> TaskRegistry::AllTasks(const std::vector<TaskPredicate>& predicates) const {
  std::vector<syncapi::TaskInfo> out;
  for (const auto& [id, entry] : Tasks) {
    const bool accepted = std::all_of(predicates.begin(), predicates.end(), [&](const auto& p) { return p(entry); });
    if (accepted) out.push_back(entry.AsTaskInfo());
  }
  return out;
}

std::vector<syncapi::TaskInfo> TaskRegistry::TasksByChannel(const std::string& channel) const {
  std::vector<syncapi::TaskInfo> out;
  if (!channelCache) return out;
  auto it = channelCache->find(channel);
  if (it == channelCache->end()) return out;
  for (const std::string& id : it->second) {
    if (auto task = Tasks.find(id); task != Tasks.end()) out.push_back(task->second.AsTaskInfo());
  }
  return out;
}

bool TaskRegistry::IsTopicInUse(const std::string& channel) const {
  return channelCache && channelCache->contains(channel);
}

void TaskRegistry::SortWorkersByAssignments(std::vector<WorkerRegistration>& workers) const {
  std::map<std::string, int> counts;
  for (const auto& [id, entry] : Tasks) {
    if (!entry.Assignment.WorkerID.empty()) ++counts[entry.Assignment.WorkerID];
  }
  const auto count = [&](const WorkerRegistration& w) {
    auto it = counts.find(w.ID);
    return it == counts.end() ? 0 : it->second;
  };
  // A worker without entries counts as 0: with A holding 2, B none and C 1, the order becomes B,
  // C, A.
  std::sort(workers.begin(), workers.end(), [&](const auto& a, const auto& b) { return count(a) < count(b); });
}

void TaskRegistry::SetDefaults() {
  MessageTimeout = normalizeMessageTimeout(MessageTimeout);
  // An existing index is taken as complete. Saving an entry before this call would create an index
  // with that entry alone, and the other tasks would not be added here.
  if (channelCache) return;
  channelCache.emplace();
  for (const auto& [id, entry] : Tasks) saveToChannelCache(entry);
}

void TaskRegistry::SaveTaskEntry(const TaskRegistryEntry& entry) {
  // Replaces the whole entry, cancelledSeenAt included, so saving a copy taken before the stamp
  // makes the cleanup delay start anew.
  Tasks[entry.ID] = entry;
  saveToChannelCache(entry);
}

void TaskRegistry::removeTask(const TaskRegistryEntry& entry) {
  // The index comes first because `entry` may refer to the element in Tasks, whose fields are gone
  // after the erase.
  removeTaskFromCache(entry);
  Tasks.erase(entry.ID);
}

void TaskRegistry::markCanceledTimestamp(const Clock& clock) {
  for (auto& [id, entry] : Tasks) {
    if (entry.Cancelled && !entry.cancelledSeenAt) entry.cancelledSeenAt = clock.Monotonic();
  }
}

void TaskRegistry::saveToChannelCache(const TaskRegistryEntry& entry) {
  if (!channelCache) channelCache.emplace();
  for (const std::string* name : {&entry.Task.Channels.Data, &entry.Task.Channels.Control}) {
    if (name->empty()) continue;
    auto& ids = (*channelCache)[*name];
    // A task whose data and control channels share a name is met twice in this loop and must still
    // be listed once.
    if (std::find(ids.begin(), ids.end(), entry.ID) == ids.end()) ids.push_back(entry.ID);
  }
}

void TaskRegistry::removeTaskFromCache(const TaskRegistryEntry& entry) {
  if (!channelCache) return;
  for (const std::string* name : {&entry.Task.Channels.Data, &entry.Task.Channels.Control}) {
    auto it = channelCache->find(*name);
    if (it == channelCache->end()) continue;
    auto& ids = it->second;
    if (auto pos = std::find(ids.begin(), ids.end(), entry.ID); pos != ids.end()) ids.erase(pos);
    // Empty lists are dropped because IsTopicInUse only asks whether the name is present. With ctl
    // held by T1 and T2, removing T1 leaves T2 listed; removing T2 as well deletes ctl.
    if (ids.empty()) channelCache->erase(it);
  }
}

}  // namespace corvanesync::syncmaster
