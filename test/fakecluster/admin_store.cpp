/*
 * Holds the administrative state in memory behind one reader-writer lock. Queries take it shared
 * and return values or copies, so no caller keeps a reference into the store once the lock is
 * released; changes take it exclusively. Nothing is validated here, so callers must check modes
 * and log levels first.
 */
#include "fakecluster/admin_store.h"

#include <algorithm>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace corvanesync::fakecluster {

AdminStore::AdminStore(Clock& clock)
    : clock_(clock),
      log_levels_({{"general", "INFO"}, {"agency", "INFO"}, {"requests", "INFO"}, {"replication", "WARNING"}}) {}

std::string AdminStore::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

// Takes no lock itself because Mode does; locking a shared_mutex twice on one thread is undefined
// behaviour.
bool AdminStore::ReadOnly() const { return Mode() == "readonly"; }

void AdminStore::SetMode(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

std::map<std::string, std::string> AdminStore::LogLevels() const {
  std::shared_lock lock(mu_);
  return log_levels_;
}

std::map<std::string, std::string> AdminStore::SetLogLevels(const std::map<std::string, std::string>& levels) {
  std::unique_lock lock(mu_);
  // Merges into the existing levels: topics that are not named keep theirs.
  for (const auto& [topic, level] : levels) log_levels_[topic] = level;
  return log_levels_;
}

void AdminStore::Log(std::string topic, std::string level, std::string message) {
  std::string date = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  std::unique_lock lock(mu_);
  // Entries are never removed, so IDs run 1, 2, 3 without gaps.
  int64_t id = static_cast<int64_t>(log_.size()) + 1;
  log_.push_back(LogMessage{id, std::move(topic), std::move(level), std::move(date), std::move(message)});
}

std::vector<LogMessage> AdminStore::LogMessages() const {
  std::shared_lock lock(mu_);
  return log_;
}

void AdminStore::RecordShutdown(const std::string& endpoint, bool soft) {
  std::unique_lock lock(mu_);
  // A first request creates the entry as {0, false}. The soft flag sticks: a later hard request
  // raises the count but leaves it set.
  auto& [count, ongoing] = shutdowns_[endpoint];
  ++count;
  ongoing = ongoing || soft;
}

int AdminStore::ShutdownRequests(std::string_view endpoint) const {
  std::shared_lock lock(mu_);
  auto it = shutdowns_.find(endpoint);
  return it == shutdowns_.end() ? 0 : it->second.first;
}

bool AdminStore::SoftShutdownOngoing(std::string_view endpoint) const {
  std::shared_lock lock(mu_);
  auto it = shutdowns_.find(endpoint);
  return it != shutdowns_.end() && it->second.second;
}

void AdminStore::MarkCleanedOut(const std::string& server) {
  std::unique_lock lock(mu_);
  // A linear search in a vector keeps the order of the requests, which a set would lose.
  if (std::ranges::find(cleaned_out_, server) == cleaned_out_.end()) cleaned_out_.push_back(server);
}

std::vector<std::string> AdminStore::CleanedOut() const {
  std::shared_lock lock(mu_);
  return cleaned_out_;
}

}  // namespace corvanesync::fakecluster
