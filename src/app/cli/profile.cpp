#include "app/cli/profile.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/os/platform.h"

namespace corvanesync::cli {
namespace {

constexpr unsigned kProfileFileMode = 0644;

std::string EnvOrEmpty(const char* name) { return os::LookupEnv(name).value_or(""); }

Status profileMemory(const std::string& fileName) {
  if (fileName.empty()) return Ok();
  CS_CHECK_WRAPF(os::WriteFile(fileName, "", kProfileFileMode), "could not create memory profile filename {}",
                 fileName);
  return Fail(errors::Wrapf(errors::New("no heap profiler in this build"),
                            "could not write memory profile for filename {}", fileName));
}

}  // namespace

Status RunCommandWithProfile(Command& root, const Args& args, const logging::Logger& logger) {
  if (const std::string cpuFile = EnvOrEmpty("PPROF_CPU_FILENAME"); !cpuFile.empty()) {
    if (auto st = os::WriteFile(cpuFile, "", kProfileFileMode); !st) {
      fmt::print("could not create CPU profile filename {}\n", cpuFile);
      return Fail(errors::Wrapf(st.error(), "could not create CPU profile filename {}", cpuFile));
    }
    fmt::print("could not start CPU profile\n");
    return Fail(errors::New("could not start CPU profile: no CPU profiler in this build"));
  }
  auto executed = root.Execute(args);
  auto memory = profileMemory(EnvOrEmpty("PPROF_MEMORY_FILENAME"));
  if (!memory) logger.Warn().Err(memory.error()).Msg("profileMemory failed");
  if (!executed) return executed;
  return memory;
}

}  // namespace corvanesync::cli
