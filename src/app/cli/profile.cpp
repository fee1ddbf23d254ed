/*
 * Wraps one execution of the command line in profilers chosen by environment variables. CPU
 * profiling has to start before the command or the run is abandoned, whereas a heap profiler that
 * fails to start is remembered and reported once the command has finished.
 */
#include "app/cli/profile.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/os/platform.h"
#include "base/profiling/profiler.h"

namespace corvanesync::cli {
namespace {

constexpr unsigned kProfileFileMode = 0644;

// Treats an unset variable and an empty one alike, so callers test only for emptiness.
std::string EnvOrEmpty(const char* name) { return os::LookupEnv(name).value_or(""); }

// Writes the heap profile that `started` began, if one was asked for.
Status profileMemory(const std::string& fileName, const Status& started) {
  // With no file name nothing was started, and `started` is not consulted.
  if (fileName.empty()) return Ok();
  // Creating the file comes first, so an unusable path is reported as such rather than as a
  // profiler failure.
  CS_CHECK_WRAPF(os::WriteFile(fileName, "", kProfileFileMode), "could not create memory profile filename {}",
                 fileName);
  CS_CHECK_WRAPF(started, "could not write memory profile for filename {}", fileName);
  CS_CHECK_WRAPF(profiling::WriteHeapProfile(fileName), "could not write memory profile for filename {}", fileName);
  return Ok();
}

}  // namespace

Status RunCommandWithProfile(Command& root, const Args& args, const logging::Logger& logger) {
  const std::string cpuFile = EnvOrEmpty("PPROF_CPU_FILENAME");
  const std::string memoryFile = EnvOrEmpty("PPROF_MEMORY_FILENAME");
  // An empty text from Unavailable means the profilers can be used. The message is limited to runs
  // that asked for a profile.
  if (!profiling::Unavailable().empty() && (!cpuFile.empty() || !memoryFile.empty())) {
    // The command is what was asked for; the profiles only came with it.
    const char* ignored = cpuFile.empty()      ? "PPROF_MEMORY_FILENAME is"
                          : memoryFile.empty() ? "PPROF_CPU_FILENAME is"
                                               : "PPROF_CPU_FILENAME and PPROF_MEMORY_FILENAME are";
    fmt::print(stderr, "{} ignored: {}\n", ignored, profiling::Unavailable());
    return root.Execute(args);
  }
  if (!cpuFile.empty()) {
    // Tried before the profiler starts, so a bad path gets its own message and leaves no profiler
    // running.
    if (auto st = os::WriteFile(cpuFile, "", kProfileFileMode); !st) {
      fmt::print("could not create CPU profile filename {}\n", cpuFile);
      return Fail(errors::Wrapf(st.error(), "could not create CPU profile filename {}", cpuFile));
    }
    if (auto st = profiling::StartCPUProfile(cpuFile); !st) {
      fmt::print("could not start CPU profile\n");
      return Fail(errors::Wrap(st.error(), "could not start CPU profile"));
    }
  }
  // A failure is kept rather than returned, so the command still runs; profileMemory turns it into
  // an error later.
  const Status heapStarted = memoryFile.empty() ? Ok() : profiling::StartHeapProfile(memoryFile);
  auto executed = root.Execute(args);
  // Stopped before the heap profile is written, which keeps that work out of the CPU profile.
  if (!cpuFile.empty()) profiling::StopCPUProfile();
  auto memory = profileMemory(memoryFile, heapStarted);
  if (!memory) logger.Warn().Err(memory.error()).Msg("profileMemory failed");
  // The command's own error takes precedence; a heap profile error has then only been logged.
  if (!executed) return executed;
  return memory;
}

}  // namespace corvanesync::cli
