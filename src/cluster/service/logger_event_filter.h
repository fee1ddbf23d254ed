// The event filter of one shard's write-ahead-log listener.
#pragma once

#include <string>

#include "cluster/service/logger_monitor.h"

namespace corvanesync::cluster {

// Passes an event exactly when it belongs to `database` and the collection
// with the globally unique ID `collectionID`, and is a truncation or a
// document or edge write or removal; transaction markers and every other
// type are dropped.
LoggerEventPredicate CreateLoggerEventFilter(std::string database, std::string collectionID);

}  // namespace corvanesync::cluster
