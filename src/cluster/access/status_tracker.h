// Availability tracking: for one subject (the agency, the coordinators,
// one DB server) a tracker sorts the outcome of every request into
// unavailable (503), other database error, other failure or success,
// counts failures in a counter labelled "code", and writes a warning only
// at the first occurrence of a new failure and then once per run of
// repeats, so that a server that stays down does not flood the log.
//
// - Success resets the runs.
// - A 503 answer counts "503" every time; the warning "<subject>
//   unavailable" comes when the run exceeds RecentUnavailableLimit (then
//   the run starts again), or every time through TrackAndLog.
// - Another database error answer (not found, conflict...), or the
//   agency's answer that a key is not there, resets the runs; nothing is
//   counted or logged.
// - Any other failure is described (DescribeError). A new description is
//   logged at once; a repeated one again when its run exceeds
//   RecentOtherLimit. Only a logged failure is counted, under the code of
//   its kind: "408", "EOF", "ECONNREFUSED", "ECONNRESET", "CANCELED",
//   "EXPIRED", "timeout", "temporary" or "unknown".
//
// A tracker is shared by every task that talks to its subject; its lock is
// held for the whole of one call, logging included. The agency writes
// report to the agency tracker and to an AgencyMetricsNotifier.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/metrics/vec.h"

namespace corvanesync::access {

struct StatusTrackerOptions {
  int RecentUnavailableLimit = 0;
  int RecentOtherLimit = 0;

  // Each limit that is 0 takes the given default.
  void setDefaults(int defaultUnavailableLimit, int defaultOtherLimit);
};

class StatusTracker {
 public:
  virtual ~StatusTracker() = default;
  // Records one request's outcome (`err` absent on success); warnings go to
  // `log`, the caller's logger.
  virtual void Track(const logging::Logger& log, const Error& err) = 0;
  // The same, but every failure is logged.
  virtual void TrackAndLog(const logging::Logger& log, const Error& err) = 0;
};

// Counts the outcome of one kind of agency write; see agency_notify.h for
// the master's notifiers.
class AgencyMetricsNotifier {
 public:
  virtual ~AgencyMetricsNotifier() = default;
  // No agency client could be had for a write.
  virtual void NotifyGetAgencyError() = 0;
  // The write ended with `err` (no error: success); returns the message to
  // log, empty on success.
  virtual std::string NotifyWriteAgency(const Error& err) = 0;
};

using StatusCounters = metrics::CounterVec<1>;

// A tracker for `subject` counting into `counters`, its options' zero
// limits replaced by the defaults.
std::shared_ptr<StatusTracker> NewStatusTracker(StatusTrackerOptions options, int defaultUnavailableLimit,
                                                int defaultOtherLimit, std::shared_ptr<StatusCounters> counters,
                                                std::string subject);

// The process-wide trackers: "Agency" (limits 50, 50) and "Coordinator"
// (5, 0), counting into "corvanesync_cluster_agency_unavailable" and
// "corvanesync_cluster_coordinator_unavailable".
StatusTracker& AgencyTracker();
StatusTracker& CoordinatorTracker();
// A tracker of one DB server (defaults 5, 0), counting into
// "corvanesync_cluster_dbserver_unavailable".
std::shared_ptr<StatusTracker> NewDBServerTracker(StatusTrackerOptions options);

}  // namespace corvanesync::access
