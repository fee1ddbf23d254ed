// The logs of one side of a two-cluster run: events at info level and
// above, the last ones kept in memory for a failure report, and written to
// standard error as well when the environment variable TWOCLUSTERS_LOGS
// is set. (A log file would take over the process's standard error, as
// the agent's does.)
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging/service.h"

namespace corvanesync::twoclusters {

class SideLogs final : public logging::Service {
 public:
  // `prefix` starts every line written to standard error ("a: ").
  explicit SideLogs(std::string prefix, size_t keep = 2000);

  logging::Logger GetRootLogger() override { return root_; }
  logging::Logger MustGetLogger(std::string_view component) override;
  // Every component logs at info level.
  void MustSetLevel(std::string_view, std::string_view) override {}
  Status RotateLogFiles() override { return Ok(); }

  // The last lines kept, oldest first.
  std::vector<std::string> Tail() const;

 private:
  class ring;
  std::shared_ptr<ring> ring_;
  logging::Logger root_;
};

}  // namespace corvanesync::twoclusters
