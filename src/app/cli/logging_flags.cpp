/*
 * Binds the logging flags to storage owned by the caller, then builds the logging service from
 * what parsing left there. ConfigureLogging therefore belongs after the command line and
 * environment have been read; before that it sees just the defaults.
 */
#include "app/cli/logging_flags.h"

#include "base/os/platform.h"

namespace corvanesync::cli {
namespace {
constexpr int kStdout = 1;
}  // namespace

void AddLoggingFlags(std::vector<std::string>& logLevels, logging::LoggerOutputOptions& logOutputOptions,
                     FlagSet& flags) {
  flags.StringList("log.level", logLevels, "Set minimal log level");
  flags.Bool("log.json", logOutputOptions.JSON, false, "Set to log messages as JSON objects");
  // The default depends on where the program runs, so the help shows "(default true)" here only on
  // a terminal.
  flags.Bool("log.color", logOutputOptions.Color, os::IsTerminal(kStdout), "Set to false to avoid colorized logs");
  flags.Bool("log.stderr", logOutputOptions.Stderr, true, "Set to write logs to stderr");
  flags.String("log.file", logOutputOptions.LogFile, "", "Log to a file with given path");
  flags.String("log.time-format", logOutputOptions.TimeFormat, "local-datestring",
               "Time format to use in logs. Possible values: 'local-datestring', 'utc-datestring'");
}

std::shared_ptr<logging::Service> ConfigureLogging(const std::vector<std::string>& logLevels,
                                                   const logging::LoggerOutputOptions& logOutputOptions) {
  std::string defaultLevel = "info";
  // The default level is settled first because the service is created with it. For "debug",
  // "http=warn", "error" it becomes "error", and "http" gets "warn" in the second loop.
  for (const auto& entry : logLevels) {
    if (entry.find('=') == std::string::npos) defaultLevel = entry;
  }
  auto service = logging::NewService(defaultLevel, logOutputOptions);
  if (!service) {
    logging::NewRootLogger(logOutputOptions).logger.Fatal().Msgf("Invalid log level '{}'", defaultLevel);
  }
  for (const auto& entry : logLevels) {
    // Splits at the first '=', so any further one stays in the level text.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    (*service)->MustSetLevel(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  return *service;
}

}  // namespace corvanesync::cli
