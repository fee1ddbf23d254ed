// The cluster's databases, as the coordinators share them. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

struct DatabaseRecord {
  std::string name = {};
  std::string id = {};
};

class DatabaseStore {
 public:
  // Holds "_system" from the start.
  DatabaseStore();

  bool Has(std::string_view name) const;
  std::optional<DatabaseRecord> Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  ApiResult<DatabaseRecord> Create(const std::string& name);
  // "_system" cannot be dropped.
  ApiResult<void> Drop(const std::string& name);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, DatabaseRecord, std::less<>> databases_;
  uint64_t next_id_ = 10000;
};

// Database names: 1 to 64 characters, no "/", not starting with a digit,
// "_" only for system databases.
bool IsValidDatabaseName(std::string_view name);

}  // namespace corvanesync::fakecluster
