// The logging service: one per process, built at start-up from the logging
// options of the command line. It owns the root logger and hands out one
// logger per component, each with the field "component" and a level of its
// own (so the HTTP request log can stay at info while the rest runs at
// debug).
//
//   auto svc = CS_TRY(logging::NewService("info", {.JSON = true, .LogFile = path}));
//   logging::Logger log = svc->MustGetLogger("master.sync");
//   log.Info().Str("database", db).Msg("Synchronization started");
//
// `With(ctx, log)` adds what the registered context providers take from a
// context (request details of the HTTP server, for example).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/context.h"

namespace corvanesync::logging {

struct LoggerOutputOptions {
  bool Color = false;        // colour codes in the console form on standard error
  bool JSON = false;         // one JSON object per line instead of the console form
  bool Stderr = false;       // write to standard error
  std::string LogFile = {};  // path of the log file; empty for none
  // "local-datestring" or "utc-datestring" (event times in UTC, process-wide).
  std::string TimeFormat = "local-datestring";
};

// Components whose level starts at info whatever the default level is.
inline constexpr std::pair<std::string_view, std::string_view> defaultLevels[] = {
    {"cluster.update", "info"},  {"master.workers", "info"},  {"mq.direct.remote", "info"},
    {"server.requests", "info"}, {"worker.directMQ", "info"}, {"worker.registration", "info"},
};

class Service {
 public:
  virtual ~Service() = default;
  // At the default level, without a component field.
  virtual Logger GetRootLogger() = 0;
  // A logger with "component" set, at the level recorded for the component,
  // else the default level. An independent copy: later level changes do not
  // reach it.
  virtual Logger MustGetLogger(std::string_view component) = 0;
  // Records the component's level. An unknown level name is the caller's
  // fault: the process ends (fatal event "Unknown log level '<name>'").
  virtual void MustSetLevel(std::string_view component, std::string_view level) = 0;
  // Reopens the log file when there is one; otherwise does nothing.
  virtual Status RotateLogFiles() = 0;
};

struct RootLogger {
  Logger logger;
  // Reopens the log file; empty without one.
  std::function<Status()> rotate;
};

// Builds the root logger (level debug): to the log file, then to standard
// error, to both or to nowhere. A log file that cannot be opened is reported
// on standard error, then the fatal event "Failed to initialize logging"
// ends the process with exit code 1. Also used to log before the service
// exists.
RootLogger NewRootLogger(const LoggerOutputOptions& options);

// Fails with "Unknown log level '<name>'" for an unknown default level.
Result<std::shared_ptr<Service>> NewService(std::string_view defaultLevel, const LoggerOutputOptions& options);

// Adds fields taken from a context to a logger under construction.
using ContextProvider = std::function<void(const Context& ctx, LoggerBuilder& builder)>;

// Appends to the process-wide provider list; call during start-up.
void RegisterContextProvider(ContextProvider provider);

// A copy of `logger` extended by every registered provider, in order.
Logger With(const Context& ctx, const Logger& logger);

}  // namespace corvanesync::logging
