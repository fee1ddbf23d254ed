// The coordinators' shared data: databases, users with their grants, the
// server mode, log levels and log entries. One store serves every
// coordinator of a cluster, as the cluster's own metadata would. Thread-safe.
//
// Grants are "rw", "ro" or "none". A user's grant on a database is the one
// set for that database, else the one set for "*", else "none"; on a
// collection, the one set for "<db>/<collection>", else for "<db>/*", else
// the database grant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"
#include "pkg/runtime/clock.h"

namespace corvanesync::fakecluster {

struct UserSpec {
  std::string name = {};
  std::string password = {};
  bool active = true;
  // Database name (or "*") to grant.
  std::map<std::string, std::string> grants = {};
};

struct UserRecord {
  std::string name = {};
  std::string password = {};
  bool active = true;
  bool change_password = false;
  nlohmann::json extra = nlohmann::json::object();
  std::map<std::string, std::string> db_grants = {};
  // Key "<db>/<collection>", either may be "*".
  std::map<std::string, std::string> collection_grants = {};
};

struct DatabaseRecord {
  std::string name = {};
  std::string id = {};
};

struct LogMessage {
  int64_t id = 0;
  std::string topic = {};
  std::string level = {};
  std::string date = {};
  std::string message = {};
};

class Store {
 public:
  Store(Clock& clock, const std::vector<UserSpec>& users);

  // Databases; "_system" always exists.
  bool HasDatabase(std::string_view name) const;
  std::optional<DatabaseRecord> Database(std::string_view name) const;
  std::vector<std::string> DatabaseNames() const;
  ApiResult<DatabaseRecord> CreateDatabase(const std::string& name);
  ApiResult<void> DropDatabase(const std::string& name);

  // Users.
  std::optional<UserRecord> User(std::string_view name) const;
  std::vector<UserRecord> Users() const;
  // True when the user exists, is active and the password matches.
  bool CheckPassword(std::string_view name, std::string_view password) const;
  ApiResult<UserRecord> CreateUser(UserRecord user);
  // Applies `change` to the stored user and returns the result.
  ApiResult<UserRecord> UpdateUser(std::string_view name, const std::function<void(UserRecord&)>& change);
  ApiResult<void> RemoveUser(std::string_view name);
  // The effective grant ("none" for a missing user).
  std::string DatabaseGrant(std::string_view user, std::string_view db) const;
  std::string CollectionGrant(std::string_view user, std::string_view db, std::string_view collection) const;

  // Server mode ("default" or "readonly"), log levels and log entries.
  std::string Mode() const;
  void SetMode(std::string mode);
  std::map<std::string, std::string> LogLevels() const;
  std::map<std::string, std::string> SetLogLevels(const std::map<std::string, std::string>& levels);
  void Log(std::string topic, std::string level, std::string message);
  std::vector<LogMessage> LogMessages() const;

  // Shutdown requests per endpoint name (the simulation keeps serving).
  void RecordShutdown(const std::string& endpoint, bool soft);
  int ShutdownRequests(std::string_view endpoint) const;
  bool SoftShutdownOngoing(std::string_view endpoint) const;

 private:
  static std::string GrantOf(const UserRecord& u, std::string_view db);

  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DatabaseRecord, std::less<>> databases_;
  std::map<std::string, UserRecord, std::less<>> users_;
  std::string mode_ = "default";
  std::map<std::string, std::string> log_levels_;
  std::vector<LogMessage> log_;
  std::map<std::string, std::pair<int, bool>, std::less<>> shutdowns_;
  uint64_t next_id_ = 10000;
};

// Database names: 1 to 64 characters, no "/", not starting with a digit,
// "_" only for system databases.
bool IsValidDatabaseName(std::string_view name);

}  // namespace corvanesync::fakecluster
