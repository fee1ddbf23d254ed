/*
 * Derives a shard task's logger from the configuration's, so that each line logged through it
 * names the task, its channels and its shard.
 */
#include "tasks/shard/task_log.h"

namespace corvanesync::shard {

logging::Logger taskLogger(const syncapi::CommonConfig& config) {
  const syncapi::TaskData& data = *config.TaskData;
  return config.Log.With()
      .Str("task", config.TaskID)
      .Str("control-ch", data.Channels.Control)
      .Str("data-ch", data.Channels.Data)
      .Str("db", data.Database)
      .Str("col", data.Collection)
      .Int("shard", data.ShardIndex)
      .Build();
}

}  // namespace corvanesync::shard
