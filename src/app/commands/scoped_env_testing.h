// For the command tests: environment variables set for the life of a
// test and restored afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanesync::cmd::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      const char* previous = std::getenv(name.c_str());
      saved_.emplace_back(name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Each variable as it was before.
  ~ScopedEnv() {
    for (const auto& [name, previous] : saved_) {
      if (previous) {
        ::setenv(name.c_str(), previous->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvanesync::cmd::testing
