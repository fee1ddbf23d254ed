/*
 * Gives a side's components loggers that share one in-memory buffer of recent lines, which a test
 * can read back after a failure. Each line gets the side's prefix before it is kept.
 */
#include "twoclusters/side_logs.h"

#include <cstdlib>

namespace corvanesync::twoclusters {

class SideLogs::ring final : public logging::Writer {
 public:
  ring(std::string prefix, size_t keep)
      : prefix_(std::move(prefix)), keep_(keep), echo_(std::getenv("TWOCLUSTERS_LOGS") != nullptr) {}

  void Write(std::string_view line) override {
    std::string kept = prefix_ + std::string(line);
    // The echo runs before the lock is taken, so output to stderr does not hold up readers of the
    // buffer.
    if (echo_) logging::StderrWriter()->Write(kept);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(kept));
    // The oldest line goes first: with a limit of 3, the fourth line drops the first.
    if (lines_.size() > keep_) lines_.pop_front();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  const std::string prefix_;
  const size_t keep_;
  const bool echo_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

SideLogs::SideLogs(std::string prefix, size_t keep)
    : ring_(std::make_shared<ring>(std::move(prefix), keep)),
      root_(logging::NewLogger({logging::Output{.writer = ring_, .format = logging::Format::kConsole}})
                .AtLevel(logging::Level::kInfo)) {}

logging::Logger SideLogs::MustGetLogger(std::string_view component) {
  return root_.With().Str("component", component).Build().AtLevel(logging::Level::kInfo);
}

std::vector<std::string> SideLogs::Tail() const { return ring_->Lines(); }

}  // namespace corvanesync::twoclusters
