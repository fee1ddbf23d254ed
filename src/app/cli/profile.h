// Running the command line with optional CPU and heap profiles.
#pragma once

#include "app/cli/command.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"

namespace corvanesync::cli {

// Executes `args` on `root`. A non-empty PPROF_CPU_FILENAME asks for a CPU
// profile into that file and PPROF_MEMORY_FILENAME for a heap profile
// written after the command. This build carries no profiler: a requested
// CPU profile fails before any command runs ("could not start CPU
// profile" on standard output) and a requested heap profile fails after it
// (warning "profileMemory failed" through `logger`, read when the command
// has ended). Returns the parser's error, else the heap profile's.
Status RunCommandWithProfile(Command& root, const Args& args, const logging::Logger& logger);

}  // namespace corvanesync::cli
