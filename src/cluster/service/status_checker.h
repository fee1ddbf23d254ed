// What a write-ahead-log monitor needs of the cluster service: the local
// server mode as last read, and when it was read.
#pragma once

#include <utility>

#include "base/runtime/clock.h"
#include "driver/v2/corvanedb/server_info.h"

namespace corvanesync::cluster {

class StatusChecker {
 public:
  virtual ~StatusChecker() = default;
  // The last server mode read and the wall time it was stored; the empty
  // mode and the zero time until it has been read once. Safe from any
  // thread; never blocks on the network.
  virtual std::pair<corvanedb::ServerMode, WallTime> ServerMode() const = 0;
};

}  // namespace corvanesync::cluster
