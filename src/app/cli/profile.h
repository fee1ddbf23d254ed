// Running the command line with optional CPU and heap profiles.
#pragma once

#include "app/cli/command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"

namespace corvanesync::cli {

// Executes `args` on `root`. A non-empty PPROF_CPU_FILENAME asks for a CPU
// profile of the command into that file, and PPROF_MEMORY_FILENAME for a
// heap profile written after the command (base/profiling). A CPU profile
// that cannot start fails the run before any command ("could not start CPU
// profile" on standard output); a heap profile that cannot be written
// fails it after the command (warning "profileMemory failed" through
// `logger`, read when the command has ended). A build without profilers
// (sanitizers) says so in one line on standard error and runs the command
// alone. Returns the parser's error, else the heap profile's.
Status RunCommandWithProfile(Command& root, const Args& args, const logging::Logger& logger);

}  // namespace corvanesync::cli
