// The logging flags every command has, and the logging service they
// configure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/cli/flags.h"
#include "base/logging/service.h"

namespace corvanesync::cli {

// Registers --log.level, --log.json, --log.color, --log.stderr, --log.file
// and --log.time-format on `flags`, bound to the two holders (which must
// outlive the flags). --log.color defaults to whether standard output is a
// terminal, decided now.
void AddLoggingFlags(std::vector<std::string>& logLevels, logging::LoggerOutputOptions& logOutputOptions,
                     FlagSet& flags);

// The logging service for the level entries: the last entry without "="
// is the default level (else "info"); every "component=level" entry sets
// that component's level. An unknown default level ends the process with
// the fatal "Invalid log level '<level>'", an unknown component level with
// "Unknown log level '<level>'" (exit code 1 both).
std::shared_ptr<logging::Service> ConfigureLogging(const std::vector<std::string>& logLevels,
                                                   const logging::LoggerOutputOptions& logOutputOptions);

}  // namespace corvanesync::cli
