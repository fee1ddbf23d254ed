// The coordinators' administrative state: the server mode, log levels, log
// entries, the shutdown requests received and the servers cleaned out. One per cluster, shared by
// every coordinator. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "json/codec.h"

namespace corvanesync::fakecluster {

// One entry of "/_admin/log/entries".
struct LogMessage {
  int64_t id = 0;
  std::string topic = {};
  std::string level = {};
  std::string date = {};
  std::string message = {};
};
CS_RECORD(LogMessage, CS_FIELD(id, "id"), CS_FIELD(topic, "topic"), CS_FIELD(level, "level"), CS_FIELD(date, "date"),
          CS_FIELD(message, "message"))

class AdminStore {
 public:
  explicit AdminStore(Clock& clock);

  // "default" or "readonly"; in read-only mode databases and users refuse
  // changes (403, errorNum 1004).
  std::string Mode() const;
  bool ReadOnly() const;
  void SetMode(std::string mode);

  std::map<std::string, std::string> LogLevels() const;
  // Sets the levels named and returns all of them.
  std::map<std::string, std::string> SetLogLevels(const std::map<std::string, std::string>& levels);
  void Log(std::string topic, std::string level, std::string message);
  std::vector<LogMessage> LogMessages() const;

  // Shutdown requests per endpoint name (the simulation keeps serving).
  void RecordShutdown(const std::string& endpoint, bool soft);
  int ShutdownRequests(std::string_view endpoint) const;
  bool SoftShutdownOngoing(std::string_view endpoint) const;

  // Server IDs cleaned out, in the order asked, each once.
  void MarkCleanedOut(const std::string& server);
  std::vector<std::string> CleanedOut() const;

 private:
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::string mode_ = "default";
  std::map<std::string, std::string> log_levels_;
  std::vector<LogMessage> log_;
  std::map<std::string, std::pair<int, bool>, std::less<>> shutdowns_;
  std::vector<std::string> cleaned_out_;
};

}  // namespace corvanesync::fakecluster
