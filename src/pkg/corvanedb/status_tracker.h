// What the agency writes tell the availability tracking: a StatusTracker
// sorts the outcome of each request to one subject (the agency, the
// coordinators, a DB server), counts failures and warns at the first of a
// run; an AgencyMetricsNotifier counts the outcome of one kind of agency
// write and names the message to log when it fails.
//
// Both are shared by many tasks; implementations are safe from any thread.
#pragma once

#include <string>

#include "pkg/errors/error.h"
#include "pkg/logging/logger.h"

namespace corvanesync::pkg::corvanedb {

class StatusTracker {
 public:
  virtual ~StatusTracker() = default;
  // Records the outcome of one request (no error: a success); warnings go
  // to `log`.
  virtual void Track(const logging::Logger& log, const Error& err) = 0;
  // The same, but a failure is always logged.
  virtual void TrackAndLog(const logging::Logger& log, const Error& err) = 0;
};

class AgencyMetricsNotifier {
 public:
  virtual ~AgencyMetricsNotifier() = default;
  // No agency client could be had for a write.
  virtual void NotifyGetAgencyError() = 0;
  // The write ended with `err` (no error: success); returns the message to
  // log, empty on success.
  virtual std::string NotifyWriteAgency(const Error& err) = 0;
};

}  // namespace corvanesync::pkg::corvanedb
