// The master's agency metrics notifiers (AgencyMetricsNotifier,
// status_tracker.h): they count the outcome of its agency writes (saves and
// deletions) in the writer's counter and hand the caller the message to log
// when a write fails. The counter has the three labels operation, result
// and kind (the master registers "op", "result", "kind"):
// - NotifyGetAgencyError counts (op, "failure", "client");
// - a failed write counts (op, "failure", "writekey" for saves or
//   "deletekeys" for deletions) and returns the failure message;
// - a successful one counts (op, "success", "") and returns "".
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/metrics/vec.h"
#include "cluster/access/status_tracker.h"

namespace corvanesync::access {

using AgencyWriteCounters = metrics::CounterVec<3>;

// Op "save".
std::shared_ptr<AgencyMetricsNotifier> NewAgencySaveNotify(std::shared_ptr<AgencyWriteCounters> metrics,
                                                           std::string failMessage);
// Op "delete".
std::shared_ptr<AgencyMetricsNotifier> NewAgencyDeleteNotify(std::shared_ptr<AgencyWriteCounters> metrics,
                                                             std::string failMessage);

}  // namespace corvanesync::access
