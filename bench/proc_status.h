// A field of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"),
// for the benchmarks' memory figures; -1 when the field is missing.
#pragma once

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

}  // namespace bench
