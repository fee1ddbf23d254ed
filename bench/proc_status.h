// This process's own figures for the benchmarks: a field of
// /proc/self/status in KiB ("VmRSS", "VmHWM"; "Threads" is a count), -1
// when the field is missing; and the CPU time of every thread of the process so far.
#pragma once

#include <time.h>

#include <fstream>
#include <string>

namespace bench {

inline long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

inline double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
