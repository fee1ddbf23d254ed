#include "app/migration/grpc_log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <memory>

namespace corvanesync::migration {
namespace {

// gRPC takes a plain function, so the logger is process-wide; gRPC's
// threads read it while a later call may replace it.
std::atomic<std::shared_ptr<const logging::Logger>>& RoutedLogger() {
  static std::atomic<std::shared_ptr<const logging::Logger>> logger;
  return logger;
}

logging::Event EventFor(const logging::Logger& log, gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return log.Debug();
    case GPR_LOG_SEVERITY_INFO:
      return log.Info();
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return log.Error();
}

void LogThroughLogger(gpr_log_func_args* args) {
  const auto log = RoutedLogger().load();
  if (!log) return;
  EventFor(*log, args->severity)
      .Str("file", args->file != nullptr ? args->file : "")
      .Int("line", args->line)
      .Msg(args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteGRPCLogs(logging::Logger log) {
  RoutedLogger().store(std::make_shared<const logging::Logger>(std::move(log)));
  gpr_set_log_function(LogThroughLogger);
}

}  // namespace corvanesync::migration
