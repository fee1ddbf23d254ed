// The logger of a shard task, send or receive side.
#pragma once

#include "base/logging/logger.h"
#include "syncapi/task_worker.h"

namespace corvanesync::shard {

// The configuration's logger with the task's ID, its channels and its
// shard (database, collection, index) as fields. `config.TaskData` must
// be set.
logging::Logger taskLogger(const syncapi::CommonConfig& config);

}  // namespace corvanesync::shard
