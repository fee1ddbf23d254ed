// The search views of every database, as the coordinators share them. A
// view is kept as one JSON object: "name", "type" ("corvanesearch" or
// "search-alias"), "id", "globallyUniqueId" and the properties as they were
// given. Views whose name starts with "_" are system views: removing one
// needs the caller to say so (isSystem). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrViewNotFound = 1203;
inline constexpr int kErrViewTypeInvalid = 1218;

class ViewStore {
 public:
  // `body` holds "name", "type" and the properties; answers the new view.
  ApiResult<nlohmann::json> Create(const std::string& db, nlohmann::json body);
  ApiResult<nlohmann::json> Get(const std::string& db, const std::string& name) const;
  // "name", "type", "id" and "globallyUniqueId" of each view, by name.
  std::vector<nlohmann::json> List(const std::string& db) const;
  ApiResult<nlohmann::json> Rename(const std::string& db, const std::string& name, const std::string& new_name);
  // Replaces every property; the identity keys stay.
  ApiResult<nlohmann::json> SetProperties(const std::string& db, const std::string& name, nlohmann::json props);
  ApiResult<void> Remove(const std::string& db, const std::string& name, bool is_system);
  // True when a link of a search view of `db` names the analyzer (by its
  // full name, or its short name in the link).
  bool UsesAnalyzer(const std::string& db, const std::string& analyzer) const;

 private:
  using Views = std::map<std::string, nlohmann::json>;
  // Called with mu_ held.
  ApiResult<Views::iterator> Find(const std::string& db, const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, Views> views_;  // database -> name -> view
  uint64_t next_id_ = 20000;
};

// View and analyzer names: 1 to 256 letters, digits, "_" and "-", starting
// with a letter or "_".
bool IsValidSearchName(std::string_view name);

}  // namespace corvanesync::fakecluster
